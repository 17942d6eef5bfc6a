/*
 * Runs a user's SQL over one layer of a job's inspected vector or tabular dataset through the GDAL
 * runtime, and writes the result under the job's work/sql directory. It then inspects that output
 * and settles which CRS it carries. ApplySQLTransform resolves the layer, asks a caller-given
 * function for the source CRS and clears earlier outputs before running the transform. After
 * re-inspecting the file, it rewrites the file with the CRS stamped when the reported mode calls
 * for a CRS the file lacks. PreviewSQL holds the job's operation mutex throughout, validates the
 * query, and turns the applied result into a table preview plus, for spatial results, a GeoJSON
 * map. Request parsing and preview JSON output are also here.
 */
#include "jobs/sql_step.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "ctx/context.h"
#include "dataset/crs.h"
#include "dataset/info.h"
#include "gdal/convert.h"
#include "gdal/registry.h"
#include "gdal/runtime.h"
#include "jobs/previewer.h"
#include "jobs/transform_plan.h"
#include "jsonx/marshal.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"
#include "transform/user_sql.h"

namespace mirelo::jobs {
namespace {

using json = nlohmann::json;
using encerr::Error;

// Shared by ApplySQLTransform and PreviewSQL for a job that has not been inspected.
constexpr char kSQLNotReady[] = "Inspect the dataset before running SQL Transform.";

std::string SqlTrim(std::string_view s) { return std::string(strx::TrimSpace(s)); }

// Any stat failure, including one caused by permissions, counts as absent.
bool SqlExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A path with no slash comes back whole; "a/b/result.gpkg" gives "result.gpkg".
std::string SqlBaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A layer is spatial if either its flag is set or its geometry type is spatial, so one missing the
// flag still gets CRS handling.
bool SqlLayerHasGeometry(const gdal::Layer& l) {
  return l.has_geometry || gdal::IsSpatialGeometryType(l.geometry_type);
}

// Inspects a result file as a vector dataset named after the file.
Result<gdal::Inspection> InspectSQLResult(const gdal::Runtime* runtime, const ctx::Context& ctx,
                                          const std::string& dir, const std::string& path) {
  // The format fields come from the registry's identification of the file name, so they stay empty
  // when there is no registry or no match.
  dataset::Info info;
  info.kind = "vector";
  info.source_path = path;
  info.filename = SqlBaseName(path);
  if (runtime->registry() != nullptr) {
    const dataset::Identification id = runtime->registry()->IdentifyFile(info.filename);
    if (id.found) {
      info.format = id.driver;
      info.gdal_driver = id.driver;
      info.display_name = id.driver;
    }
  }
  struct stat st {};
  // The size stays unset if stat fails.
  if (::stat(path.c_str(), &st) == 0) info.size = static_cast<int64_t>(st.st_size);
  return runtime->Inspect(ctx, dir, path, &info);
}

Result<gdal::Inspection> StampSQLResultCRS(const gdal::Runtime* runtime, const ctx::Context& ctx,
                                           const Job& job, const std::string& path,
                                           const std::string& layer, const std::string& crs) {
  if (runtime == nullptr || SqlTrim(crs).empty() || SqlTrim(layer).empty()) {
    return Fail(Error::New("invalid_parameter", "CRS stamp requires a layer and CRS."));
  }
  // Converts into a sibling file and then renames it over the result, so a failed conversion
  // leaves the original untouched. A leftover temp file from an earlier attempt is unlinked first.
  const std::string tmp = path + ".crs.gpkg";
  ::unlink(tmp.c_str());
  // The copy is written as GeoPackage. It is limited to the one named layer, keeps that layer's
  // name, and carries the CRS in assign_crs.
  gdal::ConvertOptions opts;
  opts.output_driver = "GPKG";
  opts.dataset_kind = "vector";
  opts.assign_crs = crs;
  opts.layers = {layer};
  opts.allowed_layers = {layer};
  opts.output_layer = layer;
  if (auto converted = runtime->Convert(ctx, job.dir, path, tmp, opts); !converted) {
    ::unlink(tmp.c_str());
    return Fail(converted.error());
  }
  // If the rename fails, the original is removed and the rename is tried again. If that also
  // fails, the temp file is removed as well, leaving no result file, and an internal error is
  // returned.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(path.c_str());
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return Fail(encerr::WrapInternal());
    }
  }
  // Returns a fresh inspection, so callers see what the rewritten file now reports.
  return InspectSQLResult(runtime, ctx, job.dir, path);
}

std::string LayerReadBackCRS(const gdal::Layer& l, const gdal::Inspection& in) {
  // The layer's own CRS and EPSG come before the dataset-level values.
  return FirstNonEmpty({l.crs, l.epsg, in.crs, in.epsg});
}

}  // namespace

// A blank name picks the first layer. Otherwise ResolvePreviewLayer maps the request to a name,
// and a second scan finds the layer itself. The returned pointer lives only as long as the
// inspection.
Result<ResolvedLayer> ResolveSQLLayer(const gdal::Inspection* inspection, std::string_view layer) {
  if (inspection == nullptr || inspection->layers.empty()) {
    return Fail(Error::New("invalid_parameter", "No layers are available for SQL Transform."));
  }
  if (strx::TrimSpace(layer).empty()) {
    return ResolvedLayer{inspection->layers.front().name, &inspection->layers.front()};
  }
  MIRELO_ASSIGN_OR_RETURN(std::string name, ResolvePreviewLayer(inspection, layer));
  for (const auto& l : inspection->layers) {
    if (l.name == name) return ResolvedLayer{l.name, &l};
  }
  return Fail(Error::New("invalid_parameter", "A requested layer is not in this dataset.",
                         json{{"layer", std::string(layer)}}));
}

// Both sides are compared normalised when both normalise to non-empty values. Otherwise the
// trimmed text is compared ignoring case, so "epsg:4326" equals "EPSG:4326" even without
// normalisation.
bool CRSEqual(std::string_view a, std::string_view b) {
  auto na = dataset::NormalizeCRS(a);
  auto nb = dataset::NormalizeCRS(b);
  if (na && nb && !na->empty() && !nb->empty()) return *na == *nb;
  const std::string ta = SqlTrim(a), tb = SqlTrim(b);
  return strcasecmp(ta.c_str(), tb.c_str()) == 0;
}

// Returns the CRS to record and whether the file must be stamped with it.
std::pair<std::string, bool> ReconcileSQLResultCRS(std::string_view mode_in,
                                                   std::string_view reported_in,
                                                   std::string_view read_back_in,
                                                   std::string_view source_in) {
  const std::string mode = strx::Lower(strx::TrimSpace(mode_in));
  const std::string reported = SqlTrim(reported_in), read_back = SqlTrim(read_back_in),
                    source = SqlTrim(source_in);
  // In derived mode the reported CRS beats the read-back, and stamping is skipped only when the
  // file already reads back an equal CRS. For example, reported "EPSG:3857" with an empty
  // read-back gives {"EPSG:3857", true}.
  if (mode == "derived") {
    const std::string crs = FirstNonEmpty({reported, read_back});
    if (crs.empty()) return {"", false};
    if (!read_back.empty() && CRSEqual(read_back, crs)) return {read_back, false};
    return {crs, true};
  }
  // In preserved mode the order is read-back, then reported, then source. Stamping happens only
  // when the file carries no CRS but a fallback exists: read-back "", reported "", source
  // "EPSG:4326" gives {"EPSG:4326", true}.
  if (mode == "preserved") {
    const std::string crs = FirstNonEmpty({read_back, reported, source});
    return {crs, read_back.empty() && !crs.empty()};
  }
  // Any other mode keeps what the file reports and never stamps.
  return {read_back, false};
}

// Tries the meta's layer name and then the fixed names, matched ignoring case and only when
// spatial. Failing that it takes the first spatial layer, then the first layer. With no layers it
// returns an empty layer with no name.
gdal::Layer SQLResultLayer(const gdal::Inspection* inspection, const gdal::SQLTransformMeta& meta) {
  if (inspection == nullptr || inspection->layers.empty()) return {};
  std::vector<std::string> names;
  if (!SqlTrim(meta.layer).empty()) names.push_back(SqlTrim(meta.layer));
  for (const char* n : {"sql_result", "quarvel_result", "preview", "result"}) names.push_back(n);
  for (const auto& want : names) {
    for (const auto& l : inspection->layers) {
      if (strcasecmp(l.name.c_str(), want.c_str()) == 0 && SqlLayerHasGeometry(l)) return l;
    }
  }
  for (const auto& l : inspection->layers) {
    if (SqlLayerHasGeometry(l)) return l;
  }
  return inspection->layers.front();
}

// Removes both stems in both formats along with their side files, so a stale output cannot pass
// for this run's result. Unlink failures, such as a missing file, are ignored.
void RemoveSQLResultArtifacts(const std::string& dir) {
  for (const char* stem : {"preview", "result"}) {
    for (const char* ext : {".gpkg", ".parquet"}) {
      const std::string base = dir + "/" + stem + ext;
      ::unlink(base.c_str());
      for (const char* extra : {"-wal", "-shm", "-journal", ".gpkg-wal", ".gpkg-shm"}) {
        ::unlink((base + extra).c_str());
      }
    }
  }
}

Result<SQLApplied> ApplySQLTransform(const gdal::Runtime* runtime, const ctx::Context& ctx,
                                     const Job& job, std::string_view query, bool preview,
                                     int64_t limit, std::string_view layer_name,
                                     const SQLSourceCRS& source_crs) {
  if (runtime == nullptr) return Fail(encerr::RuntimeDown());
  if (!job.inspection) return Fail(Error::New("job_not_ready", kSQLNotReady));
  if (strcasecmp(job.inspection->dataset_type.c_str(), "raster") == 0) {
    return Fail(Error::New("invalid_parameter",
                           "SQL Transform is available for vector and tabular datasets."));
  }
  if (job.source_path.empty()) {
    return Fail(Error::New("job_not_ready", "This job has no source dataset."));
  }
  MIRELO_ASSIGN_OR_RETURN(ResolvedLayer resolved, ResolveSQLLayer(&*job.inspection, layer_name));
  const gdal::Layer& layer = *resolved.layer;
  const bool has_geometry = SqlLayerHasGeometry(layer);
  std::string src_crs;
  // The CRS function runs only for spatial layers. Its "unknown_crs" failure leaves src_crs empty
  // and the run goes on, while any other failure aborts.
  if (has_geometry && source_crs) {
    auto crs = source_crs(layer);
    if (crs) {
      src_crs = *crs;
    } else if (crs.error().code() != "unknown_crs") {
      return Fail(crs.error());
    }
  }
  const std::string sql_dir = job.dir + "/work/sql";
  if (!storage::MkdirAll(sql_dir, 0750)) return Fail(encerr::WrapInternal());
  // Clearing first means the SqlExists check below sees only files that this run wrote.
  RemoveSQLResultArtifacts(sql_dir);
  std::string path = sql_dir + (preview ? "/preview.gpkg" : "/result.gpkg");

  gdal::SQLTransformSpec spec;
  spec.sql = std::string(query);
  spec.preview = preview;
  spec.limit = limit;
  spec.source_format = SqlTrim(job.inspection->driver);
  // Falls back to the input's driver when the inspection names none.
  if (spec.source_format.empty() && job.input) spec.source_format = job.input->gdal_driver;
  spec.layer = resolved.name;
  spec.geom_field = SqlTrim(layer.geom_field);
  // A spatial layer with no named geometry column is sent as "geometry".
  if (spec.geom_field.empty() && has_geometry) spec.geom_field = "geometry";
  spec.source_crs = src_crs;
  for (const auto& f : layer.fields) {
    if (std::string n = SqlTrim(f.name); !n.empty()) spec.field_names.push_back(std::move(n));
  }
  spec.fid_column = SqlTrim(layer.fid_column);

  MIRELO_ASSIGN_OR_RETURN(gdal::SQLTransformMeta meta,
                          runtime->SQLTransform(ctx, job.dir, job.source_path, path, spec));
  // The runtime may write somewhere other than the requested path; SQLResultDest gives the actual
  // file, and that file must exist.
  path = gdal::SQLResultDest(path, &meta);
  if (!SqlExists(path)) {
    return Fail(Error::New("duckdb_failed", "The SQL Transform did not write a result dataset."));
  }
  MIRELO_ASSIGN_OR_RETURN(gdal::Inspection inspection,
                          InspectSQLResult(runtime, ctx, job.dir, path));

  gdal::Layer result = SQLResultLayer(&inspection, meta);
  if (!result.name.empty() && SqlLayerHasGeometry(result)) {
    meta.has_geometry = true;
    const std::string read_back = LayerReadBackCRS(result, inspection);
    auto [crs, stamp] = ReconcileSQLResultCRS(meta.crs_mode, meta.crs, read_back, src_crs);
    const std::string mode = strx::Lower(strx::TrimSpace(meta.crs_mode));
    // Preserved and derived modes record the reconciled CRS. When stamping succeeds, the file is
    // re-inspected and its read-back replaces the recorded CRS only if the two are equal. A failed
    // stamp is not reported, and the reconciled CRS stays.
    if (mode == "preserved" || mode == "derived") {
      meta.crs = crs;
      if (stamp && !crs.empty()) {
        if (auto stamped = StampSQLResultCRS(runtime, ctx, job, path, result.name, crs)) {
          inspection = std::move(*stamped);
          result = SQLResultLayer(&inspection, meta);
          const std::string again = LayerReadBackCRS(result, inspection);
          if (!again.empty() && CRSEqual(again, crs)) meta.crs = again;
        }
      }
    } else if (!read_back.empty()) {
      meta.crs = read_back;
      if (mode.empty()) meta.crs_mode = "preserved";
    } else {
      meta.crs.clear();
      meta.crs_mode = "unknown";
    }
    // Fills only the fields the runtime left blank, using the chosen result layer.
    if (meta.geometry_field.empty()) meta.geometry_field = result.geom_field;
    if (meta.geometry_type.empty()) meta.geometry_type = result.geometry_type;
    if (meta.layer.empty()) meta.layer = result.name;
  } else if (!inspection.layers.empty() && !SqlLayerHasGeometry(result)) {
    meta.has_geometry = false;
    meta.crs.clear();
  }
  return SQLApplied{path, std::move(inspection), std::move(meta), src_crs};
}

Result<SQLPreviewRequest> SQLPreviewRequestFromJSON(const json& j) {
  SQLPreviewRequest r;
  // A null body yields all defaults. Keys present with a null value also keep their defaults,
  // while a wrong type fails with the generic message.
  if (j.is_null()) return r;
  if (!j.is_object()) return Fail(Error::New("invalid_parameter", "The request JSON could not be read."));
  auto text = [&](const char* key, std::string* out) {
    const json* v = jsonx::FindFold(j, key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    *out = v->get<std::string>();
    return true;
  };
  bool ok = text("sql", &r.sql) && text("layer", &r.layer) && text("assign_crs", &r.assign_crs);
  // The limit must be an integer, so a value like 10.5 is rejected rather than truncated.
  if (const json* v = jsonx::FindFold(j, "limit"); ok && v != nullptr && !v->is_null()) {
    if (!v->is_number_integer()) {
      ok = false;
    } else {
      r.limit = v->get<int64_t>();
    }
  }
  if (!ok) return Fail(Error::New("invalid_parameter", "The request JSON could not be read."));
  return r;
}

json ToJSON(const SQLPreview& p) {
  // The sql, has_geometry and truncated fields are always written; empty strings and absent
  // previews are omitted.
  json j = {{"sql", p.sql}, {"has_geometry", p.has_geometry}};
  if (!p.geometry_field.empty()) j["geometry_field"] = p.geometry_field;
  if (!p.geometry_type.empty()) j["geometry_type"] = p.geometry_type;
  if (!p.crs.empty()) j["crs"] = p.crs;
  if (!p.crs_mode.empty()) j["crs_mode"] = p.crs_mode;
  j["truncated"] = p.truncated;
  if (p.data) j["data"] = ToJSON(*p.data);
  if (p.spatial) j["spatial"] = ToJSON(*p.spatial);
  if (!p.duckdb_version.empty()) j["duckdb_version"] = p.duckdb_version;
  if (!p.spatial_version.empty()) j["spatial_version"] = p.spatial_version;
  return j;
}

Result<SQLPreview> Previewer::PreviewSQL(const Call& call, std::string_view job_id,
                                         const SQLPreviewRequest& request) {
  MIRELO_ASSIGN_OR_RETURN(SharedJob shared, store_.GetForRequest(call, job_id));
  // Holding the job's operation mutex for the whole preview serialises it with other holders of
  // that mutex; the snapshot is taken under the lock.
  std::lock_guard op(*shared->op_mu);
  const Job job = JobStore::Snapshot(*shared);
  if (!job.inspection) return Fail(Error::New("job_not_ready", kSQLNotReady));
  MIRELO_ASSIGN_OR_RETURN(std::string query, transform::ValidateUserSQL(request.sql));
  // Zero and negative limits become 100.
  const int64_t limit = request.limit < 1 ? 100 : request.limit;
  // Declares the source CRS from the request's assign_crs for the chosen layer, on the same terms
  // as the map preview below.
  auto source_crs = [&](const gdal::Layer& layer) -> Result<std::string> {
    MIRELO_ASSIGN_OR_RETURN(DeclaredCRS crs, DeclarePreviewCRS(shared.get(), request.assign_crs, layer));
    return crs.effective;
  };
  MIRELO_ASSIGN_OR_RETURN(SQLApplied applied,
                          ApplySQLTransform(gdal_, call.ctx(), job, query, true, limit,
                                            request.layer, source_crs));
  const gdal::SQLTransformMeta& meta = applied.meta;
  SQLPreview out;
  out.sql = query;
  out.has_geometry = meta.has_geometry;
  out.geometry_field = meta.geometry_field;
  out.geometry_type = meta.geometry_type;
  out.crs = meta.crs;
  out.crs_mode = meta.crs_mode;
  out.truncated = meta.truncated;
  out.duckdb_version = meta.duckdb_version;
  out.spatial_version = meta.spatial_version;
  // A result with no layers returns only the metadata.
  if (applied.inspection.layers.empty()) return out;

  const gdal::Layer result = SQLResultLayer(&applied.inspection, meta);
  gdal::TablePreviewOptions opts;
  opts.layer = result.name;
  opts.limit = limit;
  MIRELO_ASSIGN_OR_RETURN(gdal::TablePreview table,
                          gdal_->PreviewTable(call.ctx(), job.dir, applied.path, result, opts));
  table.crs = FirstNonEmpty({table.crs, meta.crs});
  table.truncated = table.truncated || meta.truncated;
  out.data = DataPreviewResult{job.id, std::move(table)};
  if (!meta.has_geometry) return out;

  // The map of the result, read in the CRS the result is known to be in.
  const std::string layer_crs = FirstNonEmpty({result.crs, result.epsg});
  // The display CRS is the layer's own, then the meta's, then the source's. A derived mode with a
  // non-empty CRS overrides all of these.
  std::string display = FirstNonEmpty({layer_crs, meta.crs, applied.source_crs});
  if (strcasecmp(SqlTrim(meta.crs_mode).c_str(), "derived") == 0 && !SqlTrim(meta.crs).empty()) {
    display = meta.crs;
  }
  bool layer_crs_known = !layer_crs.empty();
  // A minimal job pointing at the result file, so the map writer reads the result rather than the
  // source.
  Job view;
  view.id = job.id;
  view.dir = job.dir;
  view.preview_crs = job.preview_crs;
  view.source_path = applied.path;
  view.inspection = applied.inspection;
  // With no CRS known from any side, the declaration is asked again. Its "unknown_crs" ends the
  // preview with the table only, the CRS cleared and the mode "unknown".
  if (display.empty()) {
    auto declared = DeclarePreviewCRS(shared.get(), request.assign_crs, result);
    if (!declared) {
      if (declared.error().code() != "unknown_crs") return Fail(declared.error());
      out.crs.clear();
      out.crs_mode = "unknown";
      return out;
    }
    display = declared->effective;
    // A declared CRS is not in the file, so it must always be assigned.
    layer_crs_known = false;
  }
  // The display CRS is assigned only when the file lacks it or differs. A layer at "EPSG:4326"
  // shown as "epsg:4326" assigns nothing.
  const std::string assign = layer_crs_known && CRSEqual(layer_crs, display) ? "" : display;
  transform::Schema schema = SchemaFromLayer(result);
  schema.crs = display;
  MIRELO_ASSIGN_OR_RETURN(SpatialPreviewView written,
                          WriteSpatialPreviewGeoJSON(call, view, result.name, {}, schema,
                                                     meta.row_count, "sql-result", assign));
  SpatialPreviewResult spatial;
  spatial.job_id = job.id;
  spatial.layer = result.name;
  spatial.source_crs = display;
  spatial.compare = false;
  spatial.result = std::move(written);
  out.spatial = std::move(spatial);
  if (!display.empty()) out.crs = display;
  return out;
}

}  // namespace mirelo::jobs
