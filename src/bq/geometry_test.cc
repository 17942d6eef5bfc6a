// GEOGRAPHY text written in a form BigQuery would read differently, Z
// values let through, and WKT read into the wrong GeoJSON.
#include "bq/geometry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mirelo::bq {
namespace {

using json = nlohmann::json;

TEST(BigQueryGeometryTest, GeoJSONToWKT) {
  struct Case {
    const char* geojson;
    const char* want;  // starts with "!": the error message
  };
  const Case cases[] = {
      {R"({"type":"Point","coordinates":[1,2]})", "POINT (1 2)"},
      {R"({"type":"point","coordinates":[0.5,-0.25]})", "POINT (0.5 -0.25)"},
      {R"({"type":"Point","coordinates":[1.5e-7,1e21]})",
       "POINT (0.00000015 1000000000000000000000)"},
      {R"({"type":"Point","coordinates":["30.5"," 10"]})", "POINT (30.5 0)"},
      {R"({"type":"Point","coordinates":["30.5","10"]})", "POINT (30.5 10)"},
      {R"({"type":"LineString","coordinates":[[0,0],[1,1]]})",
       "LINESTRING (0 0, 1 1)"},
      {R"({"type":"MultiPoint","coordinates":[[0,0],[1,1]]})",
       "MULTIPOINT (0 0, 1 1)"},
      {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]})",
       "POLYGON ((0 0, 1 0, 1 1, 0 0))"},
      {R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[0,0]]],[[[5,5],[6,5],[5,5]]]]})",
       "MULTIPOLYGON (((0 0, 1 0, 0 0)), ((5 5, 6 5, 5 5)))"},
      {R"({"type":"GeometryCollection","geometries":[]})",
       "GEOMETRYCOLLECTION EMPTY"},
      {R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[1,2]},{"type":"LineString","coordinates":[[0,0],[1,1]]}]})",
       "GEOMETRYCOLLECTION (POINT (1 2), LINESTRING (0 0, 1 1))"},
      {R"({"type":"Point","coordinates":[]})", "POINT EMPTY"},
      {R"({"type":"Point","coordinates":[1,2,3]})",
       "!BigQuery GEOGRAPHY is 2D (longitude/latitude). This geometry has Z "
       "coordinates. Remove Z values before sending to BigQuery."},
      {R"({"type":"GeometryCollection","geometries":[{"type":"Feature"},{"type":"Point","coordinates":[1,2,3]}]})",
       "!BigQuery GEOGRAPHY is 2D (longitude/latitude). This geometry has Z "
       "coordinates. Remove Z values before sending to BigQuery."},
      {R"({"type":"Feature","coordinates":[1,2]})",
       "!BigQuery GEOGRAPHY cannot represent Feature geometry."},
      {R"({"coordinates":[1,2]})", "!Geometry is missing a GeoJSON type."},
      {R"([1,2])", "!Geometry is not valid GeoJSON."},
      {"null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.geojson);
    auto got = GeoJSONToWKT(json::parse(c.geojson));
    if (c.want[0] == '!') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), "bigquery_geometry");
      EXPECT_EQ(got.error().message(), c.want + 1);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(BigQueryGeometryTest, WKTToGeoJSON) {
  struct Case {
    const char* wkt;
    const char* want;  // starts with "!": the parser's detail
  };
  const Case cases[] = {
      {"POINT(30 10)", R"({"type":"Point","coordinates":[30.0,10.0]})"},
      {" point (30 10) and more", R"({"type":"Point","coordinates":[30.0,10.0]})"},
      {"LINESTRING (0 0, -1.5 +2)",
       R"({"type":"LineString","coordinates":[[0.0,0.0],[-1.5,2.0]]})"},
      {"POLYGON ((0 0, 1 0, 1 1, 0 0))",
       R"({"type":"Polygon","coordinates":[[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,0.0]]]})"},
      {"POLYGON ((0 0, 1 0, 1 1))",
       R"({"type":"Polygon","coordinates":[[[0.0,0.0],[1.0,0.0],[1.0,1.0]]]})"},
      {"MULTIPOINT ((1 2), (3 4))",
       R"({"type":"MultiPoint","coordinates":[[1.0,2.0],[3.0,4.0]]})"},
      {"MULTIPOINT (1 2, 3 4)",
       R"({"type":"MultiPoint","coordinates":[[1.0,2.0],[3.0,4.0]]})"},
      {"MULTIPOLYGON (((0 0, 1 0, 0 0)), ((5 5, 6 5, 5 5)))",
       R"({"type":"MultiPolygon","coordinates":[[[[0.0,0.0],[1.0,0.0],[0.0,0.0]]],[[[5.0,5.0],[6.0,5.0],[5.0,5.0]]]]})"},
      {"GEOMETRYCOLLECTION (POINT (1 2), LINESTRING (0 0, 1 1))",
       R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[1.0,2.0]},{"type":"LineString","coordinates":[[0.0,0.0],[1.0,1.0]]}]})"},
      {"POINT EMPTY", R"({"type":"Point","coordinates":[]})"},
      {"GEOMETRYCOLLECTION EMPTY",
       R"({"type":"GeometryCollection","coordinates":[]})"},
      {"GEOMETRYCOLLECTION ()",
       R"({"type":"GeometryCollection","geometries":null})"},
      {"POINT Z (1 2 3)", "!Z/M geometry is not supported"},
      {"POINT M (1 2 3)", "!Z/M geometry is not supported"},
      {"POINT (1 2 3)", "!Z coordinates are not supported"},
      {"MULTIPOINT ((1 2), 3 4)", "!expected '('"},
      {"POINT (1 2", "!expected ')'"},
      {"CIRCULARSTRING (0 0, 1 1, 2 0)", "!unsupported WKT type CIRCULARSTRING"},
      {"POINT (1e-7 0)", "!expected number"},
      {"POINT (1.2.3 0)",
       "!strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {"(1 2)", "!missing type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wkt);
    auto got = WKTToGeoJSON(c.wkt);
    if (c.want[0] == '!') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), "bigquery_geometry");
      EXPECT_EQ(got.error().message(), "A GEOGRAPHY value could not be read.");
      EXPECT_EQ(got.error().details()["detail"], c.want + 1);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, json::parse(c.want));
    }
  }
  auto blank = WKTToGeoJSON("  ");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->is_null());
}

}  // namespace
}  // namespace mirelo::bq
