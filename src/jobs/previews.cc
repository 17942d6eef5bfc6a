// Table, map and transformed previews of an inspected job.
#include "jobs/previews.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "dataset/crs.h"
#include "gdal/convert.h"
#include "gdal/runtime.h"
#include "jobs/python_step.h"
#include "jobs/previewer.h"
#include "security/filename.h"
#include "storage/fsutil.h"
#include "transform/interactive.h"
#include "strx/ascii.h"

namespace mirelo::jobs {
namespace {

using encerr::Error;
using json = nlohmann::json;

bool Blank(std::string_view s) { return strx::TrimSpace(s).empty(); }

// The comparison ignores case and needs exactly six characters: "RASTER" matches, "rasters" does
// not.
bool IsRasterType(std::string_view t) {
  return t.size() == 6 && strncasecmp(t.data(), "raster", 6) == 0;
}

Error Invalid(std::string message) { return Error::New("invalid_parameter", std::move(message)); }

Error NotReady(const char* message) { return Error::New("job_not_ready", message); }

constexpr char kPreviewNotReady[] = "Inspect the dataset before requesting a preview.";

// Empty or unparsable text becomes JSON null, so responses embed GeoJSON as a parsed object and
// never as a quoted string.
json RawOrNull(const std::string& text) {
  if (text.empty()) return nullptr;
  json j = json::parse(text, nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

json ViewJSON(const SpatialPreviewView& v) {
  return {{"geojson", RawOrNull(v.geojson)},
          {"feature_count", v.feature_count},
          {"preview_feature_count", v.preview_feature_count},
          {"truncated", v.truncated}};
}

// Only regular files are read. A max_bytes of 0 or less turns off the cap. too_large is set only
// when the cap is exceeded, so callers start it at false and tell "too large" apart from
// "unreadable" by it.
std::optional<std::string> ReadFileText(const std::string& path, int64_t max_bytes, bool* too_large) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (max_bytes > 0 && st.st_size > max_bytes) {
    *too_large = true;
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Wraps the name in double quotes and doubles any embedded quote, so a"b becomes "a""b". This
// keeps any layer name a single identifier in the SQL.
std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

}  // namespace

json ToJSON(const DataPreviewResult& p) {
  json j = gdal::ToJSON(p.table);
  j["job_id"] = p.job_id;
  return j;
}

// Optional keys are left out when they are empty or zero, so a count of 0 is absent rather than 0.
// The geojson key is always present, as null when there is no GeoJSON.
json ToJSON(const MapPreview& p) {
  json j = {{"job_id", p.job_id}, {"kind", p.kind}, {"crs", p.crs}, {"sampled", p.sampled}};
  if (!p.layer.empty()) j["layer"] = p.layer;
  if (p.feature_limit != 0) j["feature_limit"] = p.feature_limit;
  if (p.feature_count != 0) j["feature_count"] = p.feature_count;
  j["geojson"] = RawOrNull(p.geojson);
  if (!p.extent.empty()) j["extent"] = p.extent;
  if (!p.warning.empty()) j["warning"] = p.warning;
  return j;
}

json ToJSON(const SpatialPreviewResult& p) {
  json j = {{"job_id", p.job_id},           {"layer", p.layer},     {"source_crs", p.source_crs},
            {"display_crs", p.display_crs}, {"compare", p.compare}};
  if (p.original) j["original"] = ViewJSON(*p.original);
  if (p.result) j["result"] = ViewJSON(*p.result);
  return j;
}

json ToJSON(const TransformPreview& p) { return transform::PreviewToJSON(p.result); }

json ToJSON(const RasterTransformPreviewResult& p) {
  json j = {{"job_id", p.job_id}};
  // No operations are sent as null rather than as an empty array. The unchanged key appears only
  // when it is true.
  j["operations"] = p.operations.empty() ? json(nullptr) : transform::OperationsToJSON(p.operations);
  if (p.inspection) j["inspection"] = gdal::ToJSON(*p.inspection);
  if (p.unchanged) j["unchanged"] = true;
  return j;
}

// A null body gives a default request, and any other non-object is refused. Keys that are absent
// or null leave their defaults.
Result<SpatialPreviewRequest> SpatialPreviewRequestFromJSON(const json& j) {
  SpatialPreviewRequest r;
  if (j.is_null()) return r;
  if (!j.is_object()) return Fail(Invalid("The preview request must be a JSON object."));
  // Every element must be a string. The first one that is not a string refuses the whole request.
  auto names = [&](const char* key, std::vector<std::string>& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_array()) return Fail(Invalid(std::string(key) + " must be a list of strings."));
    for (const auto& v : *it) {
      if (!v.is_string()) return Fail(Invalid(std::string(key) + " must be a list of strings."));
      out.push_back(v.get<std::string>());
    }
    return Ok();
  };
  MIRELO_RETURN_IF_ERROR(names("layers", r.layers));
  // keep_columns is parsed into a local, so the optional stays empty when the key is absent or
  // null, while [] gives an engaged empty list.
  if (auto it = j.find("keep_columns"); it != j.end() && !it->is_null()) {
    std::vector<std::string> keep;
    MIRELO_RETURN_IF_ERROR(names("keep_columns", keep));
    r.keep_columns = std::move(keep);
  }
  // A present operations key, even a null one, is handed to the operations parser, and its message
  // is reported as an invalid parameter.
  if (auto it = j.find("operations"); it != j.end()) {
    auto ops = transform::OperationsFromJSON(*it);
    if (!ops) return Fail(Invalid(ops.error().message()));
    r.operations = std::move(*ops);
  }
  if (auto it = j.find("assign_crs"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(Invalid("assign_crs must be a string."));
    r.assign_crs = it->get<std::string>();
  }
  return r;
}

// The request is trimmed, and a blank one picks the first inspected layer. The name must then
// equal an inspected name exactly, with case, before the name-safety check runs. A first layer
// with an empty name fails as not found.
Result<std::string> ResolvePreviewLayer(const gdal::Inspection* inspection,
                                        std::string_view requested) {
  std::string name(strx::TrimSpace(requested));
  if (inspection == nullptr || inspection->layers.empty()) {
    return Fail(Invalid("No layers are available to preview."));
  }
  if (name.empty()) name = inspection->layers.front().name;
  bool found = !name.empty() && std::any_of(inspection->layers.begin(), inspection->layers.end(),
                                            [&](const gdal::Layer& l) { return l.name == name; });
  if (!found) {
    return Fail(Error::New("invalid_parameter", "A requested layer is not in this dataset.",
                           json{{"layer", name}}));
  }
  if (!security::IsSafeLayerName(name)) {
    return Fail(Error::New("invalid_parameter", "A requested layer name is not valid.",
                           json{{"layer", name}}));
  }
  return name;
}

Result<ResolvedLayer> ResolveDataPreviewLayer(const gdal::Inspection* inspection,
                                              std::string_view requested) {
  // The returned pointer aims into inspection->layers, so it stays valid only while that
  // inspection does, which is the caller's snapshot.
  MIRELO_ASSIGN_OR_RETURN(std::string name, ResolvePreviewLayer(inspection, requested));
  for (const auto& l : inspection->layers) {
    if (l.name == name) return ResolvedLayer{name, &l};
  }
  return Fail(Error::New("invalid_parameter", "A requested layer is not in this dataset.",
                         json{{"layer", name}}));
}

Result<ResolvedLayer> ResolveSpatialPreviewLayer(const gdal::Inspection* inspection,
                                                 const std::vector<std::string>& requested) {
  // Only the first requested layer is previewed, and later names are ignored.
  return ResolveDataPreviewLayer(inspection, requested.empty() ? "" : requested.front());
}

// The layer's own CRS text comes first, then its EPSG code, then the dataset-wide values when an
// inspection exists.
std::string LayerFileCRS(const Job& job, const gdal::Layer& layer) {
  if (job.inspection) {
    return FirstNonEmpty({layer.crs, layer.epsg, job.inspection->crs, job.inspection->epsg});
  }
  return FirstNonEmpty({layer.crs, layer.epsg});
}

// The layer name and trimmed geometry type go into the details only when they are non-empty.
Error UnknownCRSErr(const gdal::Layer& layer) {
  json details = json::object();
  if (!layer.name.empty()) details["layer"] = layer.name;
  if (std::string_view g = strx::TrimSpace(layer.geometry_type); !g.empty()) details["geometry_type"] = g;
  return Error::New("unknown_crs", "This layer has no identifiable CRS, so it cannot be shown on the map.",
                    details);
}

// Builds "<dir>/<label>-<safe>.geojson". For example, label "original" and layer "roads" give
// preview_dir/original-roads.geojson. A sanitised name that is empty or "upload" becomes "layer".
std::string SpatialPreviewDest(const std::string& preview_dir, std::string_view label,
                               std::string_view layer) {
  std::string safe = security::SanitizeFilename(layer);
  if (safe.empty() || safe == "upload") safe = "layer";
  return preview_dir + "/" + std::string(label) + "-" + safe + ".geojson";
}

// Parameter errors pass through unchanged, and reprojection errors keep their details with a
// display message. Anything else becomes conversion_failed when operations were applied, and
// gdal_failed otherwise.
Error RemapSpatialPreviewErr(const Error& err, bool had_operations) {
  auto coded = encerr::As(err);
  if (coded && coded->code() == "invalid_parameter") return *coded;
  if (coded && coded->code() == "reprojection_failed") {
    return Error::New("reprojection_failed", "The map preview could not be reprojected to WGS 84.",
                      coded->details());
  }
  if (had_operations) return Error::New("conversion_failed", "The transformation could not be previewed.");
  return Error::New("gdal_failed", "The map preview could not be generated.");
}

// Errors about the job or the request pass through. Reprojection errors are reworded. Every other
// error, including uncoded ones, becomes conversion_failed.
Error RemapTransformPreviewErr(const Error& err) {
  auto coded = encerr::As(err);
  if (coded) {
    const std::string& c = coded->code();
    if (c == "job_expired" || c == "job_not_found" || c == "job_not_ready" ||
        c == "invalid_parameter" || c == "invalid_transformation") {
      return *coded;
    }
    if (c == "reprojection_failed") {
      return Error::New("reprojection_failed", "The map preview could not be reprojected to WGS 84.",
                        coded->details());
    }
  }
  return Error::New("conversion_failed", "The transformation could not be previewed.");
}

// ASCII letters, digits, '_' and '-' are kept, and each other character becomes one '-'. A UTF-8
// lead byte of 0xC0 or above skips its whole 2- to 4-byte sequence, so "café" becomes "caf-". The
// skip is clamped at the end of the string.
std::string SanitizePreviewName(std::string_view name) {
  if (name.empty()) return "layer";
  std::string out;
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (std::isalnum(c) || c == '_' || c == '-') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '-';
    size_t len = 1;
    if (c >= 0xC0) {
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    }
    i += std::min(len, name.size() - i);
  }
  return out;
}

// Starts from the base layer, so values such as feature count and CRS carry over. The field list
// is replaced by the schema's names and types, and other schema values override only when they are
// set.
gdal::Layer LayerFromSchema(const transform::Schema& schema, const gdal::Layer& base) {
  gdal::Layer l = base;
  if (!schema.layer.empty()) l.name = schema.layer;
  l.fields.clear();
  for (const auto& f : schema.fields) {
    gdal::Field field;
    field.name = f.name;
    field.type = f.type;
    l.fields.push_back(std::move(field));
  }
  if (!schema.geometry_type.empty()) l.geometry_type = schema.geometry_type;
  l.has_geometry = schema.GeometryPresent();
  if (!schema.geom_field.empty()) l.geom_field = schema.geom_field;
  return l;
}

// Reads the converted GeoJSON back as a table. The file must hold an object whose features are an
// array, absent or null, and an absent or null list gives zero rows.
Result<DataPreviewResult> ReadTransformedTablePreview(const std::string& job_id,
                                                      const std::string& path,
                                                      const std::string& layer, int64_t limit,
                                                      const gdal::Layer& description,
                                                      const transform::Schema& schema) {
  bool too_large = false;
  auto text = ReadFileText(path, 0, &too_large);
  json doc = text ? json::parse(*text, nullptr, false) : json();
  if (!text || doc.is_discarded() || !doc.is_object()) {
    return Fail(Error::New("gdal_failed", "The transformation could not be previewed."));
  }
  const json* features = doc.contains("features") ? &doc["features"] : nullptr;
  if (features != nullptr && !features->is_array() && !features->is_null()) {
    return Fail(Error::New("gdal_failed", "The transformation could not be previewed."));
  }
  const bool has_geometry = schema.GeometryPresent();
  std::string geom_field(strx::TrimSpace(schema.geom_field));
  // A schema with geometry but no named geometry field gets the column "geometry".
  if (geom_field.empty() && has_geometry) geom_field = "geometry";

  DataPreviewResult out;
  out.job_id = job_id;
  gdal::TablePreview& t = out.table;
  for (const auto& f : schema.fields) t.fields.push_back({f.name, f.type, false, false});
  if (has_geometry) {
    t.fields.push_back(
        {geom_field, schema.geometry_type.empty() ? "Geometry" : schema.geometry_type, true, false});
  }
  // The limit is clamped to 1–500 and defaults to 100, so 0 gives 100 and 1000 gives 500.
  if (limit <= 0) limit = 100;
  if (limit > 500) limit = 500;
  t.rows = json::array();
  if (features != nullptr && features->is_array()) {
    for (const auto& feature : *features) {
      if (static_cast<int64_t>(t.rows.size()) >= limit) break;
      json row = json::object();
      const json* props =
          feature.is_object() && feature.contains("properties") && feature["properties"].is_object()
              ? &feature["properties"]
              : nullptr;
      // An exact key match is tried first, then a match that ignores case. Fields with no match,
      // or rows without a properties object, are simply left out of the row.
      for (const auto& f : schema.fields) {
        if (props == nullptr) continue;
        if (auto it = props->find(f.name); it != props->end()) {
          row[f.name] = *it;
          continue;
        }
        for (auto it = props->begin(); it != props->end(); ++it) {
          if (it.key().size() == f.name.size() &&
              strncasecmp(it.key().c_str(), f.name.c_str(), f.name.size()) == 0) {
            row[f.name] = it.value();
            break;
          }
        }
      }
      // The geometry cell holds the upper-cased geometry type, such as "POINT", and never the
      // coordinates.
      if (has_geometry && feature.is_object() && feature.contains("geometry") &&
          feature["geometry"].is_object()) {
        const json& g = feature["geometry"];
        if (auto ty = g.find("type"); ty != g.end() && ty->is_string() && !ty->get<std::string>().empty()) {
          row[geom_field] = strx::Upper(ty->get<std::string>());
        }
      }
      t.rows.push_back(std::move(row));
    }
  }
  const int64_t n = static_cast<int64_t>(t.rows.size());
  t.layer = layer;
  t.has_geometry = has_geometry;
  t.geometry_type = FirstNonEmpty({schema.geometry_type, description.geometry_type});
  t.geometry_field = geom_field;
  t.crs = FirstNonEmpty({schema.crs, description.crs, description.epsg});
  // For example, 40 rows read against a described count of 40 gives row_count 40 and no
  // truncation. Reading exactly the limit counts as truncated, since more rows may follow.
  t.row_count = std::max(description.feature_count, n);
  t.preview_row_count = n;
  t.limit = limit;
  t.truncated = n < t.row_count || n == limit;
  t.fields_truncated = false;
  return out;
}

// A CRS found in the file wins and nothing is stored. Otherwise the requested value, then the
// job's saved preview_crs, is normalised. With a job, a changed value is saved on the stored
// record. declared is true only in this second path.
Result<Previewer::DeclaredCRS> Previewer::DeclarePreviewCRS(Job* job, std::string_view requested,
                                                        const gdal::Layer& layer) {
  DeclaredCRS out;
  if (job != nullptr) {
    out.file_crs = LayerFileCRS(*job, layer);
  } else {
    out.file_crs = FirstNonEmpty({layer.crs, layer.epsg});
  }
  if (!out.file_crs.empty()) {
    out.effective = out.file_crs;
    return out;
  }
  // Without a job only the request can supply a CRS, and nothing is persisted.
  std::string wanted = job != nullptr ? FirstNonEmpty({requested, job->preview_crs})
                                      : FirstNonEmpty({requested});
  if (wanted.empty()) return Fail(UnknownCRSErr(layer));
  MIRELO_ASSIGN_OR_RETURN(std::string normalized, dataset::NormalizeCRS(wanted));
  if (normalized.empty()) return Fail(UnknownCRSErr(layer));
  if (job != nullptr) {
    // The caller already holds op_mu. The record's mu is taken for the write and for
    // PersistLocked, and the file is rewritten only when the value actually changes.
    std::lock_guard l(*job->mu);
    if (job->preview_crs != normalized) {
      job->preview_crs = normalized;
      store_.PersistLocked(*job);
    }
  }
  out.effective = normalized;
  out.declared = true;
  return out;
}

// The checks run in a fixed order: inspection, then runtime, then dataset type. So an uninspected
// job reports job_not_ready even when no runtime is present.
Result<DataPreviewResult> Previewer::DataPreviewOnJob(const Call& call, const Job& job,
                                                    const DataPreviewRequest& request) {
  if (!job.inspection) return Fail(NotReady(kPreviewNotReady));
  if (gdal_ == nullptr) return Fail(encerr::RuntimeDown());
  if (IsRasterType(job.inspection->dataset_type)) {
    return Fail(Invalid("Data preview is available for vector and tabular datasets."));
  }
  MIRELO_ASSIGN_OR_RETURN(ResolvedLayer layer, ResolveDataPreviewLayer(&*job.inspection, request.layer));
  gdal::TablePreviewOptions opts;
  opts.layer = layer.name;
  opts.limit = request.limit > 0 ? request.limit : 100;
  MIRELO_ASSIGN_OR_RETURN(gdal::TablePreview table,
                          gdal_->PreviewTable(call.ctx(), job.dir, job.source_path, *layer.layer, opts));
  return DataPreviewResult{job.id, std::move(table)};
}

Result<DataPreviewResult> Previewer::DataPreview(const Call& call, std::string_view job_id,
                                               const DataPreviewRequest& request) {
  // op_mu is held for the whole preview, and the work runs on a snapshot, so the record's mu is
  // not held during GDAL calls.
  MIRELO_ASSIGN_OR_RETURN(SharedJob job, store_.GetForRequest(call, job_id));
  std::lock_guard op(*job->op_mu);
  return DataPreviewOnJob(call, JobStore::Snapshot(*job), request);
}

// A raster is shown only as its extent. A vector is sampled up to kQuickPreviewLimit features and
// reprojected from the declared CRS when the file has none.
Result<MapPreview> Previewer::Preview(const Call& call, std::string_view job_id,
                                    std::string_view layer_name, std::string_view declared_crs) {
  MIRELO_ASSIGN_OR_RETURN(SharedJob shared, store_.GetForRequest(call, job_id));
  std::lock_guard op(*shared->op_mu);
  Job job = JobStore::Snapshot(*shared);
  if (!job.inspection) return Fail(NotReady(kPreviewNotReady));
  if (gdal_ == nullptr) return Fail(encerr::RuntimeDown());
  MapPreview out;
  out.job_id = job.id;
  out.kind = job.inspection->dataset_type;
  if (IsRasterType(job.inspection->dataset_type)) {
    if (!Blank(layer_name)) {
      return Fail(Error::New("invalid_parameter", "Raster datasets do not have vector layers.",
                             json{{"layer", std::string(layer_name)}}));
    }
    // The inspection is copied, so a view of a transformed raster can replace it without touching
    // the snapshot. A failed inspection of the view falls back to the stored one.
    gdal::Inspection in = *job.inspection;
    if (std::string view = gdal::RasterTransformViewPath(job.dir); !view.empty()) {
      if (auto viewed = gdal_->Inspect(call.ctx(), job.dir, view, nullptr)) in = *viewed;
    }
    std::vector<double> outline = in.wgs84_extent;
    // The WGS 84 extent is used only when it has four numbers. Otherwise the native extent is
    // drawn with a warning.
    if (outline.size() != 4) {
      outline = in.extent;
      out.warning = "Raster extent may not be in WGS 84, so the map overlay can look misplaced.";
    }
    out.geojson = gdal::ExtentFeatureCollection(outline);
    out.extent = outline;
    out.sampled = false;
    return out;
  }
  MIRELO_ASSIGN_OR_RETURN(ResolvedLayer layer, ResolveDataPreviewLayer(&*job.inspection, layer_name));
  // A layer qualifies if it either has a geometry flag or a spatial geometry type.
  if (!layer.layer->has_geometry && !gdal::IsSpatialGeometryType(layer.layer->geometry_type)) {
    return Fail(Invalid("This dataset has no spatial geometry to preview."));
  }
  MIRELO_ASSIGN_OR_RETURN(DeclaredCRS crs, DeclarePreviewCRS(shared.get(), declared_crs, *layer.layer));
  gdal::VectorPreviewOptions opts;
  opts.layer = layer.name;
  opts.limit = kQuickPreviewLimit;
  // source_crs is set only for a declared CRS, so a CRS read from the file is left to GDAL.
  if (crs.declared) opts.source_crs = crs.effective;
  MIRELO_ASSIGN_OR_RETURN(std::string geojson,
                          gdal_->PreviewVector(call.ctx(), job.dir, job.source_path, opts));
  out.layer = layer.name;
  out.sampled = true;
  out.feature_limit = kQuickPreviewLimit;
  // A negative count from the GeoJSON is reported as 0. The extent is set only when bounds could
  // be computed.
  out.feature_count = std::max<int64_t>(0, gdal::CountGeoJSONFeatures(geojson));
  if (auto bounds = gdal::GeoJSONBounds(geojson)) out.extent = *bounds;
  out.geojson = std::move(geojson);
  return out;
}

Result<SpatialPreviewView> Previewer::WriteSpatialPreviewGeoJSON(
    const Call& call, const Job& job, const std::string& layer,
    const std::vector<transform::Operation>& operations, const transform::Schema& schema,
    int64_t total, std::string_view label, std::string_view source_crs) {
  const std::string preview_dir = job.dir + "/work/preview";
  if (!storage::MkdirAll(preview_dir, 0750)) return Fail(encerr::WrapInternal());
  // Any earlier file at this path is deleted first, so the read below cannot return a stale
  // preview if the conversion writes nothing.
  const std::string dest = SpatialPreviewDest(preview_dir, label, layer);
  ::unlink(dest.c_str());

  gdal::ConvertOptions opts;
  opts.output_driver = "GeoJSON";
  opts.target_crs = kDisplayCRS;
  opts.dataset_kind = "vector";
  opts.limit = kSpatialViewLimit;
  opts.source_crs = std::string(strx::TrimSpace(source_crs));
  opts.layers = {layer};
  opts.allowed_layers = LayerNames(job.inspection ? &*job.inspection : nullptr);
  opts.creation_options = {"RFC7946=YES"};
  // With operations, the plan sets the conversion options. Without them, a plain quoted SELECT in
  // the SQLite dialect copies the layer under its own name.
  if (!operations.empty()) {
    MIRELO_RETURN_IF_ERROR(ApplyPlanOptions(opts, operations, 1, schema));
  } else {
    opts.sql = "SELECT * FROM " + QuoteIdent(layer);
    opts.sql_dialect = "SQLITE";
    opts.output_layer = layer;
  }
  if (auto converted = gdal_->Convert(call.ctx(), job.dir, job.source_path, dest, opts); !converted) {
    return Fail(RemapSpatialPreviewErr(converted.error(), !operations.empty()));
  }
  bool too_large = false;
  // The read is capped at kPreviewMaxBytes, and a larger file is refused rather than sent to the
  // client.
  auto text = ReadFileText(dest, gdal::kPreviewMaxBytes, &too_large);
  if (too_large) return Fail(Error::New("gdal_failed", "The map preview is too large to display."));
  if (!text) return Fail(Error::New("gdal_failed", "The map preview could not be read."));
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return Fail(Error::New("gdal_failed", "The map preview could not be generated."));
  int64_t n = 0;
  if (doc.is_object() && doc.contains("features") && doc["features"].is_array()) {
    n = static_cast<int64_t>(doc["features"].size());
  }
  SpatialPreviewView view;
  view.geojson = std::move(*text);
  view.preview_feature_count = n;
  // Reaching the view limit marks the preview truncated. With operations, the count is the rows
  // produced, since filters can change it. Without them, the layer's total is used: a total of 120
  // with 80 features written reports 120 and truncated.
  if (n >= kSpatialViewLimit) {
    view.feature_count = std::max(total, n);
    view.truncated = true;
  } else if (!operations.empty()) {
    view.feature_count = n;
  } else {
    view.feature_count = total;
    view.truncated = n < total;
  }
  return view;
}

// view is the snapshot to read, and its source_path may be replaced by the caller. stored is the
// shared record, where a declared CRS gets saved. The original map is always written, and a result
// map only when the plan keeps operations.
Result<SpatialPreviewResult> Previewer::SpatialPreviewOnJob(
    const Call& call, Job* stored, const Job& view, const std::vector<std::string>& layers,
    const std::optional<std::vector<std::string>>& keep,
    const std::vector<transform::Operation>& operations, std::string_view declared_crs) {
  if (!view.inspection) return Fail(NotReady(kPreviewNotReady));
  if (gdal_ == nullptr) return Fail(encerr::RuntimeDown());
  if (IsRasterType(view.inspection->dataset_type)) {
    return Fail(Invalid("Map preview of transformed geometry is available for vector datasets."));
  }
  MIRELO_ASSIGN_OR_RETURN(ResolvedLayer layer, ResolveSpatialPreviewLayer(&*view.inspection, layers));
  transform::Schema schema = SchemaFromLayer(*layer.layer);
  if (!schema.GeometryPresent()) {
    return Fail(Error::New("invalid_parameter",
                           "The selected layer has no geometry and cannot be spatially previewed.",
                           json{{"layer", layer.name}}));
  }
  MIRELO_ASSIGN_OR_RETURN(DeclaredCRS crs, DeclarePreviewCRS(stored, declared_crs, *layer.layer));
  MIRELO_ASSIGN_OR_RETURN(Plan plan, BuildPlan(&*view.inspection, {layer.name}, keep, operations));
  SpatialPreviewResult out;
  out.job_id = view.id;
  out.layer = layer.name;
  out.source_crs = crs.effective;
  // The CRS is assigned to the conversion only when it was declared, so a CRS in the file is never
  // overridden.
  const std::string assign = crs.declared ? crs.effective : "";
  const int64_t total = layer.layer->feature_count;
  MIRELO_ASSIGN_OR_RETURN(out.original, WriteSpatialPreviewGeoJSON(call, view, layer.name, {}, plan.schema,
                                                                   total, "original", assign));
  if (!plan.operations.empty()) {
    MIRELO_ASSIGN_OR_RETURN(out.result, WriteSpatialPreviewGeoJSON(call, view, layer.name, plan.operations,
                                                                   plan.schema, total, "result", assign));
    out.compare = true;
  }
  return out;
}

Result<SpatialPreviewResult> Previewer::SpatialPreview(const Call& call, std::string_view job_id,
                                                     const SpatialPreviewRequest& request) {
  MIRELO_ASSIGN_OR_RETURN(SharedJob shared, store_.GetForRequest(call, job_id));
  std::lock_guard op(*shared->op_mu);
  Job view = JobStore::Snapshot(*shared);
  return SpatialPreviewOnJob(call, shared.get(), view, request.layers, request.keep_columns,
                             request.operations, request.assign_crs);
}

// The plan is built before any sample is read, so invalid operations are reported first. Up to
// five sample rows come from a table preview, and if that preview fails the transform is previewed
// on no rows.
Result<TransformPreview> Previewer::PreviewTransform(
    const Call& call, std::string_view job_id, const std::vector<std::string>& layers,
    const std::optional<std::vector<std::string>>& keep,
    const std::vector<transform::Operation>& operations) {
  MIRELO_ASSIGN_OR_RETURN(SharedJob shared, store_.GetForRequest(call, job_id));
  std::lock_guard op(*shared->op_mu);
  Job job = JobStore::Snapshot(*shared);
  if (!job.inspection) return Fail(NotReady("Inspect the dataset before previewing transformations."));
  if (IsRasterType(job.inspection->dataset_type)) {
    return Fail(Invalid("Field selection is not available for raster datasets."));
  }
  MIRELO_ASSIGN_OR_RETURN(Plan plan, BuildPlan(&*job.inspection, layers, keep, operations));
  std::vector<transform::Row> rows;
  DataPreviewRequest sample{layers.empty() ? "" : layers.front(), 5};
  if (auto data = DataPreviewOnJob(call, job, sample); data && data->table.rows.is_array()) {
    for (const auto& r : data->table.rows) {
      if (!r.is_object()) continue;
      transform::Row row;
      for (auto it = r.begin(); it != r.end(); ++it) row[it.key()] = transform::ValueFromJSON(it.value());
      rows.push_back(std::move(row));
    }
  }
  return TransformPreview{transform::Preview(plan.operations, rows, plan.schema)};
}

Result<std::string> Previewer::WorkspaceExecSource(const Call&, const Job& job) {
  std::string source = OriginalSource(job);
  if (job.workspace_transform && job.workspace_transform->python &&
      !Blank(job.workspace_transform->python->script)) {
    // Running a transform's script on a copy of the source is not part of
    // this build.
    return Fail(TransformStepUnavailable("python"));
  }
  return source;
}

Result<DataPreviewResult> Previewer::TransformDataPreview(const Call& call, std::string_view job_id,
                                                        const DataPreviewRequest& request) {
  MIRELO_ASSIGN_OR_RETURN(SharedJob shared, store_.GetForRequest(call, job_id));
  std::lock_guard op(*shared->op_mu);
  Job job = JobStore::Snapshot(*shared);
  if (!job.inspection) return Fail(NotReady(kPreviewNotReady));
  if (IsRasterType(job.inspection->dataset_type)) {
    return Fail(Invalid("Data preview is available for vector and tabular datasets."));
  }
  const WorkspaceTransform* t = job.workspace_transform ? &*job.workspace_transform : nullptr;
  // With no stored transform the plain table preview is returned, and the conversion below is
  // skipped.
  if (TransformEmpty(t)) return DataPreviewOnJob(call, job, request);
  MIRELO_ASSIGN_OR_RETURN(ResolvedLayer layer, ResolveWorkspaceTransformLayer(job, request.layer));
  MIRELO_ASSIGN_OR_RETURN(std::string source, WorkspaceExecSource(call, job));
  Job copy = job;
  copy.source_path = source;
  // The conversion gets this unclamped limit, while ReadTransformedTablePreview caps the rows it
  // returns at 500.
  const int64_t limit = request.limit > 0 ? request.limit : 100;
  if (!Blank(t->sql)) {
    // The SQL Transform step is not part of this build.
    return Fail(TransformStepUnavailable("sql"));
  }
  auto ops = ParseOperations(t->operations);
  if (!ops) return Fail(AsInvalidTransformation(ops.error()));
  std::vector<std::string> layers = t->layers.empty() ? std::vector<std::string>{layer.name} : t->layers;
  auto plan = BuildPlan(&*job.inspection, layers, t->keep_columns, *ops);
  if (!plan) return Fail(AsInvalidTransformation(plan.error()));
  // A plan left with no operations and no Python step previews the stored source directly.
  if (plan->operations.empty() && !t->python) return DataPreviewOnJob(call, job, request);

  // The transformed table: the plan compiled into a limited conversion.
  if (gdal_ == nullptr) return Fail(encerr::RuntimeDown());
  const std::string preview_dir = job.dir + "/work/preview";
  if (!storage::MkdirAll(preview_dir, 0750)) return Fail(encerr::WrapInternal());
  // The name is sanitised per character, so distinct layers map to separate files in work/preview.
  // Any earlier file there is deleted before converting.
  const std::string dest = preview_dir + "/transform-" + SanitizePreviewName(layer.name) + ".geojson";
  ::unlink(dest.c_str());
  gdal::ConvertOptions opts;
  opts.output_driver = "GeoJSON";
  opts.dataset_kind = "vector";
  opts.layers = {layer.name};
  opts.allowed_layers = LayerNames(&*job.inspection);
  opts.limit = limit;
  if (!plan->operations.empty()) {
    if (auto applied = ApplyPlanOptions(opts, plan->operations, 1, plan->schema); !applied) {
      return Fail(AsInvalidTransformation(applied.error()));
    }
  }
  // The conversion reads from the copy, whose source_path came from WorkspaceExecSource, not from
  // the stored record.
  if (auto converted = gdal_->Convert(call.ctx(), copy.dir, copy.source_path, dest, opts); !converted) {
    return Fail(RemapTransformPreviewErr(converted.error()));
  }
  // The rows are described by the schema after the operations, so renamed or computed columns
  // appear as they will in the output.
  transform::Schema result = transform::ResultingSchema(plan->operations, plan->schema);
  gdal::Layer description = LayerFromSchema(result, *layer.layer);
  auto read = ReadTransformedTablePreview(job.id, dest, layer.name, limit, description, result);
  if (!read) return Fail(RemapTransformPreviewErr(read.error()));
  return read;
}

// Without a stored transform, no operations are passed and only the original map is drawn. An
// empty declared CRS means only the file's CRS or the saved preview_crs can place the layer.
Result<SpatialPreviewResult> Previewer::TransformSpatialPreview(const Call& call, std::string_view job_id,
                                                              std::string_view layer_name) {
  MIRELO_ASSIGN_OR_RETURN(SharedJob shared, store_.GetForRequest(call, job_id));
  std::lock_guard op(*shared->op_mu);
  Job job = JobStore::Snapshot(*shared);
  if (!job.inspection) return Fail(NotReady(kPreviewNotReady));
  if (IsRasterType(job.inspection->dataset_type)) {
    return Fail(Invalid("Map preview of transformed geometry is available for vector datasets."));
  }
  MIRELO_ASSIGN_OR_RETURN(ResolvedLayer layer, ResolveWorkspaceTransformLayer(job, layer_name));
  MIRELO_ASSIGN_OR_RETURN(std::string source, WorkspaceExecSource(call, job));
  Job copy = job;
  copy.source_path = source;
  const WorkspaceTransform* t = job.workspace_transform ? &*job.workspace_transform : nullptr;
  if (t != nullptr && !Blank(t->sql)) {
    // The SQL Transform step is not part of this build.
    return Fail(TransformStepUnavailable("sql"));
  }
  std::vector<transform::Operation> ops;
  KeepColumns keep;
  if (t != nullptr) {
    auto parsed = ParseOperations(t->operations);
    if (!parsed) return Fail(AsInvalidTransformation(parsed.error()));
    ops = std::move(*parsed);
    keep = t->keep_columns;
  }
  // The shared record is passed with the modified copy, so a CRS declared during this preview is
  // still saved on the job.
  auto spatial = SpatialPreviewOnJob(call, shared.get(), copy, {layer.name}, keep, ops, "");
  if (!spatial) return Fail(RemapTransformPreviewErr(spatial.error()));
  return spatial;
}

// op_mu is held throughout, as for every operation. The inspection is copied under mu, mu is
// released while the submission is normalised against it, and then mu is taken again to store and
// persist the result.
Result<WorkspaceTransform> Previewer::SetWorkspaceTransform(const Call& call, std::string_view job_id,
                                                          const WorkspaceTransform& submitted) {
  MIRELO_ASSIGN_OR_RETURN(SharedJob shared, store_.GetForRequest(call, job_id));
  std::lock_guard op(*shared->op_mu);
  std::optional<gdal::Inspection> inspection;
  {
    std::lock_guard l(*shared->mu);
    inspection = shared->inspection;
  }
  if (!inspection) return Fail(NotReady("Inspect the dataset before configuring transformations."));
  MIRELO_ASSIGN_OR_RETURN(WorkspaceTransform stored, NormalizeWorkspaceTransform(*inspection, submitted));
  std::lock_guard l(*shared->mu);
  shared->workspace_transform = stored;
  // The update time comes from the store's clock and is saved along with the transform.
  shared->updated_at = store_.Now();
  store_.PersistLocked(*shared);
  return stored;
}

// Only mu is taken, not op_mu, so reading can overlap a running operation. A job without a
// transform returns a default-constructed one.
Result<WorkspaceTransform> Previewer::GetWorkspaceTransform(const Call& call, std::string_view job_id) {
  MIRELO_ASSIGN_OR_RETURN(SharedJob shared, store_.GetForRequest(call, job_id));
  std::lock_guard l(*shared->mu);
  return shared->workspace_transform.value_or(WorkspaceTransform{});
}

}  // namespace mirelo::jobs
