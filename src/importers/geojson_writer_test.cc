/*
 * Tests GeoJSONHeader, the GeoJSONWriter that streams a FeatureCollection to a file under a byte
 * cap, EsriGeometryToGeoJSON and JSONEscape. Each writer test opens a writer on a fresh temporary
 * file, writes pages with WriteFeatures and calls Finish before reading the file back, since the
 * closing brackets are written only then. The cap tests check that the header and the closing pair
 * both count toward the cap. The geometry table fixes how each Esri shape maps to a GeoJSON type.
 */
#include "importers/geojson_writer.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirelo::importers {
namespace {

using nlohmann::json;

// Binary mode, so the byte-exact comparisons see the file exactly as written.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class GeoJSONWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/geojson-writer-XXXXXX";
    // mkdtemp fills in the XXXXXX with a unique suffix and creates the directory; if it fails, the
    // ASSERT ends SetUp and the test body does not run.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/out.geojson";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  std::string path_;
};

TEST_F(GeoJSONWriterTest, HeaderNamesTheCRSWithDoubledColons) {
  // With no CRS the header has no crs member at all. With one, the code is written in the OGC URN
  // form, whose empty version field gives the doubled colon.
  EXPECT_EQ(GeoJSONHeader(""), R"({"type":"FeatureCollection","features":[)");
  EXPECT_EQ(GeoJSONHeader("EPSG:3857"),
            R"({"type":"FeatureCollection","crs":{"type":"name","properties":)"
            R"({"name":"urn:ogc:def:crs:EPSG::3857"}},"features":[)");
}

TEST_F(GeoJSONWriterTest, EmptyCollectionIsValidJSON) {
  auto w = GeoJSONWriter::Open(path_, "EPSG:4326", 0);
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Finish());
  json doc = json::parse(ReadWhole(path_));
  EXPECT_EQ(doc["features"], json::array());
  EXPECT_EQ(doc["crs"]["properties"]["name"], "urn:ogc:def:crs:EPSG::4326");
}

TEST_F(GeoJSONWriterTest, FeaturesKeepIntegersExactAndSortMembers) {
  auto w = GeoJSONWriter::Open(path_, "", 0);
  ASSERT_TRUE(w);
  // The bare string is skipped, so only 3 features are counted. A null geometry and a missing
  // geometry both give geometry null, and missing attributes give an empty properties object.
  json features = json::parse(R"([
    {"attributes": {"b": 9007199254740993, "a": 0.1, "OBJECTID": 1},
     "geometry": {"x": 1.5, "y": 2}},
    "not a feature",
    {"geometry": null},
    {"attributes": {"z": "x"}}
  ])");
  int64_t n = 0;
  ASSERT_TRUE((*w)->WriteFeatures(features, &n));
  EXPECT_EQ(n, 3);
  ASSERT_TRUE((*w)->Finish());
  // Members come out sorted by byte order, so OBJECTID precedes a. The value of b is too large for
  // a double to hold exactly, so this text matches only if it stays an integer.
  EXPECT_EQ(ReadWhole(path_),
            R"({"type":"FeatureCollection","features":[)"
            R"({"geometry":{"coordinates":[1.5,2],"type":"Point"},)"
            R"("properties":{"OBJECTID":1,"a":0.1,"b":9007199254740993},"type":"Feature"},)"
            R"({"geometry":null,"properties":{},"type":"Feature"},)"
            R"({"geometry":null,"properties":{"z":"x"},"type":"Feature"}]})");
}

TEST_F(GeoJSONWriterTest, CapCountsHeaderAndTrailer) {
  // The empty header is 40 bytes, plus the 2-byte closing ]} of an empty collection, 42 in all. A
  // cap of 42 must pass and 41 must fail at Finish.
  const int64_t exact = static_cast<int64_t>(GeoJSONHeader("").size()) + 2;
  {
    auto w = GeoJSONWriter::Open(path_, "", exact);
    ASSERT_TRUE(w);
    EXPECT_TRUE((*w)->Finish());
  }
  {
    auto w = GeoJSONWriter::Open(path_, "", exact - 1);
    ASSERT_TRUE(w);
    auto st = (*w)->Finish();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), "featureserver_too_large");
    EXPECT_EQ(st.error().message(), "This layer exceeds the maximum import size.");
    EXPECT_EQ(st.error().details()["max_bytes"], exact - 1);
  }
  // A cap of 5 is below the header alone, so Open itself refuses.
  auto small = GeoJSONWriter::Open(path_, "", 5);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().code(), "featureserver_too_large");
}

TEST_F(GeoJSONWriterTest, ResetLeavesOnlyTheHeader) {
  auto w = GeoJSONWriter::Open(path_, "EPSG:4326", 0);
  ASSERT_TRUE(w);
  int64_t n = 0;
  json page = json::parse(R"([{"attributes":{"id":1}},{"attributes":{"id":2}}])");
  ASSERT_TRUE((*w)->WriteFeatures(page, &n));
  ASSERT_TRUE((*w)->Reset());
  // Reset drops both features already written: the count falls back to the header length, and the
  // next page is written as the first.
  EXPECT_EQ((*w)->written(), static_cast<int64_t>(GeoJSONHeader("EPSG:4326").size()));
  EXPECT_TRUE((*w)->first());
  n = 0;
  ASSERT_TRUE((*w)->WriteFeatures(json::parse(R"([{"attributes":{"id":3}}])"), &n));
  ASSERT_TRUE((*w)->Finish());
  json doc = json::parse(ReadWhole(path_));
  ASSERT_EQ(doc["features"].size(), 1u);
  EXPECT_EQ(doc["features"][0]["properties"]["id"], 3);
}

TEST_F(GeoJSONWriterTest, LargeOutputCrossesTheBuffer) {
  auto w = GeoJSONWriter::Open(path_, "", 0);
  ASSERT_TRUE(w);
  json page = json::array();
  // Each feature is roughly a hundred bytes of output, so 3000 of them make some hundreds of
  // kilobytes; the last one must still arrive intact.
  for (int i = 0; i < 3000; ++i) {
    page.push_back({{"attributes", {{"id", i}, {"name", std::string(40, 'n')}}}});
  }
  int64_t n = 0;
  ASSERT_TRUE((*w)->WriteFeatures(page, &n));
  ASSERT_TRUE((*w)->Finish());
  json doc = json::parse(ReadWhole(path_));
  ASSERT_EQ(doc["features"].size(), 3000u);
  EXPECT_EQ(doc["features"][2999]["properties"]["id"], 2999);
}

struct GeometryCase {
  const char* name;
  const char* esri;
  const char* geojson;
};

class EsriGeometryTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(EsriGeometryTest, Converts) {
  const GeometryCase& tc = GetParam();
  json in = json::parse(tc.esri);
  // Compared as parsed JSON, so member order in the expected text does not matter.
  EXPECT_EQ(EsriGeometryToGeoJSON(in), json::parse(tc.geojson)) << tc.name;
}

// Rings: A clockwise square, B a counter-clockwise hole, C another
// clockwise square.
#define RING_A "[[0,0],[0,10],[10,10],[10,0],[0,0]]"
// RING_B lies inside RING_A, and RING_C sits apart at x 20 to 30.
#define RING_B "[[2,2],[4,2],[4,4],[2,4],[2,2]]"
#define RING_C "[[20,0],[20,10],[30,10],[30,0],[20,0]]"

// z is kept and m dropped. A null or text ordinate gives no geometry. Zero or two paths give a
// MultiLineString. A counter-clockwise first ring still opens a polygon, and a two-point ring,
// which encloses no area, is not taken as a hole.
INSTANTIATE_TEST_SUITE_P(
    Table, EsriGeometryTest,
    ::testing::Values(
        GeometryCase{"null", "null", "null"},
        GeometryCase{"point", R"({"x":1,"y":2})", R"({"type":"Point","coordinates":[1,2]})"},
        GeometryCase{"point z, m dropped", R"({"x":1,"y":2,"z":3,"m":4})",
                     R"({"type":"Point","coordinates":[1,2,3]})"},
        GeometryCase{"empty point", R"({"x":null,"y":null})", "null"},
        GeometryCase{"text ordinate", R"({"x":"1","y":2})", "null"},
        GeometryCase{"one path", R"({"paths":[[[0,0,5,7],[1,1,6,8]]]})",
                     R"({"type":"LineString","coordinates":[[0,0,5,7],[1,1,6,8]]})"},
        GeometryCase{"two paths", R"({"paths":[[[0,0],[1,1]],[[2,2],[3,3]]]})",
                     R"({"type":"MultiLineString","coordinates":[[[0,0],[1,1]],[[2,2],[3,3]]]})"},
        GeometryCase{"no path", R"({"paths":[]})",
                     R"({"type":"MultiLineString","coordinates":[]})"},
        GeometryCase{"points", R"({"points":[[1,2,3],[4,5,6]]})",
                     R"({"type":"MultiPoint","coordinates":[[1,2,3],[4,5,6]]})"},
        GeometryCase{"no rings", R"({"rings":[]})", "null"},
        GeometryCase{"one ring", "{\"rings\":[" RING_A "]}",
                     "{\"type\":\"Polygon\",\"coordinates\":[" RING_A "]}"},
        GeometryCase{"outer hole outer", "{\"rings\":[" RING_A "," RING_B "," RING_C "]}",
                     "{\"type\":\"MultiPolygon\",\"coordinates\":[[" RING_A "," RING_B
                     "],[" RING_C "]]}"},
        GeometryCase{"counter-clockwise first ring keeps its hole",
                     "{\"rings\":[" RING_B "," RING_B "]}",
                     "{\"type\":\"Polygon\",\"coordinates\":[" RING_B "," RING_B "]}"},
        GeometryCase{"two-point ring starts a polygon",
                     "{\"rings\":[" RING_A ",[[0,0],[1,1]]]}",
                     "{\"type\":\"MultiPolygon\",\"coordinates\":[[" RING_A "],[[[0,0],[1,1]]]]}"},
        GeometryCase{"unknown shape", R"({"curveRings":[]})", "null"}));

TEST(JSONEscapeTest, EscapesWithoutQuotes) {
  // The quote, backslash and newline are escaped, but no surrounding quotes are added.
  EXPECT_EQ(JSONEscape("EPSG:4326"), "EPSG:4326");
  EXPECT_EQ(JSONEscape("a\"b\\c\n"), "a\\\"b\\\\c\\n");
}

}  // namespace
}  // namespace mirelo::importers
