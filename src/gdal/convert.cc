/*
 * Builds and runs the GDAL command-line tools for one job: ogr2ogr for vector conversion,
 * gdal_translate or gdalwarp for raster conversion, and ogrinfo or gdalinfo for inspection. The
 * argument builders are pure functions that turn ConvertOptions into argument lists. The run
 * functions first map host paths to container paths with WorkspacePath, then call Tools and remap
 * tool errors to user-facing codes. Validation has two halves: CountInvalidGeometries runs one
 * SQLite-dialect ST_IsValid query per layer, and ApplyValidation turns those counts into warnings.
 * The counts must be given in the same order as the inspection's layers.
 */
#include "gdal/convert.h"

#include <re2/re2.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>

#include "dataset/crs.h"
#include "dataset/info.h"
#include "gdal/errors.h"
#include "gdal/inspection.h"
#include "gdal/registry.h"
#include "gdal/tools.h"
#include "logx/logx.h"
#include "security/filename.h"
#include "strx/ascii.h"

namespace mirelo::gdal {
namespace {

// Wraps the name in double quotes and drops any embedded double quote instead of doubling it, so
// a"b becomes "ab".
std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c != '"') out += c;
  }
  return out + "\"";
}

// Accepts only non-empty ASCII letters, digits and underscores that do not start with a digit:
// road_2 passes, while 2road and "my field" fail.
bool IsPlainIdent(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    // The 0x80 test rejects high bytes that isalnum might accept under a non-C locale.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_') ||
        static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Trims each requested name and fails the whole call on the first name that is invalid or absent
// from a non-empty allowed list. The error's JSON carries the trimmed name. An empty allowed list
// skips the membership check. Duplicates are kept, and an empty request gives an empty result.
Result<std::vector<std::string>> FilterLayers(
    const std::vector<std::string>& requested,
    const std::vector<std::string>& allowed) {
  std::vector<std::string> out;
  for (const auto& raw : requested) {
    std::string name(strx::TrimSpace(raw));
    if (!security::IsSafeLayerName(name)) {
      return Fail(encerr::Error::New("invalid_parameter",
                                     "A requested layer name is not valid.",
                                     nlohmann::json{{"layer", name}}));
    }
    if (!allowed.empty() &&
        std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return Fail(encerr::Error::New("invalid_parameter",
                                     "A requested layer is not in this dataset.",
                                     nlohmann::json{{"layer", name}}));
    }
    out.push_back(std::move(name));
  }
  return out;
}

// Joins the trimmed, non-empty fields with commas and quotes only those that are not plain
// identifiers: {" id ", "", "my field"} gives id,"my field". If every field is empty, the result
// is an empty string.
std::string TransformSelectArg(const std::vector<std::string>& fields) {
  std::string out;
  bool first = true;
  for (const auto& raw : fields) {
    std::string f(strx::TrimSpace(raw));
    if (f.empty()) continue;
    if (!first) out += ",";
    first = false;
    out += IsPlainIdent(f) ? f : QuoteIdent(f);
  }
  return out;
}

// Keeps a trimmed option only if it contains '=' and no whitespace or quote, and emits it after
// the flag: with "-lco", {"COMPRESS=LZW", "bad opt", "FOO"} gives {"-lco", "COMPRESS=LZW"}.
std::vector<std::string> CreationArgs(std::string_view flag,
                                      const std::vector<std::string>& options) {
  std::string f = flag.empty() ? "-co" : std::string(flag);
  std::vector<std::string> out;
  for (const auto& raw : options) {
    std::string o(strx::TrimSpace(raw));
    if (o.empty() || o.find_first_of(" \t\n\"'") != std::string::npos ||
        o.find('=') == std::string::npos) {
      continue;
    }
    out.push_back(f);
    out.push_back(o);
  }
  return out;
}

// Takes the last component after either slash kind, removes one extension, then removes a trailing
// .zip in any case: "a/roads.zip.geojson" becomes "roads.zip", then "roads", and with ext "gpkg"
// the result is "roads.gpkg". For "a/roads.shp.zip" only ".zip" is stripped, so the result is
// "roads.shp.gpkg".
std::string OutputFilename(std::string_view source, std::string_view ext) {
  std::string base(source);
  if (size_t slash = base.find_last_of("/\\"); slash != std::string::npos) {
    base = base.substr(slash + 1);
  }
  auto strip_ext = [](std::string& s) {
    size_t dot = s.rfind('.');
    if (dot != std::string::npos) s.erase(dot);
  };
  strip_ext(base);
  if (size_t dot = base.rfind('.');
      dot != std::string::npos && strx::Lower(base.substr(dot)) == ".zip") {
    base.erase(dot);
  }
  // A name like ".zip" strips down to nothing, so the fixed fallback base is used instead.
  if (base.empty()) base = "mirelo";
  if (ext.empty()) return base;
  std::string e(ext);
  if (e.front() != '.') e = "." + e;
  return base + e;
}

// Assembles the arguments in this order: overwrite and driver, layer creation options (explicit
// ones, or the driver's defaults when none are given), CRS flags, either the SQL flags or the
// field and layer-name flags, geometry type, limit, and then the output path before the input
// path, as ogr2ogr expects. Requested layers are appended after the input only when there is no
// SQL.
Result<std::vector<std::string>> VectorConvertArgs(const std::string& input,
                                                   const std::string& output,
                                                   const ConvertOptions& o) {
  MIRELO_ASSIGN_OR_RETURN(auto layers, FilterLayers(o.layers, o.allowed_layers));
  if (o.output_driver.empty()) {
    return Fail(encerr::Error::New("unsupported_format",
                                   "The output format is not supported."));
  }
  std::vector<std::string> args = {"-overwrite", "-f", o.output_driver};
  auto co = CreationArgs("-lco", o.creation_options.empty()
                                     ? DefaultCreationOptions(o.output_driver)
                                     : o.creation_options);
  args.insert(args.end(), co.begin(), co.end());
  // For DXF output only, this lets ogr2ogr continue past features that fail to write.
  if (o.output_driver == "DXF") args.push_back("-skipfailures");
  if (!strx::TrimSpace(o.source_crs).empty()) {
    MIRELO_ASSIGN_OR_RETURN(std::string s, dataset::NormalizeCRS(o.source_crs));
    // A source CRS that normalizes to an empty string adds no -s_srs flag.
    if (!s.empty()) args.insert(args.end(), {"-s_srs", s});
  }
  // A target CRS takes precedence: assign_crs is ignored whenever target_crs is set. Unlike the
  // other CRS fields, target_crs is tested here without trimming.
  if (!o.target_crs.empty()) {
    MIRELO_ASSIGN_OR_RETURN(std::string t, dataset::NormalizeCRS(o.target_crs));
    args.insert(args.end(), {"-t_srs", t});
  } else if (!strx::TrimSpace(o.assign_crs).empty()) {
    MIRELO_ASSIGN_OR_RETURN(std::string a, dataset::NormalizeCRS(o.assign_crs));
    args.insert(args.end(), {"-a_srs", a});
  }
  if (!o.sql.empty()) {
    if (!strx::TrimSpace(o.sql_dialect).empty())
      args.insert(args.end(), {"-dialect", o.sql_dialect});
    args.insert(args.end(), {"-sql", o.sql});
    std::string nln(strx::TrimSpace(o.output_layer));
    // With SQL, the layer list is not passed to ogr2ogr. It only supplies a default output layer
    // name, and only when exactly one layer was requested.
    if (nln.empty() && layers.size() == 1) nln = layers[0];
    if (!nln.empty() && security::IsSafeLayerName(nln)) {
      args.insert(args.end(), {"-nln", nln});
    }
    std::string gf(strx::TrimSpace(o.sql_geom_field));
    if (!gf.empty() && security::IsSafeLayerName(gf)) {
      args.insert(args.end(), {"-geomfield", gf});
    }
  } else {
    if (o.restrict_fields) {
      // When restrict_fields is set, -select is emitted even if no field survives, in which case
      // its value is an empty string.
      args.insert(args.end(), {"-select", TransformSelectArg(o.keep_fields)});
    }
    std::string nln(strx::TrimSpace(o.output_layer));
    if (!nln.empty() && security::IsSafeLayerName(nln)) {
      args.insert(args.end(), {"-nln", nln});
    }
  }
  // Only the listed geometry type names, matched after upper-casing, are passed. Any other value
  // is dropped without error.
  std::string nlt = strx::Upper(strx::TrimSpace(o.output_geom_type));
  for (const char* t : {"POINT", "LINESTRING", "POLYGON", "MULTIPOINT",
                        "MULTILINESTRING", "MULTIPOLYGON", "GEOMETRY",
                        "PROMOTE_TO_MULTI"}) {
    if (nlt == t) {
      args.insert(args.end(), {"-nlt", nlt});
      break;
    }
  }
  if (o.limit > 0) args.insert(args.end(), {"-limit", std::to_string(o.limit)});
  args.push_back(output);
  args.push_back(input);
  if (o.sql.empty()) args.insert(args.end(), layers.begin(), layers.end());
  return args;
}

// For layer roads and field geom, this yields SELECT COUNT(*) AS n FROM "roads" WHERE "geom" IS
// NOT NULL AND NOT ST_IsValid("geom"), so null geometries are not counted.
std::string InvalidGeomSQL(std::string_view layer, std::string_view geom_field) {
  const std::string g = QuoteIdent(geom_field);
  return "SELECT COUNT(*) AS n FROM " + QuoteIdent(layer) + " WHERE " + g +
         " IS NOT NULL AND NOT ST_IsValid(" + g + ")";
}

// First tries the strict pattern for a line such as "  n (Integer) = 3" and then the looser,
// case-insensitive one; both capture only the digits, so "n (Integer) = 3" gives 3.
std::optional<int64_t> ParseInvalidCount(std::string_view text) {
  static const RE2 kLine(R"((?m)^\s*n\s+\(.*\)\s*=\s*(\d+))");
  static const RE2 kLoose(
      R"((?i)(?:n|count|invalid)\s*\(?(?:string|integer|real)?\)?\s*=\s*(\d+))");
  std::string digits;
  re2::StringPiece in(text.data(), text.size());
  if (!RE2::PartialMatch(in, kLine, &digits) &&
      !RE2::PartialMatch(in, kLoose, &digits)) {
    return std::nullopt;
  }
  try {
    // A run of digits too long for int64 makes stoll throw, which is reported as no count.
    return std::stoll(digits);
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

// Seeds the inspection from the descriptor, then reads a summary of all layers from ogrinfo's
// JSON. The driver short name from that report overrides the descriptor's format and driver. A
// report that yields no layers is a failure.
mirelo::Result<Inspection> InspectVector(const Tools& tools,
                                         const ctx::Context& ctx,
                                         const std::string& job_dir,
                                         const std::string& container_path,
                                         const dataset::Info* info) {
  Inspection in;
  in.dataset_type = "vector";
  if (info != nullptr) {
    in.format = info->format;
    in.driver = info->gdal_driver;
    in.filename = info->filename;
    in.size = info->size;
  }
  ToolRun run = tools.Tool(ctx, job_dir, "ogrinfo",
                           {"-json", "-al", "-so", container_path});
  if (!run.ok()) return Fail(*run.error);
  // Truncated output is treated like unparsable JSON, so a partial report is never used.
  auto report = run.result.stdout_truncated
                    ? mirelo::Result<OgrinfoReport>(
                          Fail(std::string("ogrinfo report was cut at the output cap")))
                    : ParseOgrinfoJSON(run.result.stdout_text);
  if (!report) {
    tools.log().Error("ogrinfo json parse failed", {{"error", report.error()}});
    return Fail(encerr::Error::New("invalid_dataset", "The dataset could not be inspected."));
  }
  if (!report->driver_short_name.empty()) {
    in.driver = report->driver_short_name;
    in.format = report->driver_short_name;
  }
  in.layers = std::move(report->layers);
  if (in.layers.empty()) {
    return Fail(encerr::Error::New("unreadable_dataset", "No layers were found in the dataset."));
  }
  return in;
}

// Reads gdalinfo's JSON into the inspection through ApplyGdalinfoJSON. A zero width or height
// afterwards counts as an unreadable raster even when parsing succeeded.
mirelo::Result<Inspection> InspectRaster(const Tools& tools,
                                         const ctx::Context& ctx,
                                         const std::string& job_dir,
                                         const std::string& container_path,
                                         const dataset::Info* info) {
  Inspection in;
  in.dataset_type = "raster";
  if (info != nullptr) {
    in.format = info->format;
    in.driver = info->gdal_driver;
    in.filename = info->filename;
    in.size = info->size;
  }
  ToolRun run = tools.Tool(ctx, job_dir, "gdalinfo", {"-json", container_path});
  if (!run.ok()) return Fail(*run.error);
  Status st = run.result.stdout_truncated
                  ? Status(Fail(std::string("gdalinfo report was cut at the output cap")))
                  : ApplyGdalinfoJSON(run.result.stdout_text, &in);
  if (!st) {
    tools.log().Error("gdalinfo json parse failed", {{"error", st.error()}});
    return Fail(encerr::Error::New("invalid_dataset",
                                   "The raster dataset could not be inspected."));
  }
  if (in.width == 0 || in.height == 0) {
    return Fail(encerr::Error::New("invalid_dataset", "The raster dataset could not be read."));
  }
  return in;
}

}  // namespace

// Resolves the path once and tries the reading that the descriptor's kind suggests first. Raster
// first: a vector fallback is accepted only if it has layers, and otherwise the raster error is
// returned. Vector first: if both readings fail, the vector error is returned. With a null
// descriptor or any other kind, vector is tried and then raster, and the raster result is returned
// as is.
mirelo::Result<Inspection> Inspect(const Tools& tools, const ctx::Context& ctx,
                                   const std::string& job_dir,
                                   const std::string& path,
                                   const dataset::Info* info) {
  MIRELO_ASSIGN_OR_RETURN(std::string cpath, WorkspacePath(job_dir, path));
  const std::string kind = info != nullptr ? info->kind : "";
  if (kind == "raster") {
    auto r = InspectRaster(tools, ctx, job_dir, cpath, info);
    if (r) return r;
    auto v = InspectVector(tools, ctx, job_dir, cpath, info);
    if (v && !v->layers.empty()) return v;
    return r;
  }
  if (kind == "vector") {
    auto v = InspectVector(tools, ctx, job_dir, cpath, info);
    if (v && !v->layers.empty()) return v;
    auto r = InspectRaster(tools, ctx, job_dir, cpath, info);
    if (r) return r;
    return v;
  }
  auto v = InspectVector(tools, ctx, job_dir, cpath, info);
  if (v && !v->layers.empty()) return v;
  return InspectRaster(tools, ctx, job_dir, cpath, info);
}

namespace {

// Checks the layer list and driver before resolving paths, so bad input fails without a tool run;
// VectorConvertArgs repeats the same checks.
Status ConvertVector(const Tools& tools, const ctx::Context& ctx,
                     const std::string& job_dir, const std::string& input,
                     const std::string& output, const ConvertOptions& o) {
  MIRELO_ASSIGN_OR_RETURN(auto layers, FilterLayers(o.layers, o.allowed_layers));
  (void)layers;
  if (o.output_driver.empty()) {
    return Fail(encerr::Error::New("unsupported_format", "The output format is not supported."));
  }
  MIRELO_ASSIGN_OR_RETURN(std::string in, WorkspacePath(job_dir, input));
  MIRELO_ASSIGN_OR_RETURN(std::string out, WorkspacePath(job_dir, output));
  MIRELO_ASSIGN_OR_RETURN(auto args, VectorConvertArgs(in, out, o));
  ToolRun run = tools.Tool(ctx, job_dir, "ogr2ogr", args);
  if (run.ok()) return Ok();
  const encerr::Error& err = *run.error;
  // A failure is reported as a reprojection failure only when a target CRS was requested and the
  // error is classified as a reprojection cause.
  if (!o.target_crs.empty() && IsReprojectionCause(err)) {
    return Fail(RemapOp(err, "reprojection_failed", "The dataset could not be reprojected."));
  }
  return Fail(RemapOp(err, "conversion_failed", "The dataset could not be converted."));
}

// Among the CRS fields, only target_crs is read here. It selects gdalwarp; otherwise
// gdal_translate is used, and that path passes no -overwrite flag.
Status ConvertRaster(const Tools& tools, const ctx::Context& ctx,
                     const std::string& job_dir, const std::string& input,
                     const std::string& output, const ConvertOptions& o) {
  MIRELO_ASSIGN_OR_RETURN(std::string in, WorkspacePath(job_dir, input));
  MIRELO_ASSIGN_OR_RETURN(std::string out, WorkspacePath(job_dir, output));
  if (o.output_driver.empty()) {
    return Fail(encerr::Error::New("unsupported_format", "The output format is not supported."));
  }
  auto co = CreationArgs("-co", o.creation_options.empty()
                                    ? DefaultCreationOptions(o.output_driver)
                                    : o.creation_options);
  if (!o.target_crs.empty()) {
    MIRELO_ASSIGN_OR_RETURN(std::string crs, dataset::NormalizeCRS(o.target_crs));
    // gdalwarp refuses to write into an existing file without -overwrite.
    std::vector<std::string> args = {"-overwrite", "-t_srs", crs, "-of", o.output_driver};
    args.insert(args.end(), co.begin(), co.end());
    args.insert(args.end(), {in, out});
    ToolRun run = tools.Tool(ctx, job_dir, "gdalwarp", args);
    if (!run.ok()) {
      return Fail(RemapOp(*run.error, "reprojection_failed", "The raster could not be reprojected."));
    }
    return Ok();
  }
  std::vector<std::string> args = {"-of", o.output_driver};
  args.insert(args.end(), co.begin(), co.end());
  // For WEBP output from one or two bands, band 1 is requested three times, so the output has
  // three bands. A band_count of 0 skips this.
  if (o.output_driver == "WEBP" && (o.band_count == 1 || o.band_count == 2)) {
    args.insert(args.end(), {"-b", "1", "-b", "1", "-b", "1"});
  }
  args.insert(args.end(), {in, out});
  ToolRun run = tools.Tool(ctx, job_dir, "gdal_translate", args);
  if (!run.ok()) {
    return Fail(RemapOp(*run.error, "conversion_failed", "The raster could not be converted."));
  }
  return Ok();
}

}  // namespace

// Only the exact string "raster" selects the raster path; an empty or unknown kind goes to vector
// conversion.
Status Convert(const Tools& tools, const ctx::Context& ctx,
               const std::string& job_dir, const std::string& input,
               const std::string& output, const ConvertOptions& o) {
  if (o.dataset_kind == "raster")
    return ConvertRaster(tools, ctx, job_dir, input, output, o);
  return ConvertVector(tools, ctx, job_dir, input, output, o);
}

namespace {

// Returns no count for a layer without geometry, for a layer or geometry field name that
// IsSafeLayerName rejects, for an empty geometry field, for a failed tool run, or for output with
// no count.
std::optional<int64_t> CountInvalidGeoms(const Tools& tools,
                                         const ctx::Context& ctx,
                                         const std::string& job_dir,
                                         const std::string& container_path,
                                         const Layer& layer) {
  if (!LayerHasGeometry(layer) || !security::IsSafeLayerName(layer.name) ||
      layer.geom_field.empty() || !security::IsSafeLayerName(layer.geom_field)) {
    return std::nullopt;
  }
  ToolRun run = tools.Tool(
      ctx, job_dir, "ogrinfo",
      {"-q", "-dialect", "SQLITE", "-sql",
       InvalidGeomSQL(layer.name, layer.geom_field), container_path});
  if (!run.ok()) return std::nullopt;
  return ParseInvalidCount(run.result.stdout_text);
}

}  // namespace

// A raster gets an empty list. Otherwise there is exactly one entry per layer, in order, so index
// i matches in.layers[i]. If WorkspacePath fails, the raw path is used instead of failing.
std::vector<std::optional<int64_t>> CountInvalidGeometries(
    const Tools& tools, const ctx::Context& ctx, const std::string& job_dir,
    const std::string& path, const Inspection& in) {
  std::vector<std::optional<int64_t>> counts;
  if (in.dataset_type == "raster") return counts;
  auto cpath = WorkspacePath(job_dir, path);
  const std::string dataset_path = cpath ? *cpath : path;
  for (const auto& l : in.layers)
    counts.push_back(CountInvalidGeoms(tools, ctx, job_dir, dataset_path, l));
  return counts;
}

// Does nothing for a null inspection. For a raster, zero dimensions add an error; otherwise a
// missing CRS adds a warning, so at most one of the two is added. A vector with no layers gets one
// error and no per-layer checks.
void ApplyValidation(
    Inspection* in, const std::vector<std::optional<int64_t>>& invalid_counts) {
  if (in == nullptr) return;
  if (in->dataset_type == "raster") {
    if (in->width == 0 || in->height == 0) {
      in->errors.push_back({"invalid_dataset", "The raster dataset could not be read.", {}, {}});
    } else if (strx::TrimSpace(in->crs).empty()) {
      in->warnings.push_back({"unknown_crs", "The raster has no identifiable CRS.", {}, {}});
    }
    return;
  }
  if (in->layers.empty()) {
    in->errors.push_back({"unreadable_dataset", "No layers were found in the dataset.", {}, {}});
    return;
  }
  for (std::size_t i = 0; i < in->layers.size(); ++i) {
    const Layer& l = in->layers[i];
    if (l.feature_count == 0) {
      in->warnings.push_back({"empty_layer", "Layer is empty.", {{"layer", l.name}}, {}});
    }
    if (LayerHasGeometry(l) && strx::TrimSpace(l.crs).empty()) {
      in->warnings.push_back({"unknown_crs", "Layer has no CRS.", {{"layer", l.name}}, {}});
    }
    // A counts list shorter than the layer list, including an empty one, counts as unknown for the
    // missing layers, so those layers get no invalid-geometry warning.
    const std::optional<int64_t> n = i < invalid_counts.size() ? invalid_counts[i] : std::nullopt;
    if (n && *n > 0) {
      in->warnings.push_back({"invalid_geometry", "Layer contains invalid geometries.",
                              {{"layer", l.name}}, {{"count", *n}}});
    }
  }
}

// Runs both halves in sequence on the same inspection.
void ValidateDataset(const Tools& tools, const ctx::Context& ctx,
                     const std::string& job_dir, const std::string& path,
                     Inspection* in) {
  if (in == nullptr) return;
  ApplyValidation(in, CountInvalidGeometries(tools, ctx, job_dir, path, *in));
}

}  // namespace mirelo::gdal
