// Previews of an inspected job: the attribute table, the quick map, the
// before/after map, the previews of the stored transform, raster
// operations and clip-area conversion. The answers and the shared layer
// and CRS rules live here; the operations are members of Previewer.
#ifndef MIRELO_JOBS_PREVIEWS_H_
#define MIRELO_JOBS_PREVIEWS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "encerr/error.h"
#include "encerr/result.h"
#include "gdal/inspection.h"
#include "gdal/preview.h"
#include "jobs/job.h"
#include "jobs/transform_plan.h"
#include "jobs/workspace_transform.h"
#include "transform/operation.h"
#include "transform/preview.h"

namespace mirelo::ctx {
class Context;
}
namespace mirelo::gdal {
class Runtime;
}

namespace mirelo::jobs {

inline constexpr char kDisplayCRS[] = "EPSG:4326";
inline constexpr int64_t kQuickPreviewLimit = 500;
inline constexpr int64_t kSpatialViewLimit = 2000;

struct DataPreviewRequest {
  std::string layer;
  int64_t limit = 0;  // <= 0: 100
};

// The table preview of one layer.
struct DataPreviewResult {
  std::string job_id;
  gdal::TablePreview table;
};
nlohmann::json ToJSON(const DataPreviewResult& p);

// The quick map preview.
struct MapPreview {
  std::string job_id;
  std::string kind;
  std::string layer;
  std::string crs = kDisplayCRS;
  bool sampled = false;
  int64_t feature_limit = 0;
  int64_t feature_count = 0;
  std::string geojson;  // raw JSON
  std::vector<double> extent;
  std::string warning;
};
nlohmann::json ToJSON(const MapPreview& p);

struct SpatialPreviewRequest {
  std::vector<std::string> layers;
  KeepColumns keep_columns;
  std::vector<transform::Operation> operations;
  std::string assign_crs;
};

// Reads the before/after request as a client sends it.
Result<SpatialPreviewRequest> SpatialPreviewRequestFromJSON(const nlohmann::json& j);

struct SpatialPreviewView {
  std::string geojson;  // raw JSON
  int64_t feature_count = 0;
  int64_t preview_feature_count = 0;
  bool truncated = false;
};

struct SpatialPreviewResult {
  std::string job_id;
  std::string layer;
  std::string source_crs;
  std::string display_crs = kDisplayCRS;
  bool compare = false;
  std::optional<SpatialPreviewView> original;
  std::optional<SpatialPreviewView> result;
};
nlohmann::json ToJSON(const SpatialPreviewResult& p);

// The before/after preview of basic operations on sample rows.
struct TransformPreview {
  transform::PreviewResult result;
};
nlohmann::json ToJSON(const TransformPreview& p);

struct RasterTransformPreviewResult {
  std::string job_id;
  std::vector<transform::Operation> operations;  // empty: none applied
  std::optional<gdal::Inspection> inspection;
  bool unchanged = false;
};
nlohmann::json ToJSON(const RasterTransformPreviewResult& p);

// A rendered raster image.
struct RasterImage {
  int status = 200;
  std::string content_type;
  std::string body;
};

struct TransformGeometryRequest {
  std::string geometry;  // raw JSON; empty or "null" for none
  std::string wkt;
  std::vector<double> bbox;
  std::string from_crs;
  std::string direction;
  std::string assign_crs;
  std::vector<std::string> layers;
  std::string kind;
};
Result<TransformGeometryRequest> TransformGeometryRequestFromJSON(const nlohmann::json& j);

struct TransformGeometryResult {
  std::string source_crs;
  std::string display_crs = kDisplayCRS;
  std::string kind;
  std::optional<double> min_x, min_y, max_x, max_y;
  std::string wkt;
  std::string display_geojson;  // raw JSON; empty for none
};
nlohmann::json ToJSON(const TransformGeometryResult& r);

// The layer a preview means: blank is the first, otherwise an exact match
// that is also a safe layer name.
Result<std::string> ResolvePreviewLayer(const gdal::Inspection* inspection,
                                        std::string_view requested);
// The same with the inspection's record of that layer.
Result<ResolvedLayer> ResolveDataPreviewLayer(const gdal::Inspection* inspection,
                                              std::string_view requested);
// The same rule on the first of several names.
Result<ResolvedLayer> ResolveSpatialPreviewLayer(const gdal::Inspection* inspection,
                                                 const std::vector<std::string>& requested);
// The layer's own CRS, else the dataset's.
std::string LayerFileCRS(const Job& job, const gdal::Layer& layer);
encerr::Error UnknownCRSErr(const gdal::Layer& layer);

// work/preview/<label>-<safe layer name>.geojson
std::string SpatialPreviewDest(const std::string& preview_dir, std::string_view label,
                               std::string_view layer);
encerr::Error RemapSpatialPreviewErr(const encerr::Error& err, bool had_operations);
encerr::Error RemapTransformPreviewErr(const encerr::Error& err);
// ASCII letters, digits, "_" and "-" kept, anything else one "-".
std::string SanitizePreviewName(std::string_view name);
gdal::Layer LayerFromSchema(const transform::Schema& schema, const gdal::Layer& base);
Result<DataPreviewResult> ReadTransformedTablePreview(const std::string& job_id,
                                                      const std::string& path,
                                                      const std::string& layer, int64_t limit,
                                                      const gdal::Layer& description,
                                                      const transform::Schema& schema);

// The raster conversion's target CRS beside a reproject step.
Result<std::string> ReconcileRasterConvertCRS(const std::vector<transform::Operation>& ops,
                                              std::string_view target_crs);
// Raster operations applied to the job's source, written to its view
// files; SQL and column selections of the job's request are refused.
Result<gdal::RasterTransformResult> ApplyRasterOps(
    const gdal::Runtime* runtime, const ctx::Context& ctx, const Job& job,
    const std::vector<transform::Operation>& operations);
// The current raster-operation view, else the job's source.
std::string RasterPreviewSource(const Job& job);
// The CRS a raster job is in: its own, else the requested, else declared.
Result<std::string> RasterSourceCRS(const Job* job, std::string_view requested);

std::string ClipGeometryKind(const TransformGeometryRequest& req);
Result<std::string> ClipInputGeoJSON(const TransformGeometryRequest& req);
std::string MustFeatureCollection(const std::string& geojson);

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_PREVIEWS_H_
