/*
 * Builds the table and map previews of a vector dataset by running ogr2ogr into the job's
 * work/preview directory and reading its GeoJSON output back. PreviewTable and PreviewVector each
 * take the job lock, build a NextTry sequence of ogr2ogr argument lists and pass it to
 * FirstGeoJSON, which runs the lists in order until one writes valid JSON within kPreviewMaxBytes.
 * The table path then turns the features into rows of sanitized cells keyed by the described
 * fields, with the geometry reduced to a type label. The remaining functions are stateless
 * helpers: cell sanitizing and binary labels, the preview SELECT, an extent polygon as GeoJSON,
 * and the bounds and feature count of a GeoJSON text.
 */
#include "gdal/preview.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "dataset/crs.h"
#include "encerr/quote.h"
#include "gdal/errors.h"
#include "gdal/tools.h"
#include "jsonx/marshal.h"
#include "security/filename.h"
#include "strx/ascii.h"

namespace mirelo::gdal {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Uses jsonx::Marshal's text, falling back to nlohmann's own compact dump when Marshal yields
// nothing. It serves both displayed object cells and the sizing of non-string binary values.
std::string Compact(const json& j) {
  auto m = jsonx::Marshal(j);
  return m ? *m : j.dump();
}

// Creates work/preview with mode 0750 on each directory made.
Result<fs::path> PreviewDir(const std::string& job_dir) {
  fs::path dir = fs::path(job_dir) / "work" / "preview";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) return Fail(encerr::WrapInternal());
  // Errors from the permission calls are ignored, because ec is not checked again. Only a
  // directory that is missing after creation fails the call, and existing directories are also set
  // to 0750.
  fs::permissions(fs::path(job_dir) / "work", fs::perms(0750), ec);
  fs::permissions(dir, fs::perms(0750), ec);
  return dir;
}

enum class ReadOutcome { kOk, kUnreadable, kTooLarge };

// Checks the size before reading and again after, so a file that grew between the stat and the
// read is still reported as kTooLarge. A stat or open failure is kUnreadable.
ReadOutcome ReadCapped(const fs::path& p, int64_t cap, std::string* out) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec) return ReadOutcome::kUnreadable;
  if (static_cast<int64_t>(size) > cap) return ReadOutcome::kTooLarge;
  std::ifstream f(p, std::ios::binary);
  if (!f) return ReadOutcome::kUnreadable;
  std::stringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  if (static_cast<int64_t>(out->size()) > cap) return ReadOutcome::kTooLarge;
  return ReadOutcome::kOk;
}

// Every preview failure carries the code "gdal_failed"; only the message varies.
encerr::Error GdalFailed(const std::string& message) {
  return encerr::Error::New("gdal_failed", message);
}

// Hands out the argument lists of a preview's tries one at a time; asked
// again only after a try failed, nullopt when none is left.
using NextTry = std::function<std::optional<std::vector<std::string>>()>;

// Runs ogr2ogr with each argument list `next` hands out until one writes a
// GeoJSON file that reads back, within the preview cap, as JSON: its text,
// parsed into *parsed when given. Every try starts without the file, as the
// GeoJSON driver writes over no file, not even the empty one a failed try
// leaves. `what` names the preview in messages ("data", "map").
mirelo::Result<std::string> FirstGeoJSON(
    const Tools& tools, const ctx::Context& ctx, const std::string& job_dir,
    const NextTry& next, const fs::path& file, const std::string& what,
    json* parsed) {
  const std::string failed = "The " + what + " preview could not be generated.";
  std::optional<encerr::Error> last;
  while (std::optional<std::vector<std::string>> args = next()) {
    std::error_code ec;
    // Removal errors are ignored, since a missing file is the usual case.
    fs::remove(file, ec);
    ToolRun run = tools.Tool(ctx, job_dir, "ogr2ogr", *args);
    // A failed run moves on to the next list and keeps its error for the final message.
    if (!run.ok()) {
      last = run.error;
      continue;
    }
    std::string text;
    // A run that succeeded but left an unreadable or oversized file ends the loop at once; later
    // lists are not tried.
    switch (ReadCapped(file, kPreviewMaxBytes, &text)) {
      case ReadOutcome::kUnreadable:
        return Fail(GdalFailed("The " + what + " preview could not be read."));
      case ReadOutcome::kTooLarge:
        return Fail(GdalFailed("The " + what + " preview is too large to display."));
      case ReadOutcome::kOk:
        break;
    }
    // With parsed given, the parse result is stored even when it is discarded; a later try
    // overwrites it.
    const bool valid = parsed != nullptr ? !(*parsed = json::parse(text, nullptr, false)).is_discarded()
                                         : json::accept(text);
    if (!valid) {
      last = GdalFailed(failed);
      continue;
    }
    return text;
  }
  // If next gave no list at all, the generic failure is returned. Otherwise the last error, from a
  // tool run or from invalid JSON, is remapped to gdal_failed with the generic message.
  return Fail(last ? RemapOp(*last, "gdal_failed", failed) : GdalFailed(failed));
}

// The geometry column GDAL reports for one layer of a dataset (container
// path); empty when it names none or cannot be asked.
std::string AskGeometryColumn(const Tools& tools, const ctx::Context& ctx,
                              const std::string& job_dir,
                              const std::string& dataset,
                              const std::string& layer) {
  // -so asks only for the summary. A truncated stdout is treated as no answer, so a partial report
  // is never parsed.
  ToolRun run =
      tools.Tool(ctx, job_dir, "ogrinfo", {"-json", "-so", dataset, layer});
  if (!run.ok() || run.result.stdout_truncated) return "";
  auto report = ParseOgrinfoJSON(run.result.stdout_text);
  if (!report) return "";
  // Only the layer whose name matches exactly counts.
  for (const auto& l : report->layers) {
    if (l.name == layer) return std::string(strx::TrimSpace(l.geom_field));
  }
  return "";
}

// Counts UTF-8 code points by advancing by the byte width DecodeRune reports at each offset.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    i += encerr::DecodeRune(s, i).second;
    ++n;
  }
  return n;
}

// Returns the byte prefix that covers at most count code points, so the cut falls on a boundary
// DecodeRune reports.
std::string FirstCodePoints(std::string_view s, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < s.size(); ++n) i += encerr::DecodeRune(s, i).second;
  return std::string(s.substr(0, i));
}

// Appended to cut text to mark where it was cut.
constexpr char kEllipsis[] = "\xE2\x80\xA6";

}  // namespace

// The length and parity tests include any 0x prefix, which is two characters and so keeps the
// parity. For example, "0x" plus 14 hex digits passes the first test (16 characters) but fails the
// second (14 digits).
bool IsLikelyWKBHex(std::string_view text) {
  std::string t(strx::TrimSpace(text));
  if (t.size() < 16 || t.size() % 2 != 0) return false;
  std::string_view rest = t;
  if (rest.starts_with("0x") || rest.starts_with("0X")) rest.remove_prefix(2);
  if (rest.size() < 16) return false;
  for (char c : rest) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A "base64:" prefix is stripped case-insensitively. Hex text counts two digits per byte, and any
// other text counts its byte length. Worked numbers: 40 hex digits give "Binary (20 B)", 1536
// bytes give "Binary (1.5 KB)", and 1048576 bytes give "Binary (1.0 MB)".
std::string BinaryPreviewLabel(const json& value) {
  int64_t size = 0;
  if (value.is_string()) {
    std::string t(strx::TrimSpace(value.get<std::string>()));
    if (strx::Lower(t).starts_with("base64:")) t = t.substr(7);
    if (IsLikelyWKBHex(t)) {
      std::string_view hex = t;
      if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
      size = static_cast<int64_t>((hex.size() + 1) / 2);
    } else {
      size = static_cast<int64_t>(t.size());
    }
  } else {
    size = static_cast<int64_t>(Compact(value).size());
  }
  char buf[64];
  if (size < 1024) {
    std::snprintf(buf, sizeof buf, "Binary (%lld B)", static_cast<long long>(size));
  } else if (size >= 1048576) {
    std::snprintf(buf, sizeof buf, "Binary (%.1f MB)", static_cast<double>(size) / 1048576.0);
  } else {
    std::snprintf(buf, sizeof buf, "Binary (%.1f KB)", static_cast<double>(size) / 1024.0);
  }
  return buf;
}

// Order matters. Null stays null even in a binary column. A binary column type labels any value,
// numbers included. Objects and arrays become compact text cut at 8192 bytes. A string that looks
// like hex WKB is labelled even in a non-binary column. Other strings are cut at 8192 code points.
json SanitizePreviewValue(const json& value, std::string_view type) {
  if (value.is_null()) return value;
  if (IsBinaryFieldType(type)) return BinaryPreviewLabel(value);
  if (value.is_number() || value.is_boolean()) return value;
  if (value.is_object() || value.is_array()) {
    std::string text = Compact(value);
    if (text.size() > 8192) text = text.substr(0, 8192) + kEllipsis;
    return text;
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (IsLikelyWKBHex(s)) return BinaryPreviewLabel(value);
    // The byte-size test is a cheap filter: a string of at most 8192 bytes cannot hold more than
    // 8192 code points, so counting is skipped.
    if (s.size() > 8192 && CodePoints(s) > 8192) return FirstCodePoints(s, 8192) + kEllipsis;
    return value;
  }
  return value;
}

namespace {

// Double quotes are removed rather than escaped. Names holding ';', CR or LF yield empty, and
// callers then drop that column. Example: ` my "col" ` becomes `"my col"`.
std::string PreviewIdent(std::string_view text) {
  std::string t;
  for (char c : strx::TrimSpace(text)) {
    if (c != '"') t += c;
  }
  if (t.empty() || t.find_first_of(";\r\n") != std::string::npos) return "";
  return "\"" + t + "\"";
}

// Only the first 256 fields are considered; blank names are skipped but still use up a slot. The
// geometry entry comes last, named after geom_field or "geometry" and typed by geometry_type or
// "Geometry".
std::vector<TablePreviewField> PreviewFields(const Layer& layer, bool* truncated) {
  std::vector<TablePreviewField> out;
  size_t n = std::min<size_t>(layer.fields.size(), 256);
  for (size_t i = 0; i < n; ++i) {
    const Field& f = layer.fields[i];
    if (strx::TrimSpace(f.name).empty()) continue;
    out.push_back({f.name, f.type, false, false});
  }
  *truncated = layer.fields.size() > 256;
  if (LayerHasGeometry(layer)) {
    std::string name(strx::TrimSpace(layer.geom_field));
    if (name.empty()) name = "geometry";
    out.push_back({name, layer.geometry_type.empty() ? "Geometry" : layer.geometry_type,
                   true, false});
  }
  return out;
}

// First choice is the string property under the geometry column, uppercased. It is used unless it
// is empty, longer than 64 characters, or starts with "00" or "01" once spaces are removed, as hex
// WKB does. Next comes the GeoJSON geometry type with spaces removed, then the layer's type;
// otherwise null.
json GeomLabel(const json& feature, const std::string& geom_column, const Layer& layer) {
  if (auto props = feature.find("properties"); props != feature.end() && props->is_object()) {
    auto p = props->find(geom_column);
    if (p != props->end() && p->is_string()) {
      std::string t(strx::TrimSpace(p->get<std::string>()));
      std::string squashed;
      for (char c : t) {
        if (c != ' ') squashed += c;
      }
      squashed = strx::Lower(squashed);
      if (!t.empty() && t.size() <= 64 && !squashed.starts_with("01") &&
          !squashed.starts_with("00")) {
        return strx::Upper(t);
      }
    }
  }
  if (auto g = feature.find("geometry"); g != feature.end() && g->is_object()) {
    auto type = g->find("type");
    if (type != g->end() && type->is_string()) {
      std::string t(strx::TrimSpace(type->get<std::string>()));
      if (!t.empty()) {
        std::string s;
        for (char c : t) {
          if (c != ' ') s += c;
        }
        return strx::Upper(s);
      }
    }
  }
  if (!strx::TrimSpace(layer.geometry_type).empty())
    return strx::Upper(layer.geometry_type);
  return nullptr;
}

}  // namespace

// The geometry is selected as GeometryType(...) under the geometry field's name, so the output
// property holds a type name. For example, fields id and name plus geometry "geom" on layer points
// give: SELECT "id", "name", GeometryType("geom") AS "geom" FROM "points".
std::string PreviewSelectSQL(const Layer& layer, std::string_view layer_name,
                             const std::vector<TablePreviewField>& fields) {
  std::vector<std::string> cols;
  for (const auto& f : fields) {
    if (f.geometry) continue;
    std::string id = PreviewIdent(f.name);
    if (!id.empty()) cols.push_back(id);
  }
  if (LayerHasGeometry(layer)) {
    std::string gf(strx::TrimSpace(layer.geom_field));
    std::string expr;
    // An empty column name, or one equal to "geometry" ignoring case, uses the bare name GEOMETRY.
    // A column name that PreviewIdent rejects leaves the geometry out of the SELECT.
    if (gf.empty() || strx::Lower(gf) == "geometry") {
      expr = "GeometryType(GEOMETRY)";
    } else if (std::string q = PreviewIdent(gf); !q.empty()) {
      expr = "GeometryType(" + q + ")";
    }
    std::string col_name;
    for (const auto& f : fields) {
      // If several fields are flagged as geometry, the last one names the alias.
      if (f.geometry) col_name = PreviewIdent(f.name);
    }
    if (!expr.empty() && !col_name.empty()) cols.push_back(expr + " AS " + col_name);
  }
  if (cols.empty()) return "";
  std::string sql = "SELECT ";
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += cols[i];
  }
  return sql + " FROM " + PreviewIdent(layer_name);
}

// Optional keys appear only when set: geometry_type, geometry_field, crs, the per-field flags and
// fields_truncated. The counts, limit, truncated and rows are always written, and rows is null if
// it was never filled.
json ToJSON(const TablePreview& p) {
  json fields = json::array();
  for (const auto& f : p.fields) {
    json j = {{"name", f.name}, {"type", f.type}};
    if (f.geometry) j["geometry"] = true;
    if (f.truncated) j["truncated"] = true;
    fields.push_back(j);
  }
  json j = {{"layer", p.layer}, {"fields", fields}, {"has_geometry", p.has_geometry}};
  if (!p.geometry_type.empty()) j["geometry_type"] = p.geometry_type;
  if (!p.geometry_field.empty()) j["geometry_field"] = p.geometry_field;
  if (!p.crs.empty()) j["crs"] = p.crs;
  j["row_count"] = p.row_count;
  j["preview_row_count"] = p.preview_row_count;
  j["limit"] = p.limit;
  j["truncated"] = p.truncated;
  if (p.fields_truncated) j["fields_truncated"] = true;
  j["rows"] = p.rows;
  return j;
}

mirelo::Result<TablePreview> PreviewTable(const Tools& tools,
                                          const ctx::Context& ctx,
                                          const std::string& job_dir,
                                          const std::string& path,
                                          const Layer& layer,
                                          const TablePreviewOptions& options) {
  std::string name(strx::TrimSpace(options.layer));
  if (name.empty()) name = layer.name;
  if (!security::IsSafeLayerName(name)) {
    return Fail(encerr::Error::New("invalid_parameter", "A requested layer name is not valid.",
                                   json{{"layer", name}}));
  }
  // Worked numbers: a limit of 0 becomes 100, 750 becomes 500, and 42 stays 42.
  int64_t limit = options.limit <= 0 ? 100 : std::min<int64_t>(options.limit, 500);

  TablePreview out;
  out.layer = name;
  out.limit = limit;
  out.has_geometry = LayerHasGeometry(layer);
  // The record may not know the geometry column (a job record read back
  // from disk keeps none); the SQL then names GDAL's default, which only
  // some sources use, and the column is asked of GDAL once that try fails.
  Layer described = layer;
  // Recomputes the fields and geometry_field from described. It runs again once GDAL names the
  // column, so the SQL and the row keys both use that name.
  auto describe = [&] {
    out.fields = PreviewFields(described, &out.fields_truncated);
    for (const auto& f : out.fields) {
      if (f.geometry) out.geometry_field = f.name;
    }
  };
  describe();

  // The lock lives until the function returns, which covers every try and the read of the output
  // file.
  MIRELO_ASSIGN_OR_RETURN(auto lock, tools.LockJob(ctx, job_dir));
  MIRELO_ASSIGN_OR_RETURN(fs::path dir, PreviewDir(job_dir));
  // The ".data.geojson" suffix keeps this file apart from the map preview's ".geojson" file for
  // the same layer.
  fs::path file = dir / (security::SanitizeFilename(name) + ".data.geojson");
  MIRELO_ASSIGN_OR_RETURN(std::string cin, WorkspacePath(job_dir, path));
  MIRELO_ASSIGN_OR_RETURN(std::string cout, WorkspacePath(job_dir, file.string()));

  // The argument order is: fixed options, extra options, destination, source, then layers; -limit
  // caps the features written.
  auto run_args = [&](const std::vector<std::string>& options,
                      const std::vector<std::string>& layers) {
    std::vector<std::string> args = {"-overwrite", "-f", "GeoJSON", "-limit",
                                     std::to_string(limit)};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(cout);
    args.push_back(cin);
    args.insert(args.end(), layers.begin(), layers.end());
    return args;
  };
  // Yields nullopt when no column survives PreviewIdent, so that stage is skipped. -nln keeps the
  // output layer named after the source layer.
  auto sql_args = [&]() -> std::optional<std::vector<std::string>> {
    std::string sql = PreviewSelectSQL(described, name, out.fields);
    if (sql.empty()) return std::nullopt;
    return run_args({"-dialect", "SQLITE", "-sql", sql, "-nln", name}, {});
  };
  // The stages are: the SQL with the recorded column; the SQL with the column GDAL reports, but
  // only when the record has geometry, names no column and GDAL names one; then a plain conversion
  // of the named layer. The stage advances before each try, so a stage that yields nothing falls
  // through within the same call.
  enum class Try { kSQL, kAskedColumn, kPlain, kNone } stage = Try::kSQL;
  NextTry next = [&]() -> std::optional<std::vector<std::string>> {
    if (stage == Try::kSQL) {
      stage = Try::kAskedColumn;
      if (auto args = sql_args()) return args;
    }
    if (stage == Try::kAskedColumn) {
      stage = Try::kPlain;
      // Tests the original layer, not described, so GDAL is asked only when the record itself
      // lacks the column.
      if (out.has_geometry && strx::TrimSpace(layer.geom_field).empty()) {
        std::string column = AskGeometryColumn(tools, ctx, job_dir, cin, name);
        if (!column.empty()) {
          described.geom_field = column;
          describe();
          if (auto args = sql_args()) return args;
        }
      }
    }
    if (stage == Try::kPlain) {
      stage = Try::kNone;
      return run_args({}, {name});
    }
    return std::nullopt;
  };
  json doc;
  MIRELO_RETURN_IF_ERROR(
      FirstGeoJSON(tools, ctx, job_dir, next, file, "data", &doc));

  // Rows.
  std::vector<std::string> labels;
  // Valid JSON that is not an object, or that lacks a features array, leaves rows null and
  // preview_row_count at 0.
  auto features = doc.is_object() ? doc.find("features") : doc.end();
  if (doc.is_object() && features != doc.end() && features->is_array()) {
    out.rows = json::array();
    for (const auto& f : *features) {
      if (!f.is_object()) continue;
      json row = json::object();
      const json* props = nullptr;
      if (auto p = f.find("properties"); p != f.end() && p->is_object()) props = &*p;
      // Every row gets one key per non-geometry field, null where the feature lacks it, so all
      // rows share the same keys.
      for (const auto& col : out.fields) {
        if (col.geometry) continue;
        json v = nullptr;
        if (props != nullptr) {
          auto it = props->find(col.name);
          if (it != props->end()) v = *it;
        }
        row[col.name] = SanitizePreviewValue(v, col.type);
      }
      // The geometry cell is keyed by geometry_field and may hold null.
      if (out.has_geometry) {
        json label = GeomLabel(f, out.geometry_field, described);
        if (label.is_string() && !label.get<std::string>().empty()) {
          labels.push_back(label.get<std::string>());
        }
        row[out.geometry_field] = label;
      }
      out.rows.push_back(std::move(row));
    }
  }
  out.preview_row_count = out.rows.is_array() ? static_cast<int64_t>(out.rows.size()) : 0;

  std::string crs(strx::TrimSpace(layer.crs));
  if (crs.empty()) crs = strx::TrimSpace(layer.epsg);
  out.crs = crs;
  out.geometry_type = layer.geometry_type;
  // Falls back to the first non-empty label, or to "Geometry" once two labels differ ignoring
  // case. For example, POINT, POINT gives POINT, while POINT, LINESTRING gives Geometry.
  if (out.has_geometry && out.geometry_type.empty()) {
    std::string first;
    for (const auto& l : labels) {
      std::string t(strx::TrimSpace(l));
      if (t.empty()) continue;
      if (first.empty()) {
        first = t;
      } else if (strx::Lower(t) != strx::Lower(first)) {
        first = "Geometry";
        break;
      }
    }
    out.geometry_type = first;
  }
  // Example: with feature_count 0, five rows and a limit of 5, row_count is 5 and truncated is
  // true, because the preview filled the limit.
  out.row_count = std::max(layer.feature_count, out.preview_row_count);
  out.truncated = layer.feature_count > out.preview_row_count || out.preview_row_count >= limit;
  return out;
}

mirelo::Result<std::string> PreviewVector(const Tools& tools,
                                          const ctx::Context& ctx,
                                          const std::string& job_dir,
                                          const std::string& path,
                                          const VectorPreviewOptions& options) {
  std::string name(strx::TrimSpace(options.layer));
  if (!name.empty() && !security::IsSafeLayerName(name)) {
    return Fail(encerr::Error::New("invalid_parameter", "A requested layer name is not valid.",
                                   json{{"layer", name}}));
  }
  // Unlike the table preview, an out-of-range limit here becomes 500, not 100.
  int64_t limit = options.limit >= 1 && options.limit <= 500 ? options.limit : 500;
  // Each attempt reprojects to EPSG:4326, first with -simplify 0.001 and then without it. Only
  // when no source CRS is given is there a third attempt with no reprojection options.
  std::vector<std::vector<std::string>> attempts;
  std::string src(strx::TrimSpace(options.source_crs));
  if (!src.empty()) {
    MIRELO_ASSIGN_OR_RETURN(std::string s, dataset::NormalizeCRS(src));
    attempts = {{"-s_srs", s, "-t_srs", "EPSG:4326", "-simplify", "0.001"},
                {"-s_srs", s, "-t_srs", "EPSG:4326"}};
  } else {
    attempts = {{"-t_srs", "EPSG:4326", "-simplify", "0.001"}, {"-t_srs", "EPSG:4326"}, {}};
  }
  MIRELO_ASSIGN_OR_RETURN(auto lock, tools.LockJob(ctx, job_dir));
  MIRELO_ASSIGN_OR_RETURN(fs::path dir, PreviewDir(job_dir));
  // With no layer named, the file is "layer.geojson".
  fs::path file =
      dir / ((name.empty() ? std::string("layer") : security::SanitizeFilename(name)) + ".geojson");
  MIRELO_ASSIGN_OR_RETURN(std::string cin, WorkspacePath(job_dir, path));
  MIRELO_ASSIGN_OR_RETURN(std::string cout, WorkspacePath(job_dir, file.string()));

  size_t tried = 0;
  // Hands out the attempts in order, each at most once; the layer argument is added only when one
  // was named.
  NextTry next = [&]() -> std::optional<std::vector<std::string>> {
    if (tried == attempts.size()) return std::nullopt;
    const auto& a = attempts[tried++];
    std::vector<std::string> args = {"-overwrite", "-f", "GeoJSON"};
    args.insert(args.end(), a.begin(), a.end());
    args.insert(args.end(), {"-limit", std::to_string(limit), "-lco", "RFC7946=YES", cout, cin});
    if (!name.empty()) args.push_back(name);
    return args;
  };
  return FirstGeoJSON(tools, ctx, job_dir, next, file, "map", nullptr);
}

// Fixed notation with to_chars and no precision gives the shortest digits that round-trip, with no
// exponent; 1e21 becomes "1000000000000000000000". The 512-byte buffer holds the widest double.
// -0.0 equals 0, so it also returns "0".
std::string FormatFloat(double v) {
  if (v == 0) return "0";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// e holds min_x, min_y, max_x, max_y. The ring runs (min_x,min_y), (max_x,min_y), (max_x,max_y),
// (min_x,max_y) and back to the start to close it. Example: [0,0,2,1] gives
// [[0,0],[2,0],[2,1],[0,1],[0,0]]. A wrong size or any non-finite value gives the empty
// collection.
std::string ExtentFeatureCollection(const std::vector<double>& e) {
  bool ok = e.size() == 4;
  for (double v : e) ok = ok && std::isfinite(v);
  if (!ok) return R"({"type":"FeatureCollection","features":[]})";
  auto pos = [](double x, double y) { return "[" + FormatFloat(x) + "," + FormatFloat(y) + "]"; };
  return R"({"features":[{"geometry":{"coordinates":[[)" + pos(e[0], e[1]) + "," +
         pos(e[2], e[1]) + "," + pos(e[2], e[3]) + "," + pos(e[0], e[3]) + "," +
         pos(e[0], e[1]) +
         R"(]],"type":"Polygon"},"properties":{"preview":"extent"},"type":"Feature"}],"type":"FeatureCollection"})";
}

std::string PolygonFeatureCollection(double min_x, double min_y, double max_x, double max_y) {
  return ExtentFeatureCollection({min_x, min_y, max_x, max_y});
}

namespace {
// An object with a "coordinates" key visits only that value, so properties and other members are
// skipped; other objects visit every member. An array of two or three numbers counts as a
// position, and only its x and y are used. Any other array is walked element by element.
void VisitBounds(const json& v, double b[4], bool* any) {
  if (v.is_object()) {
    if (auto c = v.find("coordinates"); c != v.end()) {
      VisitBounds(*c, b, any);
      return;
    }
    for (const auto& m : v) VisitBounds(m, b, any);
    return;
  }
  if (!v.is_array()) return;
  if ((v.size() == 2 || v.size() == 3) && v[0].is_number() && v[1].is_number()) {
    double x = v[0].get<double>(), y = v[1].get<double>();
    b[0] = std::min(b[0], x);
    b[1] = std::min(b[1], y);
    b[2] = std::max(b[2], x);
    b[3] = std::max(b[3], y);
    *any = true;
    return;
  }
  for (const auto& e : v) VisitBounds(e, b, any);
}
}  // namespace

// Returns nullopt for unparseable text or when no position was found. The values come in the order
// min_x, min_y, max_x, max_y, which is what ExtentFeatureCollection takes.
std::optional<std::vector<double>> GeoJSONBounds(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  double b[4] = {INFINITY, INFINITY, -INFINITY, -INFINITY};
  bool any = false;
  VisitBounds(j, b, &any);
  if (!any || std::isinf(b[0])) return std::nullopt;
  return std::vector<double>{b[0], b[1], b[2], b[3]};
}

// Returns 0 for unparseable text, a non-object document, or a missing or non-array "features".
int64_t CountGeoJSONFeatures(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return 0;
  auto f = j.find("features");
  if (f == j.end() || !f->is_array()) return 0;
  return static_cast<int64_t>(f->size());
}

}  // namespace mirelo::gdal
