/*
 * Validates the clip, simplify and buffer geometry steps and builds the SQL for them. The Validate
 * functions first require a geometry layer, then check the numeric parameters, then check units
 * through ValidateLinearUnits. That check classifies the layer CRS with EpsgCode, CRSIsGeographic
 * and CRSIsMetric. Clip input, whether WKT or GeoJSON, is screened by LooksLikeSQLInjection and
 * reduced to polygon WKT. ClipSQLGeometry embeds that WKT as a quoted literal in ST_GeomFromText,
 * and the Wrap functions build ST_ calls around a geometry expression. CanonicalGeomType drives
 * which buffers may be negative and the buffer's result type, and FmtFloat writes every number in
 * fixed notation.
 */
#include "transform/geometry_ops.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "encerr/quote.h"
#include "jsonx/marshal.h"
#include "strx/ascii.h"
#include "strx/utf8.h"
#include "transform/sql_text.h"
#include "transform/unicode_text.h"

namespace mirelo::transform {

using nlohmann::json;

namespace {

// Builds a JSON object from key/value pairs; a repeated key keeps its last value.
json Details(std::initializer_list<std::pair<const char*, json>> items) {
  json d = json::object();
  for (const auto& [k, v] : items) d[k] = v;
  return d;
}

// Every clip error carries operation: clip in its details.
encerr::Error ClipError(std::string message) {
  return InvalidTransform(std::move(message), Details({{"operation", "clip"}}));
}

// This dereferences without checking. ValidateClip tests all four bounds for presence before
// calling it.
bool Finite(const std::optional<double>& v) { return std::isfinite(*v); }

}  // namespace

// Empty text and the CRS/source aliases give "source", and metre spellings give "meters". Anything
// else comes back trimmed and lower-cased, and ValidateLinearUnits then refuses it.
std::string NormalizeUnits(std::string_view units) {
  const std::string u = ToLower(strx::TrimUnicodeSpace(units));
  if (u.empty() || u == "crs" || u == "source" || u == "dataset" ||
      u == "source_crs") {
    return "source";
  }
  if (u == "m" || u == "meter" || u == "metre" || u == "meters" || u == "metres") {
    return "meters";
  }
  return u;
}

// Accepts any case and spaces after the colon, and drops one leading +. So " epsg: +4326" gives
// 4326. Empty digits, trailing characters, zero and negative codes all give 0.
int64_t EpsgCode(std::string_view crs) {
  const std::string t = ToUpper(strx::TrimUnicodeSpace(crs));
  if (!t.starts_with("EPSG:")) return 0;
  std::string_view rest = strx::TrimUnicodeSpace(std::string_view(t).substr(5));
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  int64_t code = 0;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  if (r.ec != std::errc() || r.ptr != rest.data() + rest.size() || rest.empty()) {
    return 0;
  }
  return code > 0 ? code : 0;
}

bool CRSIsGeographic(std::string_view crs) {
  const std::string t = ToUpper(strx::TrimUnicodeSpace(crs));
  // Any name containing CRS84, or exactly WGS84 or WGS 84, counts as geographic without needing an
  // EPSG code.
  if (t.find("CRS84") != std::string::npos || t == "WGS84" || t == "WGS 84") {
    return true;
  }
  const int64_t code = EpsgCode(crs);
  // Besides the listed codes, every code from 4000 through 4199 also counts as geographic.
  for (int64_t c : {4019, 4047, 4120, 4121, 4151, 4171, 4190, 4230, 4240, 4258,
                    4267, 4269, 4283, 4326, 4807, 4979}) {
    if (code == c) return true;
  }
  return code >= 4000 && code <= 4199;
}

bool CRSIsMetric(std::string_view crs) {
  const int64_t c = EpsgCode(crs);
  // Without an EPSG code, or with a geographic one, the CRS is never metric. So WGS84 gives false
  // here.
  if (c == 0 || CRSIsGeographic(crs)) return false;
  for (int64_t k : {2154, 2163, 3035, 3044, 3045, 3785, 3857, 27700, 31287,
                    32663, 900913}) {
    if (c == k) return true;
  }
  // Beyond the listed codes, three numeric ranges also count as metric.
  return (c >= 25828 && c <= 25838) || (c >= 32601 && c <= 32660) ||
         (c >= 32701 && c <= 32760);
}

// A blank CRS gives an empty label. Otherwise the geographic test runs before the metric one.
std::string CRSUnitLabel(std::string_view crs) {
  if (strx::TrimUnicodeSpace(crs).empty()) return "";
  if (CRSIsGeographic(crs)) return "degrees";
  if (CRSIsMetric(crs)) return "metres";
  return "source CRS units";
}

// Source units always pass. Metres need a CRS that is set, not geographic, and metric. For
// example, EPSG:3857 passes but EPSG:4326 is refused with a hint to reproject. Any other unit name
// is refused.
Status ValidateLinearUnits(std::string_view units, const Schema& layer) {
  const std::string u = NormalizeUnits(units);
  if (u == "source") return Ok();
  if (u == "meters") {
    const std::string crs(strx::TrimUnicodeSpace(layer.crs));
    if (crs.empty()) {
      return Fail(InvalidTransform(
          "Metres cannot be used because the source CRS is unknown. Use source "
          "CRS units, or set a CRS in Convert first.",
          Details({{"units", u}})));
    }
    if (CRSIsGeographic(layer.crs)) {
      return Fail(InvalidTransform(
          "Metres cannot be used with geographic CRS " + crs +
              ". Distances would be treated as degrees. Use source CRS units "
              "(degrees) or reproject in Convert first.",
          Details({{"crs", layer.crs}, {"units", u}})));
    }
    if (CRSIsMetric(layer.crs)) return Ok();
    return Fail(InvalidTransform(
        "Metres cannot be assumed for CRS " + crs + ". Use source CRS units.",
        Details({{"crs", layer.crs}, {"units", u}})));
  }
  return Fail(InvalidTransform(
      "Unsupported units " + encerr::Quote(u) + ". Use source CRS units.",
      Details({{"units", u}})));
}

Status RequireGeometry(std::string_view name, const Schema& layer) {
  if (layer.GeometryPresent()) return Ok();
  return Fail(InvalidTransform(std::string(name) + " requires a geometry layer.",
                               Details({{"operation", std::string(name)}})));
}

Status ValidateClip(const Operation& op, const Schema& layer) {
  MIRELO_RETURN_IF_ERROR(RequireGeometry("clip", layer));
  // An empty mode means bbox.
  std::string mode = NormalizeOpMode(op.mode);
  if (mode.empty()) mode = "bbox";
  if (mode == "bbox") {
    if (!op.min_x || !op.min_y || !op.max_x || !op.max_y) {
      return Fail(ClipError(
          "Clip bounding box requires min_x, min_y, max_x, and max_y."));
    }
    if (!Finite(op.min_x) || !Finite(op.min_y) || !Finite(op.max_x) ||
        !Finite(op.max_y)) {
      return Fail(ClipError("Clip bounding box values must be finite numbers."));
    }
    // The negated < also refuses equal bounds, so min_x = max_x = 1 is invalid.
    if (!(*op.min_x < *op.max_x) || !(*op.min_y < *op.max_y)) {
      return Fail(ClipError(
          "Clip bounding box is invalid. Min X must be less than Max X, and "
          "Min Y must be less than Max Y."));
    }
    return Ok();
  }
  if (mode == "geometry") {
    // Only whether the geometry parses matters here. The normalised WKT is rebuilt later by
    // ClipSQLGeometry.
    MIRELO_RETURN_IF_ERROR(ParseClipGeometry(op.geometry));
    return Ok();
  }
  return Fail(InvalidTransform("Clip using must be bounding box or geometry.",
                               Details({{"mode", op.mode}})));
}

Status ValidateSimplify(const Operation& op, const Schema& layer) {
  MIRELO_RETURN_IF_ERROR(RequireGeometry("simplify", layer));
  const json d = Details({{"operation", "simplify"}});
  if (!op.tolerance) return Fail(InvalidTransform("Simplify requires a tolerance.", d));
  // !(x > 0) refuses zero and negatives. isfinite already catches NaN and the infinities.
  if (!std::isfinite(*op.tolerance) || !(*op.tolerance > 0)) {
    return Fail(InvalidTransform(
        "Simplify tolerance must be a number greater than 0.", d));
  }
  return ValidateLinearUnits(op.units, layer);
}

Status ValidateBuffer(const Operation& op, const Schema& layer) {
  MIRELO_RETURN_IF_ERROR(RequireGeometry("buffer", layer));
  const json d = Details({{"operation", "buffer"}});
  if (!op.distance) return Fail(InvalidTransform("Buffer requires a distance.", d));
  if (!std::isfinite(*op.distance) || *op.distance == 0) {
    return Fail(InvalidTransform("Buffer distance must be a non-zero number.", d));
  }
  // For example, a distance of -5 on a LineString layer is refused. Polygon, MultiPolygon and
  // unknown types may shrink.
  if (*op.distance < 0 && !BufferAllowsNegative(layer.geometry_type)) {
    return Fail(InvalidTransform(
        "A negative buffer is only supported for polygon geometry.",
        Details({{"operation", "buffer"}, {"geometry_type", layer.geometry_type}})));
  }
  // quadrant_segments is optional, and when set it must lie in 1..64.
  if (op.quadrant_segments &&
      (*op.quadrant_segments < 1 || *op.quadrant_segments > 64)) {
    return Fail(InvalidTransform(
        "Buffer quadrant segments must be between 1 and 64.", d));
  }
  return ValidateLinearUnits(op.units, layer);
}

// Spaces and every "wkb" or "WKB" are removed, then the text is lower-cased. Exact names are
// matched first, then substrings in the order polygon, line, point, with a "multi" prefix choosing
// the Multi form. For example, wkbMultiLineString25D becomes multilinestring25d, contains line and
// starts with multi, giving MultiLineString.
std::string CanonicalGeomType(std::string_view type) {
  std::string key;
  for (char c : strx::TrimUnicodeSpace(type)) {
    if (c != ' ') key += c;
  }
  for (const char* drop : {"wkb", "WKB"}) {
    // Erases three characters per match and searches again until none remain.
    for (size_t at; (at = key.find(drop)) != std::string::npos;) key.erase(at, 3);
  }
  key = ToLower(key);
  if (key.empty() || key == "none" || key == "null" || key == "unknown" ||
      key == "geometry" || key == "none/unknown") {
    return "Unknown";
  }
  if (key == "point") return "Point";
  if (key == "line" || key == "linestring" || key == "polyline") return "LineString";
  if (key == "polygon") return "Polygon";
  if (key == "multipoint") return "MultiPoint";
  if (key == "multiline" || key == "multilinestring" || key == "multipolyline") {
    return "MultiLineString";
  }
  if (key == "multipolygon") return "MultiPolygon";
  const bool multi = key.starts_with("multi");
  if (key.find("polygon") != std::string::npos) return multi ? "MultiPolygon" : "Polygon";
  if (key.find("line") != std::string::npos) {
    return multi ? "MultiLineString" : "LineString";
  }
  if (key.find("point") != std::string::npos) return multi ? "MultiPoint" : "Point";
  return "Unknown";
}

std::string OGRGeometryType(std::string_view type) {
  const std::string c = CanonicalGeomType(type);
  // Unknown maps to an empty name; every other type comes back in upper case, such as
  // MULTIPOLYGON.
  if (c == "Unknown") return "";
  return strx::Upper(c);
}

bool BufferAllowsNegative(std::string_view type) {
  const std::string c = CanonicalGeomType(type);
  // Unknown types are allowed to shrink, so validation does not refuse a negative buffer when the
  // type cannot be told.
  return c == "Polygon" || c == "MultiPolygon" || c == "Unknown";
}

std::string BufferResultGeometryType(std::string_view type) {
  const std::string c = CanonicalGeomType(type);
  // Buffering a multi geometry gives MultiPolygon; every other type, Unknown included, gives
  // Polygon.
  if (c == "MultiPoint" || c == "MultiLineString" || c == "MultiPolygon") {
    return "MultiPolygon";
  }
  return "Polygon";
}

// Fixed notation with no precision gives the shortest digits that round-trip, never an exponent,
// so 1e-05 becomes 0.00001 and 5 becomes 5. 400 characters holds any finite double this way, since
// the longest run a little over 300.
std::string FmtFloat(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

bool LooksLikeSQLInjection(std::string_view text) {
  for (std::string_view needle : {";", "--", "/*", "*/"}) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  const std::string padded = " " + ToLower(text) + " ";
  for (std::string_view word : {" select ", " drop ", " insert ", " update ",
                                " delete ", " union ", " attach ", " pragma "}) {
    if (padded.find(word) != std::string::npos) return true;
  }
  return false;
}

namespace {

// Checks the POLYGON or MULTIPOLYGON prefix in any case, that ( and ) occur equally often and at
// least once, and that only allowed characters appear. The text is returned unchanged if it
// passes.
Result<std::string> NormalizePolygonWKT(std::string_view text) {
  const std::string upper = ToUpper(text);
  if (!upper.starts_with("POLYGON") && !upper.starts_with("MULTIPOLYGON")) {
    return Fail(ClipError("Clip WKT must be POLYGON or MULTIPOLYGON."));
  }
  size_t open = 0, close = 0;
  for (char c : text) {
    open += c == '(';
    close += c == ')';
  }
  if (open == 0 || open != close) return Fail(ClipError("Clip WKT is invalid."));
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = strx::DecodeRune(text, i);
    const bool ok = IsLetter(r) || IsDigit(r) || strx::IsUnicodeSpace(r) ||
                    r == '(' || r == ')' || r == ',' || r == '.' || r == '-' ||
                    r == '+';
    // Invalid UTF-8, decoded as U+FFFD with width 1, is refused along with disallowed characters.
    if (!ok || (r == 0xFFFD && n == 1)) return Fail(ClipError("Clip WKT is invalid."));
    i += n;
  }
  return std::string(text);
}

using Position = std::vector<double>;
using Ring = std::vector<Position>;
using Rings = std::vector<Ring>;

// Accepts only an array of arrays of all-number arrays; any other shape gives nullopt. A position
// may hold any count of numbers, including none.
std::optional<Rings> DecodeRings(const json& j) {
  if (!j.is_array()) return std::nullopt;
  Rings rings;
  for (const auto& ring : j) {
    if (!ring.is_array()) return std::nullopt;
    Ring r;
    for (const auto& pos : ring) {
      if (!pos.is_array()) return std::nullopt;
      Position p;
      for (const auto& n : pos) {
        if (!n.is_number()) return std::nullopt;
        p.push_back(n.get<double>());
      }
      r.push_back(std::move(p));
    }
    rings.push_back(std::move(r));
  }
  return rings;
}

// Writes x y for each position. Positions with fewer than two numbers are skipped and extra
// ordinates dropped. The first position is appended when the ring is not closed, so
// [[0,0],[1,0],[1,1]] becomes ((0 0,1 0,1 1,0 0)).
std::string RingsToWKT(const Rings& rings) {
  std::string out = "(";
  for (size_t i = 0; i < rings.size(); ++i) {
    if (i > 0) out += ',';
    const Ring& ring = rings[i];
    out += '(';
    bool first_written = true;
    auto put = [&](const Position& p) {
      if (p.size() < 2) return;
      if (!first_written) out += ',';
      first_written = false;
      out += FmtFloat(p[0]) + " " + FmtFloat(p[1]);
    };
    for (const auto& p : ring) put(p);
    if (!ring.empty()) {
      const Position& a = ring.front();
      const Position& b = ring.back();
      const bool closed =
          a.size() >= 2 && b.size() >= 2 && a[0] == b[0] && a[1] == b[1];
      // A ring counts as closed only when the first two ordinates of its first and last positions
      // are exactly equal.
      if (!closed && a.size() >= 2) put(a);
    }
    out += ')';
  }
  return out + ")";
}

// A Feature recurses into its geometry, with nesting capped at 32. A Polygon needs at least three
// positions in its first ring, and a MultiPolygon needs a non-empty list of polygons that each
// have rings. Every other type, and a missing or null type, gives nullopt.
std::optional<std::string> GeoJSONObjectToWKT(const json& obj, int depth) {
  if (!obj.is_object() || depth > 32) return std::nullopt;
  const json* type = jsonx::FindFold(obj, "type");
  std::string t;
  if (type != nullptr && !type->is_null()) {
    if (!type->is_string()) return std::nullopt;
    // The type is trimmed and lower-cased, so " Polygon " matches.
    t = ToLower(strx::TrimUnicodeSpace(type->get<std::string>()));
  }
  const json* coords = jsonx::FindFold(obj, "coordinates");
  if (t == "feature") {
    const json* geom = jsonx::FindFold(obj, "geometry");
    if (geom == nullptr) return std::nullopt;
    return GeoJSONObjectToWKT(*geom, depth + 1);
  }
  if (t == "polygon") {
    if (coords == nullptr) return std::nullopt;
    auto rings = DecodeRings(*coords);
    if (!rings || rings->empty() || rings->front().size() < 3) return std::nullopt;
    return "POLYGON" + RingsToWKT(*rings);
  }
  if (t == "multipolygon") {
    if (coords == nullptr || !coords->is_array() || coords->empty()) {
      return std::nullopt;
    }
    std::string out = "MULTIPOLYGON(";
    bool first = true;
    for (const auto& poly : *coords) {
      auto rings = DecodeRings(poly);
      if (!rings || rings->empty()) return std::nullopt;
      if (!first) out += ',';
      first = false;
      out += RingsToWKT(*rings);
    }
    return out + ")";
  }
  return std::nullopt;
}

}  // namespace

// The text is trimmed and screened first. A leading { means GeoJSON; anything else is checked as
// WKT.
Result<std::string> ParseClipGeometry(std::string_view text) {
  const std::string_view t = strx::TrimUnicodeSpace(text);
  if (t.empty()) return Fail(ClipError("Clip geometry is required."));
  if (LooksLikeSQLInjection(t)) {
    return Fail(ClipError("Clip geometry is not valid WKT or GeoJSON."));
  }
  if (t[0] != '{') return NormalizePolygonWKT(t);
  // With exceptions off, malformed JSON becomes a discarded value rather than a throw.
  json doc = json::parse(t, nullptr, /*allow_exceptions=*/false);
  auto wkt = doc.is_discarded() ? std::nullopt : GeoJSONObjectToWKT(doc, 0);
  if (!wkt) return Fail(ClipError("Clip GeoJSON must be a Polygon or MultiPolygon."));
  return *wkt;
}

// Writes a closed five-point ring: min/min, max/min, max/max, min/max and back to min/min. So (0,
// 0, 2, 1) gives POLYGON((0 0, 2 0, 2 1, 0 1, 0 0)).
std::string BBoxPolygonWKT(double min_x, double min_y, double max_x, double max_y) {
  const std::string a = FmtFloat(min_x), b = FmtFloat(min_y), c = FmtFloat(max_x),
                    d = FmtFloat(max_y);
  return "POLYGON((" + a + " " + b + ", " + c + " " + b + ", " + c + " " + d +
         ", " + a + " " + d + ", " + a + " " + b + "))";
}

// Collects runs of digit, sign, dot and e/E characters, keeps the runs that parse, and pairs
// consecutive numbers as x, y. A leftover odd number is ignored. For example, POLYGON((0 0,2 0,2
// 1,0 1,0 0)) gives min 0 0 and max 2 1.
std::optional<Envelope> ClipEnvelope(std::string_view wkt) {
  std::vector<double> nums;
  for (size_t i = 0; i < wkt.size();) {
    size_t j = i;
    while (j < wkt.size()) {
      auto [r, n] = strx::DecodeRune(wkt, j);
      if (!(IsDigit(r) || r == '+' || r == '-' || r == '.' || r == 'e' || r == 'E')) {
        break;
      }
      j += n;
    }
    if (j == i) {
      // Non-number characters are skipped by their encoded width, so multi-byte runes stay
      // aligned.
      i += strx::DecodeRune(wkt, i).second;
      continue;
    }
    if (auto v = jsonx::ParseFloat(wkt.substr(i, j - i))) nums.push_back(*v);
    i = j;
  }
  if (nums.size() < 2) return std::nullopt;
  Envelope e;
  const double inf = std::numeric_limits<double>::infinity();
  e.min_x = e.min_y = inf;
  e.max_x = e.max_y = -inf;
  for (size_t k = 0; k + 1 < nums.size(); k += 2) {
    e.min_x = std::min(e.min_x, nums[k]);
    e.max_x = std::max(e.max_x, nums[k]);
    e.min_y = std::min(e.min_y, nums[k + 1]);
    e.max_y = std::max(e.max_y, nums[k + 1]);
  }
  // Fewer than two numbers gives nullopt, as does an extent with zero width or height, such as all
  // points on one line.
  if (!std::isfinite(e.min_x) || !(e.min_x < e.max_x) || !(e.min_y < e.max_y)) {
    return std::nullopt;
  }
  return e;
}

// In bbox mode (or an empty mode) the rectangle is built without the finite and order checks that
// ValidateClip applies. Any other mode parses op.geometry again. Either way the WKT is passed as a
// quoted SQL string.
Result<std::string> ClipSQLGeometry(const Operation& op) {
  const std::string mode = NormalizeOpMode(op.mode);
  std::string wkt;
  if (mode.empty() || mode == "bbox") {
    if (!op.min_x || !op.min_y || !op.max_x || !op.max_y) {
      return Fail(InvalidTransform(
          "Clip bounding box requires min_x, min_y, max_x, and max_y."));
    }
    wkt = BBoxPolygonWKT(*op.min_x, *op.min_y, *op.max_x, *op.max_y);
  } else {
    MIRELO_ASSIGN_OR_RETURN(wkt, ParseClipGeometry(op.geometry));
  }
  return "ST_GeomFromText(" + SqlStringLit(wkt) + ")";
}

// Returns the intersection expression, plus a condition that keeps only rows that touch the clip
// and whose intersection is not empty. The g and clip texts are repeated in both parts.
ClipSQL WrapClipGeom(std::string_view g, std::string_view clip) {
  const std::string gs(g), cs(clip);
  const std::string next = "ST_Intersection(" + gs + ", " + cs + ")";
  return {next, "ST_Intersects(" + gs + ", " + cs + ") AND NOT ST_IsEmpty(" + next + ")"};
}

// Picks the topology-preserving variant when preserve is true. The tolerance is written in fixed
// notation.
std::string WrapSimplifyGeom(std::string_view g, bool preserve, double tolerance) {
  return std::string(preserve ? "ST_SimplifyPreserveTopology" : "ST_Simplify") +
         "(" + std::string(g) + ", " + FmtFloat(tolerance) + ")";
}

std::string WrapBufferGeom(std::string_view g, std::optional<int64_t> quadrants,
                           double distance) {
  std::string out = "ST_Buffer(" + std::string(g) + ", " + FmtFloat(distance);
  // The quadrant count is added only when it is set and positive; otherwise it is left to
  // ST_Buffer.
  if (quadrants && *quadrants > 0) out += ", " + std::to_string(*quadrants);
  return out + ")";
}

bool SimplifyPreserve(const Operation& op) {
  // When preserve_topology is unset, topology is preserved.
  return op.preserve_topology.value_or(true);
}

// An expression that is still the layer's own geometry expression is selected as it is. Any other
// expression is aliased back to the geometry column name, written bare for GEOMETRY and quoted
// with QuoteIdent otherwise.
std::string GeometrySelectItem(std::string_view g, const Schema& layer) {
  if (g == SQLGeometryExpr(layer)) return std::string(g);
  const std::string name = SQLGeometryColumn(layer);
  if (name == "GEOMETRY") return std::string(g) + " AS GEOMETRY";
  return std::string(g) + " AS " + QuoteIdent(name);
}

}  // namespace mirelo::transform
