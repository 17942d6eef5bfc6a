// What inspection found in a dataset (vector layers or raster facts) and
// what validation added, with the readers of ogrinfo and gdalinfo JSON.
#ifndef MIRELO_GDAL_INSPECTION_H_
#define MIRELO_GDAL_INSPECTION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "encerr/result.h"

namespace mirelo::gdal {

struct Field {
  std::string name;
  std::string type;
  int64_t width = 0;
  std::optional<bool> nullable;
};

struct Layer {
  std::string name;
  int64_t feature_count = 0;
  bool has_geometry = false;
  std::string geometry_type;
  std::string crs;
  std::string epsg;
  std::vector<double> extent;
  std::vector<Field> fields;
  std::string geom_field;  // not serialised
  std::string fid_column;  // not serialised
};

struct Band {
  int64_t index = 0;
  std::string data_type;
  std::optional<double> nodata;
  std::string color;
  std::string description;
  std::optional<double> scale;
  std::optional<double> offset;
  std::vector<int64_t> block_size;
  int64_t overview_count = 0;
};

// One validation finding; its details are a few named texts and numbers
// (none when both lists are empty).
struct Issue {
  std::string code;
  std::string message;
  std::vector<std::pair<std::string, std::string>> string_details;
  std::vector<std::pair<std::string, int64_t>> int_details;
};

struct Inspection {
  std::string dataset_type;  // "vector" or "raster"
  std::string format;
  std::string driver;
  std::string filename;
  int64_t size = 0;
  std::vector<Layer> layers;
  int64_t width = 0;
  int64_t height = 0;
  int64_t band_count = 0;
  std::vector<Band> bands;
  std::string crs;
  std::string epsg;
  std::vector<double> extent;
  std::vector<double> wgs84_extent;
  std::vector<double> pixel_size;
  std::vector<double> geotransform;
  std::optional<bool> tiled;
  std::vector<int64_t> block_size;
  std::string compression;
  std::string layout;
  bool cog = false;
  int64_t overview_count = 0;
  std::vector<Issue> warnings;
  std::vector<Issue> errors;
};

nlohmann::json ToJSON(const Field& f);
nlohmann::json ToJSON(const Layer& l);
nlohmann::json ToJSON(const Band& b);
nlohmann::json ToJSON(const Issue& i);
nlohmann::json ToJSON(const Inspection& in);
// The stored forms read back (ToJSON's output, keys matched ignoring
// case); a value of the wrong type is an error, which IssueFromJSON throws
// as nlohmann's type_error.
Issue IssueFromJSON(const nlohmann::json& value);
Result<Inspection> InspectionFromJSON(const nlohmann::json& value);
// The Issue as a coded error (its code, message and details).
encerr::Error IssueError(const Issue& issue);

struct OgrinfoReport {
  std::string driver_short_name;
  std::vector<Layer> layers;
};
// Decodes an `ogrinfo -json -al -so` report into layers.
Result<OgrinfoReport> ParseOgrinfoJSON(std::string_view text);

// The EPSG code of a coordinate-system object of ogrinfo / gdalinfo JSON:
// its PROJJSON id, its own id, then its WKT; empty when none.
std::string CRSFromCoordinateSystem(const nlohmann::json& cs);
std::string EPSGFromID(const nlohmann::json& id);
std::string NormalizeGeomType(std::string_view type);

bool IsSpatialGeometryType(std::string_view type);
bool LayerHasGeometry(const Layer& layer);
bool DriverRequiresGeometry(std::string_view driver_id);
bool IsBinaryFieldType(std::string_view type);

// Fills the raster fields of an inspection from `gdalinfo -json` output.
// Fails when the text is not a JSON object.
Status ApplyGdalinfoJSON(std::string_view text, Inspection* in);

}  // namespace mirelo::gdal

#endif  // MIRELO_GDAL_INSPECTION_H_
