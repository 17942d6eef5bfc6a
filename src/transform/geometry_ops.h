// Clip, simplify and buffer: parameter checks, the unit rule with the CRS
// classes, clip geometry forms (WKT, GeoJSON, bounding box), geometry type
// names and the SQL fragments these steps add to the plan SELECT.
#ifndef MIRELO_TRANSFORM_GEOMETRY_OPS_H_
#define MIRELO_TRANSFORM_GEOMETRY_OPS_H_

#include <optional>
#include <string>
#include <string_view>

#include "encerr/result.h"
#include "transform/operation.h"

namespace mirelo::transform {

// "meters", "source" or the trimmed lower-cased text.
std::string NormalizeUnits(std::string_view units);
// A positive code from "EPSG:<n>", else 0.
int64_t EpsgCode(std::string_view crs);
bool CRSIsGeographic(std::string_view crs);
bool CRSIsMetric(std::string_view crs);
// "degrees", "metres", "source CRS units", or empty for a blank CRS.
std::string CRSUnitLabel(std::string_view crs);
Status ValidateLinearUnits(std::string_view units, const Schema& layer);

Status RequireGeometry(std::string_view name, const Schema& layer);
Status ValidateClip(const Operation& op, const Schema& layer);
Status ValidateSimplify(const Operation& op, const Schema& layer);
Status ValidateBuffer(const Operation& op, const Schema& layer);

// Point, LineString, Polygon, MultiPoint, MultiLineString, MultiPolygon or
// Unknown.
std::string CanonicalGeomType(std::string_view type);
// The conversion tool's keyword (POINT, ...), empty for Unknown.
std::string OGRGeometryType(std::string_view type);
bool BufferAllowsNegative(std::string_view type);
std::string BufferResultGeometryType(std::string_view type);

// The clip polygon as WKT, from WKT or GeoJSON text.
Result<std::string> ParseClipGeometry(std::string_view text);
bool LooksLikeSQLInjection(std::string_view text);
std::string BBoxPolygonWKT(double min_x, double min_y, double max_x, double max_y);

struct Envelope {
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};
// Bounds of the numbers of a WKT text; nullopt when they span no area.
std::optional<Envelope> ClipEnvelope(std::string_view wkt);

// Shortest plain decimal text, never an exponent.
std::string FmtFloat(double v);

// SQL fragments of the plan SELECT.
Result<std::string> ClipSQLGeometry(const Operation& op);
struct ClipSQL {
  std::string geometry;
  std::string condition;
};
ClipSQL WrapClipGeom(std::string_view g, std::string_view clip);
std::string WrapSimplifyGeom(std::string_view g, bool preserve, double tolerance);
std::string WrapBufferGeom(std::string_view g, std::optional<int64_t> quadrants,
                           double distance);
bool SimplifyPreserve(const Operation& op);
std::string GeometrySelectItem(std::string_view g, const Schema& layer);

}  // namespace mirelo::transform

#endif  // MIRELO_TRANSFORM_GEOMETRY_OPS_H_
