/*
 * Lenient readers turn tool output into JSON records and pick the GeoPackage a job works on. Field
 * readers go through Member, so a missing key, a JSON null and a non-object record all read as
 * absent. JSONObjectList chains DecodeJSONValue, which skips log text to the first bracket where a
 * value decodes, with ObjectsFromJSON, which unwraps listing envelopes. WantedGpkg gives the name
 * that SelectedGpkg matches in a listing and FindDownloadedGpkg on disk.
 */
#include "sync/readers.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "strx/ascii.h"
#include "sync/runtime.h"

namespace mirelo::sync {

namespace {

using nlohmann::json;

const json* Member(const json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(std::string(key));
  if (it == record.end() || it->is_null()) return nullptr;
  return &*it;
}

// The detail is cut at kReaderDetailLimit bytes, with "..." added past it.
encerr::Error ReaderError(std::string_view message, std::string_view detail) {
  return encerr::Error::New("sync_failed", std::string(message),
                            {{"detail", CutDetail(detail, kReaderDetailLimit)}});
}

}  // namespace

std::string_view LastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Strings are trimmed; any other value is its dumped JSON text with outer quotes removed, so 7
// reads as "7", true as "true" and an object as text starting with "{".
std::string StringField(const json& record, std::string_view key) {
  const json* v = Member(record, key);
  if (v == nullptr) return "";
  if (v->is_string()) return strx::Trim(v->get_ref<const std::string&>());
  std::string text = v->dump();
  return std::string(strx::TrimAny(text, "\""));
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!strx::IsBlank(t)) return strx::Trim(t);
  }
  return "";
}

// Only JSON numbers count; a missing key or a numeric string such as "12" reads as 0.
double NumberField(const json& record, std::string_view key) {
  const json* v = Member(record, key);
  if (v == nullptr || !v->is_number()) return 0;
  return v->get<double>();
}

std::string FirstJSON(std::string_view text) {
  std::string_view t = strx::TrimSpace(text);
  size_t pos = t.find_first_of("[{");
  if (pos == std::string_view::npos) return std::string(t);
  return std::string(t.substr(pos));
}

Result<std::pair<json, std::string>> DecodeJSONValue(std::string_view text) {
  std::string_view t = strx::TrimSpace(text);
  if (t.empty()) return Fail(encerr::Error::New("sync_failed", "empty output"));
  // A bracket where decoding fails is passed over for the next one, so in "[INFO] listing"
  // followed by an object, the log prefix fails and the object after it is read.
  for (size_t pos = t.find_first_of("[{"); pos != std::string_view::npos;
       pos = t.find_first_of("[{", pos + 1)) {
    // Reading from a stream takes one value and leaves what follows it.
    std::istringstream in{std::string(t.substr(pos))};
    json value;
    try {
      in >> value;
    } catch (const json::exception&) {
      continue;
    }
    return std::pair{std::move(value), std::string(t.substr(pos))};
  }
  return Fail(encerr::Error::New("sync_failed", "not json"));
}

// Envelope keys are tried in order and the first whose value yields a list wins, even an empty
// one, while a scalar there moves on to the next key. An object without envelopes is one record if
// it has an identifying key, else an empty list, so {"count": 3} gives none; non-object array
// elements are dropped.
std::optional<std::vector<json>> ObjectsFromJSON(const json& value) {
  if (value.is_object()) {
    for (const char* key : {"results", "projects", "files", "items", "data"}) {
      auto it = value.find(key);
      if (it == value.end()) continue;
      if (std::optional<std::vector<json>> inner = ObjectsFromJSON(*it)) return inner;
    }
    for (const char* key : {"id", "uuid", "name", "path", "owner"}) {
      if (value.contains(key)) return std::vector<json>{value};
    }
    return std::vector<json>{};
  }
  if (value.is_array()) {
    std::vector<json> out;
    for (const json& e : value) {
      if (e.is_object()) out.push_back(e);
    }
    return out;
  }
  return std::nullopt;
}

Result<std::vector<json>> JSONObjectList(std::string_view output, std::string_view message) {
  Result<std::pair<json, std::string>> decoded = DecodeJSONValue(output);
  if (!decoded) {
    std::string_view trimmed = strx::TrimSpace(output);
    // The detail is the whole trimmed output, so a listing with no bracket, such as "42", reports
    // itself.
    return Fail(ReaderError(message, trimmed.empty() ? std::string_view("empty output") : trimmed));
  }
  std::optional<std::vector<json>> list = ObjectsFromJSON(decoded->first);
  if (!list) return Fail(ReaderError(message, decoded->second));
  return *list;
}

bool IsGeoPackage(std::string_view name) {
  std::string_view last = LastElement(strx::TrimSpace(name));
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  // Only the extension after the last dot of the last element counts, in any case:
  // "survey.gpkg.zip" and "x.gpkg/file" are rejected.
  return strx::EqualFold(last.substr(dot), ".gpkg");
}

std::string WantedGpkg(const source::ProjectResource& res) {
  std::string wanted = strx::Trim(res.gpkg_path);
  if (wanted.empty()) wanted = strx::Trim(res.gpkg);
  return wanted;
}

std::optional<GeoPackage> SelectedGpkg(const std::vector<GeoPackage>& listing,
                                       const source::ProjectResource& res) {
  const std::string wanted = WantedGpkg(res);
  if (wanted.empty()) {
    // With nothing wanted, a listing of exactly one GeoPackage picks it; two or more pick none.
    if (listing.size() == 1) return listing.front();
    return std::nullopt;
  }
  const std::string_view wanted_last = LastElement(wanted);
  for (const GeoPackage& g : listing) {
    // Listing order decides: the first entry matching by whole path, name or last element wins, so
    // an earlier entry with the same file name beats a later exact path. Comparison is
    // case-sensitive.
    if (g.path == wanted || g.name == wanted || LastElement(g.path) == wanted_last) return g;
  }
  return std::nullopt;
}

Result<std::string> FindDownloadedGpkg(const std::string& dir, const source::ProjectResource& res) {
  namespace fs = std::filesystem;
  const std::string wanted = WantedGpkg(res);
  const std::string_view wanted_last = LastElement(wanted);
  std::vector<std::string> matches;
  std::error_code walk_error;
  // Depth first, names in lexical order. Symbolic links are neither
  // entered nor taken: the download is the tool's, not a way out of it.
  std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& at,
                                                                      const std::string& rel) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) {
      walk_error = ec;
      return;
    }
    // Names sort bytewise, so a hidden "." folder comes before lettered names and is searched
    // first.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (walk_error) return;
      const fs::path full = at / name;
      const std::string child = rel.empty() ? name : rel + "/" + name;
      fs::file_status st = fs::symlink_status(full, ec);
      // Entries whose status cannot be read are skipped rather than treated as walk errors.
      if (ec || fs::is_symlink(st)) continue;
      if (fs::is_directory(st)) {
        walk(full, child);
        continue;
      }
      if (!fs::is_regular_file(st) || !IsGeoPackage(name)) continue;
      // A wanted path also matches any file with the same last element elsewhere in the tree.
      if (wanted.empty() || child == wanted || name == wanted_last) matches.push_back(child);
    }
  };
  walk(fs::path(dir), "");
  if (walk_error) return Fail(encerr::WrapInternal(encerr::Error("walk " + dir + ": " + walk_error.message())));
  // With a wanted name the first match in walk order wins; with none, exactly one GeoPackage must
  // exist.
  if (!matches.empty() && (!wanted.empty() || matches.size() == 1)) {
    return (fs::path(dir) / matches.front()).string();
  }
  if (matches.size() > 1) {
    return Fail(encerr::Error::New(
        "sync_failed", "Multiple GeoPackages were downloaded. Select one GeoPackage for this Job."));
  }
  return Fail(encerr::Error::New("sync_failed", "The selected GeoPackage was not found after download.",
                                 {{"gpkg", wanted}}));
}

}  // namespace mirelo::sync
