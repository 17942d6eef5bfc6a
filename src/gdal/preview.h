// Table and map previews, extents as GeoJSON, the raster transform chain
// and clip-geometry handling.
#ifndef MIRELO_GDAL_PREVIEW_H_
#define MIRELO_GDAL_PREVIEW_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "encerr/result.h"
#include "gdal/inspection.h"
#include "transform/operation.h"

namespace mirelo::ctx {
class Context;
}

namespace mirelo::gdal {

class Tools;

inline constexpr int64_t kPreviewMaxBytes = 12582912;

struct TablePreviewOptions {
  std::string layer;  // blank: the layer record's name
  int64_t limit = 0;  // <= 0: 100; > 500: 500
};

struct TablePreviewField {
  std::string name;
  std::string type;
  bool geometry = false;
  bool truncated = false;
};

struct TablePreview {
  std::string layer;
  std::vector<TablePreviewField> fields;
  bool has_geometry = false;
  std::string geometry_type;
  std::string geometry_field;
  std::string crs;
  int64_t row_count = 0;
  int64_t preview_row_count = 0;
  int64_t limit = 0;
  bool truncated = false;
  bool fields_truncated = false;
  nlohmann::json rows;  // array of objects, or null
};
nlohmann::json ToJSON(const TablePreview& p);

struct VectorPreviewOptions {
  std::string layer;       // blank: the tool's default layer
  int64_t limit = 0;       // outside 1..500: 500
  std::string source_crs;  // blank: the dataset's own
};

// The first rows of one layer of a dataset (host path) as a table for the
// console, written through work/preview of the job directory.
Result<TablePreview> PreviewTable(const Tools& tools, const ctx::Context& ctx,
                                  const std::string& job_dir,
                                  const std::string& path, const Layer& layer,
                                  const TablePreviewOptions& options);
// One layer as GeoJSON in EPSG:4326 for the map.
Result<std::string> PreviewVector(const Tools& tools, const ctx::Context& ctx,
                                  const std::string& job_dir,
                                  const std::string& path,
                                  const VectorPreviewOptions& options);

// A cell made safe for display, by the column's type.
nlohmann::json SanitizePreviewValue(const nlohmann::json& value, std::string_view type);
bool IsLikelyWKBHex(std::string_view text);
std::string BinaryPreviewLabel(const nlohmann::json& value);
// The SELECT of the table preview, or empty when no column is usable.
std::string PreviewSelectSQL(const Layer& layer, std::string_view layer_name,
                             const std::vector<TablePreviewField>& fields);

// One-polygon FeatureCollection of an extent; the empty collection for a
// bad extent.
std::string ExtentFeatureCollection(const std::vector<double>& extent);
std::string PolygonFeatureCollection(double min_x, double min_y, double max_x, double max_y);
// Bounding box of every position in a JSON document.
std::optional<std::vector<double>> GeoJSONBounds(std::string_view json_text);
int64_t CountGeoJSONFeatures(std::string_view json_text);
// The first feature's geometry exactly as written, or nullopt.
std::optional<std::string> FirstGeometryJSON(std::string_view json_text);

// Plain decimal, shortest round trip, never an exponent.
std::string FormatFloat(double v);

struct RasterTransformResult {
  std::string path;
  std::shared_ptr<Inspection> inspection;
  std::vector<transform::Operation> operations;
  bool unchanged = false;
};
// Clip, reproject and resample a raster into the job's step files.
// inspection may be null.
Result<RasterTransformResult> ApplyRasterTransform(
    const Tools& tools, const ctx::Context& ctx, const std::string& job_dir,
    const std::string& source, const Inspection* inspection,
    const std::vector<transform::Operation>& ops);
// The newest step file of the raster chain, or empty.
std::string RasterTransformViewPath(const std::string& job_dir);

// A clip polygon (GeoJSON) moved between two EPSG codes, canonical form.
Result<std::string> ReprojectGeoJSON(const Tools& tools,
                                     const ctx::Context& ctx,
                                     const std::string& job_dir,
                                     std::string_view geojson,
                                     std::string_view source_crs,
                                     std::string_view target_crs);
// A POLYGON / MULTIPOLYGON WKT text as the canonical clip document.
Result<std::string> WKTToFeatureCollection(std::string_view wkt);
// Any GeoJSON holding one polygon as the canonical clip document.
Result<std::string> NormalizeFeatureCollection(std::string_view geojson);
// The WKT value of ogr2ogr's CSV output, or empty.
std::string ExtractCSVWKT(std::string_view csv);

}  // namespace mirelo::gdal

#endif  // MIRELO_GDAL_PREVIEW_H_
