// Clip areas moved between the map's WGS 84 and a job's own CRS.
#include <strings.h>

#include <cctype>
#include <cmath>

#include "gdal/runtime.h"
#include "jobs/previews.h"
#include "jobs/previewer.h"
#include "transform/geometry_ops.h"
#include "strx/ascii.h"

namespace mirelo::jobs {
namespace {

using encerr::Error;
using json = nlohmann::json;

Status ReadText(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // A missing or null key leaves out untouched and succeeds; only a present value that is not a
  // string fails, and the error names the key.
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) {
    return Fail(Error::New("invalid_parameter", std::string(key) + " must be a string."));
  }
  out = it->get<std::string>();
  return Ok();
}

}  // namespace

Result<TransformGeometryRequest> TransformGeometryRequestFromJSON(const json& j) {
  if (!j.is_object()) return Fail(Error::New("invalid_parameter", "The request must be a JSON object."));
  TransformGeometryRequest r;
  // Any non-null JSON value is kept as its dumped text; ClipInputGeoJSON checks it later.
  if (auto g = j.find("geometry"); g != j.end() && !g->is_null()) r.geometry = g->dump();
  MIRELO_RETURN_IF_ERROR(ReadText(j, "wkt", r.wkt));
  MIRELO_RETURN_IF_ERROR(ReadText(j, "from_crs", r.from_crs));
  MIRELO_RETURN_IF_ERROR(ReadText(j, "direction", r.direction));
  MIRELO_RETURN_IF_ERROR(ReadText(j, "assign_crs", r.assign_crs));
  MIRELO_RETURN_IF_ERROR(ReadText(j, "kind", r.kind));
  // Any count of numbers is accepted here; only ClipGeometryKind and ClipInputGeoJSON look for
  // exactly four.
  if (auto b = j.find("bbox"); b != j.end() && !b->is_null()) {
    if (!b->is_array()) return Fail(Error::New("invalid_parameter", "bbox must be a list of numbers."));
    for (const auto& v : *b) {
      if (!v.is_number()) return Fail(Error::New("invalid_parameter", "bbox must be a list of numbers."));
      r.bbox.push_back(v.get<double>());
    }
  }
  if (auto l = j.find("layers"); l != j.end() && !l->is_null()) {
    if (!l->is_array()) return Fail(Error::New("invalid_parameter", "layers must be a list of names."));
    for (const auto& v : *l) {
      if (!v.is_string()) return Fail(Error::New("invalid_parameter", "layers must be a list of names."));
      r.layers.push_back(v.get<std::string>());
    }
  }
  return r;
}

json ToJSON(const TransformGeometryResult& r) {
  json j = {{"source_crs", r.source_crs}, {"display_crs", r.display_crs}, {"kind", r.kind}};
  // Bounds are written only when set, and an empty wkt is left out.
  if (r.min_x) j["min_x"] = *r.min_x;
  if (r.min_y) j["min_y"] = *r.min_y;
  if (r.max_x) j["max_x"] = *r.max_x;
  if (r.max_y) j["max_y"] = *r.max_y;
  if (!r.wkt.empty()) j["wkt"] = r.wkt;
  if (!r.display_geojson.empty()) {
    // The stored text is embedded as parsed JSON; text that does not parse is dropped without an
    // error.
    json g = json::parse(r.display_geojson, nullptr, false);
    if (!g.is_discarded()) j["display_geojson"] = g;
  }
  return j;
}

std::string ClipGeometryKind(const TransformGeometryRequest& req) {
  // Kind names are trimmed and matched case-insensitively. With no known kind, WKT selects
  // "polygon" unless the bbox has four numbers: an empty kind with WKT and a 4-number bbox gives
  // "bbox", and with WKT and no bbox gives "polygon".
  std::string kind = strx::Lower(strx::TrimSpace(req.kind));
  if (kind == "bbox" || kind == "extent" || kind == "rectangle") return "bbox";
  if (kind == "polygon" || kind == "geometry") return "polygon";
  if (!strx::TrimSpace(req.wkt).empty() && req.bbox.size() != 4) return "polygon";
  return "bbox";
}

Result<std::string> ClipInputGeoJSON(const TransformGeometryRequest& req) {
  // The order is geometry JSON first, then WKT, then a four-number bbox. Geometry text that is
  // unparsable or the literal null falls through to the next source; otherwise it is passed on as
  // given.
  if (std::string_view g = strx::TrimSpace(req.geometry); !g.empty() && g != "null") {
    json parsed = json::parse(g, nullptr, false);
    if (!parsed.is_discarded() && !parsed.is_null()) return std::string(g);
  }
  if (std::string_view wkt = strx::TrimSpace(req.wkt); !wkt.empty()) {
    // The WKT is normalized by ParseClipGeometry before GDAL turns it into a FeatureCollection; a
    // conversion failure is reported as a shape error.
    MIRELO_ASSIGN_OR_RETURN(std::string normalized, transform::ParseClipGeometry(wkt));
    auto fc = gdal::WKTToFeatureCollection(normalized);
    if (!fc) return Fail(Error::New("invalid_parameter", "Clip WKT must be POLYGON or MULTIPOLYGON."));
    return *fc;
  }
  if (req.bbox.size() == 4) return gdal::ExtentFeatureCollection(req.bbox);
  return Fail(Error::New("invalid_parameter", "Clip geometry is required."));
}

std::string MustFeatureCollection(const std::string& geojson) {
  json j = json::parse(geojson, nullptr, false);
  // Unparsable text, non-objects, or objects whose "type" is missing or not a string are returned
  // unchanged.
  if (j.is_discarded() || !j.is_object()) return geojson;
  auto t = j.find("type");
  if (t == j.end() || !t->is_string()) return geojson;
  std::string type = strx::Lower(strx::TrimSpace(t->get<std::string>()));
  try {
    // Type names are matched case-insensitively. A Feature, a Polygon or a MultiPolygon becomes a
    // one-feature FeatureCollection; any other type, FeatureCollection included, is returned as
    // given.
    if (type == "feature") {
      return json{{"type", "FeatureCollection"}, {"features", json::array({j})}}.dump();
    }
    if (type == "polygon" || type == "multipolygon") {
      json feature = {{"type", "Feature"}, {"properties", json::object()}, {"geometry", j}};
      return json{{"type", "FeatureCollection"}, {"features", json::array({feature})}}.dump();
    }
  } catch (const std::exception&) {
  }
  return geojson;
}

Result<TransformGeometryResult> Previewer::TransformGeometry(const Call& call, std::string_view job_id,
                                                           const TransformGeometryRequest& req) {
  MIRELO_ASSIGN_OR_RETURN(SharedJob shared, store_.GetForRequest(call, job_id));
  // The job's operation mutex is held for the whole call, so this is serialized against other
  // operations on the same job that take it; the snapshot is a copy read under the lock.
  std::lock_guard op(*shared->op_mu);
  Job job = JobStore::Snapshot(*shared);
  if (!job.inspection) {
    return Fail(Error::New("job_not_ready", "Inspect the dataset before requesting a preview."));
  }
  if (gdal_ == nullptr) return Fail(encerr::RuntimeDown());

  std::string source_crs;
  // For rasters the source CRS comes from RasterSourceCRS and any assigned CRS. For vectors the
  // code resolves a layer, requires geometry and uses the effective declared CRS.
  if (strcasecmp(job.inspection->dataset_type.c_str(), "raster") == 0) {
    MIRELO_ASSIGN_OR_RETURN(source_crs, RasterSourceCRS(&job, req.assign_crs));
  } else {
    MIRELO_ASSIGN_OR_RETURN(ResolvedLayer layer, ResolveSpatialPreviewLayer(&*job.inspection, req.layers));
    if (!SchemaFromLayer(*layer.layer).GeometryPresent()) {
      return Fail(Error::New("invalid_parameter", "This dataset has no spatial geometry to clip."));
    }
    MIRELO_ASSIGN_OR_RETURN(DeclaredCRS crs, DeclarePreviewCRS(shared.get(), req.assign_crs, *layer.layer));
    source_crs = crs.effective;
  }

  std::string direction = strx::Lower(strx::TrimSpace(req.direction));
  // An empty direction means to_source; after lowercasing, only the two named values are accepted.
  if (direction.empty()) direction = "to_source";
  if (direction != "to_source" && direction != "to_display") {
    return Fail(Error::New("invalid_parameter",
                           "Geometry conversion direction must be to_source or to_display."));
  }
  const std::string kind = ClipGeometryKind(req);
  MIRELO_ASSIGN_OR_RETURN(std::string input, ClipInputGeoJSON(req));
  const bool to_source = direction == "to_source";
  std::string from(strx::TrimSpace(req.from_crs));
  // from_crs overrides the starting CRS. By default to_source starts in kDisplayCRS and to_display
  // in the source CRS; the target is always the other end.
  if (from.empty()) from = to_source ? std::string(kDisplayCRS) : source_crs;
  const std::string to = to_source ? source_crs : std::string(kDisplayCRS);

  MIRELO_ASSIGN_OR_RETURN(std::string moved, gdal_->ReprojectGeoJSON(call.ctx(), job.dir, input, from, to));
  // Only the first geometry of the reprojected collection is parsed and given an envelope.
  auto geometry = gdal::FirstGeometryJSON(moved);
  if (!geometry) {
    return Fail(Error::New("reprojection_failed", "The clipping geometry could not be reprojected."));
  }
  MIRELO_ASSIGN_OR_RETURN(std::string wkt, transform::ParseClipGeometry(*geometry));
  auto env = transform::ClipEnvelope(wkt);
  if (!env) return Fail(Error::New("invalid_parameter", "Clip bounding box is invalid."));

  TransformGeometryResult out;
  out.source_crs = source_crs;
  out.kind = kind;
  out.min_x = env->min_x;
  out.min_y = env->min_y;
  out.max_x = env->max_x;
  out.max_y = env->max_y;
  if (kind == "polygon") out.wkt = wkt;
  // Display GeoJSON: to_display returns the reprojected text. to_source from the display CRS
  // reuses the input, wrapped as a FeatureCollection. Otherwise the result is reprojected back,
  // and if that fails display_geojson stays empty instead of failing the call.
  if (!to_source) {
    out.display_geojson = moved;
  } else if (strcasecmp(from.c_str(), kDisplayCRS) == 0) {
    out.display_geojson = MustFeatureCollection(input);
  } else if (auto back = gdal_->ReprojectGeoJSON(call.ctx(), job.dir, moved, source_crs, kDisplayCRS)) {
    out.display_geojson = *back;
  }
  return out;
}

}  // namespace mirelo::jobs
