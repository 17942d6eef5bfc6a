/*
 * Turns ogrinfo layer listings into ListedLayer entries and provides the helpers the database
 * importers share. ListedJSONLayers reads the "layers" array of a JSON document, and
 * ListedTextLayers scans numbered text lines when JSON gives nothing. SplitQualified breaks an
 * owner-qualified name into its parts. PrepareGPKGTarget creates the job's input directory and
 * names the GeoPackage an import writes, and GPKGInfo describes that file once written.
 * ImportFailure recodes a listing error into the matching import error.
 */
#include "importers/db_listing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "security/filename.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"

namespace mirelo::importers {

std::vector<ListedLayer> ListedJSONLayers(std::string_view stdout_text) {
  std::vector<ListedLayer> out;
  // Parsing with exceptions disabled yields a discarded value on malformed input, so non-JSON
  // stdout, such as a text listing, gives an empty result instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(stdout_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto layers = doc.find("layers");
  if (layers == doc.end() || !layers->is_array()) return out;
  // Non-object entries are skipped, but a layer without a string name is still kept with an empty
  // name; rejecting it is left to the caller's split.
  for (const nlohmann::json& layer : *layers) {
    if (!layer.is_object()) continue;
    ListedLayer listed;
    if (auto name = layer.find("name"); name != layer.end() && name->is_string()) {
      listed.name = strx::Trim(name->get<std::string>());
    }
    auto fields = layer.find("geometryFields");
    // Only the first geometry field counts. A missing or empty geometryFields array, or a first
    // entry that is not an object, leaves geometry_type and geometry_column empty.
    if (fields != layer.end() && fields->is_array() && !fields->empty() &&
        fields->front().is_object()) {
      const nlohmann::json& first = fields->front();
      if (auto t = first.find("type"); t != first.end() && t->is_string()) {
        listed.geometry_type = strx::Trim(t->get<std::string>());
      }
      if (auto n = first.find("name"); n != first.end() && n->is_string()) {
        listed.geometry_column = strx::Trim(n->get<std::string>());
      }
    }
    out.push_back(std::move(listed));
  }
  return out;
}

std::vector<ListedLayer> ListedTextLayers(std::string_view text) {
  std::vector<ListedLayer> out;
  size_t start = 0;
  // The loop runs while start <= size so that a last line without a newline is still read. After
  // that line, start becomes size+1 and the loop ends. For example, "1: roads (Line String)"
  // yields name "roads" and type "Line String".
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = strx::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    size_t colon = line.find(": ");
    // The ": " must sit at index 5 or earlier. This admits index prefixes such as "1" or "12345"
    // and skips lines whose first colon comes later.
    if (colon == std::string_view::npos || colon > 5) continue;
    std::string_view rest = strx::TrimSpace(line.substr(colon + 2));
    ListedLayer listed;
    size_t paren = rest.rfind(" (");
    // The type comes from the last " (" only when the line ends in ")" and something precedes it.
    // So "a (b) (Point)" gives name "a (b)" and type "Point", while "(Point)" or "roads" becomes
    // the whole name with no type.
    if (paren != std::string_view::npos && paren > 0 && rest.ends_with(")")) {
      std::string_view type = rest.substr(paren + 2);
      type.remove_suffix(1);
      listed.geometry_type = strx::Trim(type);
      listed.name = strx::Trim(rest.substr(0, paren));
    } else {
      listed.name = std::string(rest);
    }
    out.push_back(std::move(listed));
  }
  return out;
}

std::pair<std::string, std::string> SplitQualified(std::string_view name,
                                                   std::string_view default_owner) {
  size_t dot = name.rfind('.');
  // A lone leading dot is not an owner separator. ".x" gives {default_owner, ".x"}, "public.roads"
  // gives {"public", "roads"}, and "a.b.c" gives {"a.b", "c"}.
  if (dot == std::string_view::npos || dot == 0) {
    return {std::string(default_owner), std::string(name)};
  }
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

Status RequireJobDir(std::string_view job_dir) {
  if (job_dir.empty()) return Fail(encerr::WrapInternal(encerr::Error("job dir is required")));
  return Ok();
}

mirelo::Result<GPKGTarget> PrepareGPKGTarget(const std::string& job_dir, std::string_view table) {
  const std::string input = storage::CleanJoin({job_dir, "input"});
  if (Status made = storage::MkdirAll(input, 0750); !made) {
    return Fail(encerr::WrapInternal(made.error()));
  }
  std::string name = security::SanitizeFilename(table);
  // This fallback keeps the output from being named ".gpkg" or "upload.gpkg".
  if (name.empty() || name == "upload") name = "layer";
  GPKGTarget target;
  target.host_path = storage::CleanJoin({input, name + ".gpkg"});
  // The tool sees the workspace under its own paths, so the same file needs a second, translated
  // path; a translation error is returned unchanged.
  mirelo::Result<std::string> tool_path = gdal::WorkspacePath(job_dir, target.host_path);
  if (!tool_path) return Fail(tool_path.error());
  target.tool_path = *tool_path;
  return target;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void RemoveFileQuietly(const std::string& path) { (void)::unlink(path.c_str()); }

std::shared_ptr<dataset::Info> GPKGInfo(const std::string& host_path) {
  auto info = std::make_shared<dataset::Info>();
  info->format = "GPKG";
  info->kind = "vector";
  info->display_name = "GPKG";
  info->gdal_driver = "GPKG";
  info->source_path = host_path;
  struct stat st;
  // When stat fails, size is left as the Info default, and the other fields are still filled.
  if (::stat(host_path.c_str(), &st) == 0) info->size = st.st_size;
  size_t slash = host_path.rfind('/');
  // The filename is everything after the last '/', or the whole path when it has none.
  info->filename = slash == std::string::npos ? host_path : host_path.substr(slash + 1);
  return info;
}

encerr::Error ImportFailure(const encerr::Error& mapped, std::string_view listing_code,
                            std::string_view import_code, std::string_view not_found_needle,
                            std::string_view not_found_message) {
  // Only an error carrying exactly listing_code is rewritten. The needle is matched against the
  // lowercased message, so only a lowercase needle can match.
  if (!mapped.coded() || mapped.code() != listing_code) return mapped;
  std::string message = mapped.message();
  if (strx::Lower(message).find(not_found_needle) != std::string::npos) {
    message = std::string(not_found_message);
  }
  if (mapped.has_details()) {
    return encerr::Error::New(std::string(import_code), message, mapped.details());
  }
  return encerr::Error::New(std::string(import_code), message);
}

}  // namespace mirelo::importers
