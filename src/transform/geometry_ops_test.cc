// Geometry steps with wrong units, types, clip shapes or SQL fragments.
#include "transform/geometry_ops.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirelo::transform {
namespace {

// Quiet NaN that reaches the finite-number check, because every box field is set and only one
// value is not finite.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a layer that has only its name, geometry type and CRS set, with has_geometry on. Each
// case then changes just the field under test, and the CRS defaults to EPSG:3857.
Schema Layer(std::string geometry_type, std::string crs = "EPSG:3857") {
  Schema s;
  s.layer = "l";
  s.geometry_type = std::move(geometry_type);
  s.crs = std::move(crs);
  s.has_geometry = true;
  return s;
}

// Code, message and details of a failed check, as one comparable text.
std::string Failure(const Status& st) {
  // A passing status collapses to "ok", so passing and failing cases compare in the same single
  // EXPECT_EQ.
  if (st) return "ok";
  auto coded = encerr::As(st.error());
  // Errors without a code get a "plain:" prefix, so they can never equal a coded expectation.
  if (!coded) return "plain: " + st.error().Text();
  // Details are dumped as nlohmann JSON, whose objects keep sorted keys. That is why expected
  // details list keys alphabetically, with geometry_type before operation.
  return coded->code() + " | " + coded->message() + " | " +
         (coded->has_details() ? coded->details().dump() : "-");
}

TEST(UnitsTest, NormalisationAndCRSClasses) {
  // " Metres " is trimmed, lower-cased and mapped to "meters". Empty text and "dataset" both
  // become "source", and unknown words pass through lower-cased.
  EXPECT_EQ(NormalizeUnits(" Metres "), "meters");
  EXPECT_EQ(NormalizeUnits(""), "source");
  EXPECT_EQ(NormalizeUnits("dataset"), "source");
  EXPECT_EQ(NormalizeUnits("Feet"), "feet");
  // Spacing after the colon, trailing space and lower case are tolerated and a leading plus is
  // accepted. The EPSG prefix is required, and zero counts as no code.
  EXPECT_EQ(EpsgCode("epsg: 3857 "), 3857);
  EXPECT_EQ(EpsgCode("4326"), 0);
  EXPECT_EQ(EpsgCode("EPSG:"), 0);
  EXPECT_EQ(EpsgCode("EPSG:0"), 0);
  EXPECT_EQ(EpsgCode("EPSG:+25"), 25);
  // CRS84 URNs and free names like " wgs 84 " count as geographic. The 4199 and 4200 pair pins the
  // upper edge of the geographic code range.
  EXPECT_TRUE(CRSIsGeographic("urn:ogc:def:crs:OGC:1.3:CRS84"));
  EXPECT_TRUE(CRSIsGeographic("EPSG:4199"));
  EXPECT_FALSE(CRSIsGeographic("EPSG:4200"));
  EXPECT_TRUE(CRSIsGeographic("EPSG:4326"));
  EXPECT_TRUE(CRSIsGeographic(" wgs 84 "));
  // 32661 is neither geographic nor metric while 32663 is metric, so neighbouring codes fall on
  // different sides.
  EXPECT_FALSE(CRSIsMetric("EPSG:32661"));
  EXPECT_FALSE(CRSIsGeographic("EPSG:32661"));
  EXPECT_TRUE(CRSIsMetric("EPSG:32663"));
  EXPECT_TRUE(CRSIsMetric("EPSG:25832"));
  EXPECT_FALSE(CRSIsMetric("EPSG:4326"));
  // A blank CRS gives an empty label. A code that is neither geographic nor metric gets the
  // generic source-units label.
  EXPECT_EQ(CRSUnitLabel(" "), "");
  EXPECT_EQ(CRSUnitLabel("EPSG:4326"), "degrees");
  EXPECT_EQ(CRSUnitLabel("EPSG:32633"), "metres");
  EXPECT_EQ(CRSUnitLabel("EPSG:2056"), "source CRS units");
}

// "source" passes even with no CRS, and metres pass only for a metric CRS.
TEST(UnitsTest, MetresOnlyWhereTheCRSIsMetric) {
  EXPECT_EQ(Failure(ValidateLinearUnits("meters", Layer("Point", "EPSG:32633"))), "ok");
  EXPECT_EQ(Failure(ValidateLinearUnits("source", Layer("Point", ""))), "ok");
  // "m" and "metre" are normalised before the check, as the units detail shows. The crs detail
  // keeps the untrimmed text while the message shows it trimmed.
  EXPECT_EQ(Failure(ValidateLinearUnits("m", Layer("Point", " EPSG:4326 "))),
            "invalid_parameter | Metres cannot be used with geographic CRS EPSG:4326. "
            "Distances would be treated as degrees. Use source CRS units (degrees) or "
            "reproject in Convert first. | {\"crs\":\" EPSG:4326 \",\"units\":\"meters\"}");
  EXPECT_EQ(Failure(ValidateLinearUnits("meters", Layer("Point", "EPSG:2056"))),
            "invalid_parameter | Metres cannot be assumed for CRS EPSG:2056. Use source "
            "CRS units. | {\"crs\":\"EPSG:2056\",\"units\":\"meters\"}");
  // With a blank CRS the details carry only the units, with no crs key.
  EXPECT_EQ(Failure(ValidateLinearUnits("metre", Layer("Point", " "))),
            "invalid_parameter | Metres cannot be used because the source CRS is unknown. "
            "Use source CRS units, or set a CRS in Convert first. | {\"units\":\"meters\"}");
  EXPECT_EQ(Failure(ValidateLinearUnits("feet", Layer("Point"))),
            "invalid_parameter | Unsupported units \"feet\". Use source CRS units. | "
            "{\"units\":\"feet\"}");
}

TEST(GeometryChecksTest, ClipSimplifyBuffer) {
  const Schema poly = Layer("Polygon");
  // Mode " BBOX " passes, so mode matching trims and ignores case.
  Operation box{.type = "clip", .mode = "BBOX ", .min_x = 0, .min_y = 0, .max_x = 1, .max_y = 1};
  EXPECT_EQ(Failure(ValidateClip(box, poly)), "ok");
  // A default Schema has no geometry, so clip fails on the layer check before looking at the box.
  Schema none;
  EXPECT_EQ(Failure(ValidateClip(box, none)),
            "invalid_parameter | clip requires a geometry layer. | {\"operation\":\"clip\"}");

  // Fields left out of an Operation stand for unset parameters. Clips with no mode reach the
  // bounding-box checks, and quadrant segments 1 and 64 pass while 0 and 65 fail.
  struct Case {
    Operation op;
    std::string want;
  } cases[] = {
      {{.type = "clip", .min_x = 0, .min_y = 0, .max_x = 1},
       "invalid_parameter | Clip bounding box requires min_x, min_y, max_x, and max_y. | "
       "{\"operation\":\"clip\"}"},
      {{.type = "clip", .min_x = 0, .min_y = 0, .max_x = kNaN, .max_y = 1},
       "invalid_parameter | Clip bounding box values must be finite numbers. | "
       "{\"operation\":\"clip\"}"},
      {{.type = "clip", .min_x = 1, .min_y = 0, .max_x = 1, .max_y = 1},
       "invalid_parameter | Clip bounding box is invalid. Min X must be less than Max X, "
       "and Min Y must be less than Max Y. | {\"operation\":\"clip\"}"},
      {{.type = "clip", .mode = "polygon"},
       "invalid_parameter | Clip using must be bounding box or geometry. | "
       "{\"mode\":\"polygon\"}"},
      {{.type = "clip", .mode = "geometry", .geometry = "LINESTRING(0 0, 1 1)"},
       "invalid_parameter | Clip WKT must be POLYGON or MULTIPOLYGON. | "
       "{\"operation\":\"clip\"}"},
      {{.type = "simplify"},
       "invalid_parameter | Simplify requires a tolerance. | {\"operation\":\"simplify\"}"},
      {{.type = "simplify", .tolerance = 0},
       "invalid_parameter | Simplify tolerance must be a number greater than 0. | "
       "{\"operation\":\"simplify\"}"},
      {{.type = "simplify", .tolerance = 1, .units = "feet"},
       "invalid_parameter | Unsupported units \"feet\". Use source CRS units. | "
       "{\"units\":\"feet\"}"},
      {{.type = "buffer"},
       "invalid_parameter | Buffer requires a distance. | {\"operation\":\"buffer\"}"},
      {{.type = "buffer", .distance = 0},
       "invalid_parameter | Buffer distance must be a non-zero number. | "
       "{\"operation\":\"buffer\"}"},
      {{.type = "buffer", .distance = 1, .quadrant_segments = 0},
       "invalid_parameter | Buffer quadrant segments must be between 1 and 64. | "
       "{\"operation\":\"buffer\"}"},
      {{.type = "buffer", .distance = 1, .quadrant_segments = 65},
       "invalid_parameter | Buffer quadrant segments must be between 1 and 64. | "
       "{\"operation\":\"buffer\"}"},
      {{.type = "buffer", .distance = 1, .quadrant_segments = 1}, "ok"},
      {{.type = "buffer", .distance = 1, .quadrant_segments = 64}, "ok"},
      {{.type = "buffer", .distance = -1}, "ok"},
  };
  for (const auto& c : cases) {
    // Buffer is the fallback, so any type other than clip or simplify is checked as a buffer.
    Status st = c.op.type == "clip"       ? ValidateClip(c.op, poly)
                : c.op.type == "simplify" ? ValidateSimplify(c.op, poly)
                                          : ValidateBuffer(c.op, poly);
    EXPECT_EQ(Failure(st), c.want);
  }
  Operation shrink{.type = "buffer", .distance = -1};
  // A negative buffer on a LineString is refused, and the details name the geometry type.
  EXPECT_EQ(Failure(ValidateBuffer(shrink, Layer("LineString"))),
            "invalid_parameter | A negative buffer is only supported for polygon geometry. | "
            "{\"geometry_type\":\"LineString\",\"operation\":\"buffer\"}");
  // "Multi Polygon", "Unknown" and an empty type all accept a negative buffer, so only a
  // recognised non-polygon type is refused.
  for (const char* t : {"Multi Polygon", "Unknown", ""}) {
    EXPECT_EQ(Failure(ValidateBuffer(shrink, Layer(t))), "ok") << t;
  }
}

// Pins spelling variants. wkb prefixes and 25D or Z suffixes are ignored, spaced words join,
// polyline is a LineString, and "3D Multi Polygon" yields Polygon. GeometryCollection and
// none/unknown give Unknown with an empty keyword.
TEST(GeometryTypesTest, CanonicalNames) {
  struct Case {
    const char* in;
    const char* canonical;
    const char* ogr;
  } cases[] = {
      {"wkbMultiPolygon25D", "MultiPolygon", "MULTIPOLYGON"},
      {"Multi Line String", "MultiLineString", "MULTILINESTRING"},
      {"3D Multi Polygon", "Polygon", "POLYGON"},
      {"GeometryCollection", "Unknown", ""},
      {" none/unknown ", "Unknown", ""},
      {"polyline", "LineString", "LINESTRING"},
      {"WkbPoint", "Point", "POINT"},
      {"MultiPoint Z", "MultiPoint", "MULTIPOINT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalGeomType(c.in), c.canonical) << c.in;
    EXPECT_EQ(OGRGeometryType(c.in), c.ogr) << c.in;
  }
  // Multi inputs buffer to MultiPolygon, while single and empty types give Polygon.
  EXPECT_EQ(BufferResultGeometryType("MultiLineString"), "MultiPolygon");
  EXPECT_EQ(BufferResultGeometryType("Point"), "Polygon");
  EXPECT_EQ(BufferResultGeometryType(""), "Polygon");
}

TEST(ClipGeometryTest, WKTAndGeoJSONForms) {
  // WKT is only trimmed, keeping its case and Z tag, while GeoJSON is rebuilt without spaces after
  // commas. A trailing semicolon or SQL words are refused outright, and an unbalanced paren or
  // trailing quoted text is reported as invalid WKT.
  struct Case {
    // Some GeoJSON cases show the rebuild rules. Open rings are closed with their first position,
    // and a third coordinate is dropped. A position with a single number is skipped, and keys and
    // the type value match case-insensitively after trimming. A two-position MultiPolygon part is
    // accepted, while a Polygon with the same ring is refused.
    const char* text;
    const char* want;  // WKT, or the error message
  } cases[] = {
      {" POLYGON((0 0, 1 0, 1 1, 0 0)) ", "POLYGON((0 0, 1 0, 1 1, 0 0))"},
      {"polygon z ((0 0 1, 1 0 1, 1 1 1, 0 0 1))", "polygon z ((0 0 1, 1 0 1, 1 1 1, 0 0 1))"},
      {"", "Clip geometry is required."},
      {"POLYGON((0 0, 1 0, 1 1, 0 0));", "Clip geometry is not valid WKT or GeoJSON."},
      {"POLYGON((0 0, 1 1)) union select", "Clip geometry is not valid WKT or GeoJSON."},
      {"LINESTRING(0 0, 1 1)", "Clip WKT must be POLYGON or MULTIPOLYGON."},
      {"POLYGON((0 0, 1 0, 1 1, 0 0)", "Clip WKT is invalid."},
      {"POLYGON((0 0, 1 0, 1 1, 0 0)) 'x'", "Clip WKT is invalid."},
      {R"({"type":"Polygon","coordinates":[[[0,0],[10,0],[10,10]]]})",
       "POLYGON((0 0,10 0,10 10,0 0))"},
      {R"({"type":"Feature","geometry":{"type":"Polygon","coordinates":[[[0,0,5],[1e-7,0],[1,1],[0,0]]]}})",
       "POLYGON((0 0,0.0000001 0,1 1,0 0))"},
      {R"({"TYPE":" multipolygon ","Coordinates":[[[[0,0],[1,1]]],[[[2,2],[3,2],[3,3]]]]})",
       "MULTIPOLYGON(((0 0,1 1,0 0)),((2 2,3 2,3 3,2 2)))"},
      {R"({"type":"Polygon","coordinates":[[[0,0],[1],[1,1],[2,0]]]})",
       "POLYGON((0 0,1 1,2 0,0 0))"},
      {R"({"type":"Polygon","coordinates":[[[0,0],[1,1]]]})",
       "Clip GeoJSON must be a Polygon or MultiPolygon."},
      {R"({"type":"FeatureCollection","features":[]})",
       "Clip GeoJSON must be a Polygon or MultiPolygon."},
      {R"({"type":"Polygon","coordinates":[[["0",0]]]})",
       "Clip GeoJSON must be a Polygon or MultiPolygon."},
      {R"({"type":"Polygon")", "Clip GeoJSON must be a Polygon or MultiPolygon."},
  };
  for (const auto& c : cases) {
    // Failures must carry only the operation clip detail, whatever their message.
    auto wkt = ParseClipGeometry(c.text);
    EXPECT_EQ(wkt ? *wkt : wkt.error().Text(), c.want) << c.text;
    if (!wkt) {
      EXPECT_EQ(wkt.error().details().dump(), R"({"operation":"clip"})");
    }
  }
}

TEST(ClipGeometryTest, EnvelopeAndNumbers) {
  auto e = ClipEnvelope("POLYGON((0 0,10 0,10 10,0 0))");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->min_x, 0);
  EXPECT_EQ(e->max_x, 10);
  EXPECT_EQ(e->max_y, 10);
  // Points all at y 5 span no area, and a lone number forms no point, so both give nullopt.
  EXPECT_FALSE(ClipEnvelope("POLYGON((0 5,1 5,2 5,0 5))"));
  EXPECT_FALSE(ClipEnvelope("POLYGON((5))"));
  // -1.5e1 reads as -15 and signs are kept, so min_x is -15 and min_y is -4. The stray e token
  // does not stop parsing.
  auto neg = ClipEnvelope("MULTIPOLYGON(((-1.5e1 2,3 -4, e 7)))");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->min_x, -15);
  EXPECT_EQ(neg->min_y, -4);
  EXPECT_EQ(FmtFloat(0.5), "0.5");
  // 1e-7 and 1e21 are written out in full, and negative zero keeps its sign.
  EXPECT_EQ(FmtFloat(1e-7), "0.0000001");
  EXPECT_EQ(FmtFloat(1e21), "1000000000000000000000");
  EXPECT_EQ(FmtFloat(-0.0), "-0");
  // The ring runs min-min, max-min, max-max, min-max, then repeats the first corner to close.
  EXPECT_EQ(BBoxPolygonWKT(0, 0, 10, 10), "POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))");
}

TEST(GeometrySQLTest, Fragments) {
  Operation box{.type = "clip", .min_x = 0, .min_y = 0, .max_x = 10, .max_y = 10};
  // A clip without a mode builds the box ring and wraps it in ST_GeomFromText.
  EXPECT_EQ(*ClipSQLGeometry(box),
            "ST_GeomFromText('POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))')");
  Operation partial{.type = "clip", .min_x = 0};
  // A partial box fails here with no details, unlike the detailed error from ValidateClip.
  auto err = ClipSQLGeometry(partial);
  ASSERT_FALSE(err);
  EXPECT_FALSE(err.error().has_details());
  ClipSQL c = WrapClipGeom("g", "C");
  EXPECT_EQ(c.geometry, "ST_Intersection(g, C)");
  // The condition also requires a non-empty intersection, so features that only touch the clip are
  // dropped.
  EXPECT_EQ(c.condition, "ST_Intersects(g, C) AND NOT ST_IsEmpty(ST_Intersection(g, C))");
  // The quadrant count is appended only when given, and 1e6 prints as 1000000.
  EXPECT_EQ(WrapBufferGeom("g", 8, 2.5), "ST_Buffer(g, 2.5, 8)");
  EXPECT_EQ(WrapBufferGeom("g", std::nullopt, 1e6), "ST_Buffer(g, 1000000)");
  EXPECT_EQ(WrapSimplifyGeom("g", true, 0.1), "ST_SimplifyPreserveTopology(g, 0.1)");
  EXPECT_EQ(WrapSimplifyGeom("g", false, 0.1), "ST_Simplify(g, 0.1)");
  // An Operation with only its type set preserves topology.
  EXPECT_TRUE(SimplifyPreserve(Operation{.type = "simplify"}));
  Schema s{.geom_field = "the \"g\""};
  // An expression equal to the quoted geometry field stays bare. Any other gets an alias with
  // embedded quotes doubled, and a schema without a geometry field aliases to GEOMETRY.
  EXPECT_EQ(GeometrySelectItem("\"the \"\"g\"\"\"", s), "\"the \"\"g\"\"\"");
  EXPECT_EQ(GeometrySelectItem("X", s), "X AS \"the \"\"g\"\"\"");
  EXPECT_EQ(GeometrySelectItem("X", Schema{}), "X AS GEOMETRY");
}

}  // namespace
}  // namespace mirelo::transform
