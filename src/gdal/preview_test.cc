// Wrong preview building blocks: cells, the table SQL, extents, clip geometry, the job lock.
#include "gdal/preview.h"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "gdal/runtime.h"

namespace mirelo::gdal {
namespace {

using json = nlohmann::json;

// Text longer than 8192 characters is cut and ends in an ellipsis. Long hex runs, hex with a 0x
// prefix, and values of binary column types become a size label, while null and numbers pass
// through unchanged.
TEST(PreviewCellsTest, SanitizingAndBinaryLabels) {
  // The ellipsis in UTF-8 is three bytes long.
  const std::string ell = "\xE2\x80\xA6";
  std::string long_text(9000, 'z');
  EXPECT_TRUE(SanitizePreviewValue(long_text, "String") == std::string(8192, 'z') + ell);
  std::string long_utf8;
  for (int i = 0; i < 9000; ++i) long_utf8 += "\xC3\xA9";  // é
  // 9000 two-byte characters are cut at 8192 characters, giving 16384 bytes plus the 3-byte
  // ellipsis. The cut therefore counts characters and does not split one.
  EXPECT_EQ(SanitizePreviewValue(long_utf8, "String").get<std::string>().size(),
            8192u * 2 + 3);
  // A long run of hexadecimal digits is taken for WKB.
  EXPECT_EQ(SanitizePreviewValue(std::string(9000, 'a'), "String"), "Binary (4.4 KB)");
  // Arrays become their compact JSON text.
  EXPECT_EQ(SanitizePreviewValue(json::array({1, "a"}), "String"), "[1,\"a\"]");
  // The 42 digits after 0x make 21 bytes.
  EXPECT_EQ(SanitizePreviewValue("0x" + std::string(42, 'a'), "String"), "Binary (21 B)");
  // Fifteen hex digits are few enough to stay as text.
  EXPECT_EQ(SanitizePreviewValue(std::string(15, 'a'), "String"), std::string(15, 'a'));
  EXPECT_EQ(SanitizePreviewValue("base64:abcd", "BLOB"), "Binary (4 B)");
  // For a Binary column the type alone decides, even when the text is not hex; 2048 / 1024 is
  // shown as 2.0 KB.
  EXPECT_EQ(SanitizePreviewValue(std::string(2048, 'z'), "Binary"), "Binary (2.0 KB)");
  // 3 << 20 is 3,145,728 bytes, shown as 3.0 MB, and bytea also counts as a binary type.
  EXPECT_EQ(SanitizePreviewValue(std::string(3 << 20, 'z'), "bytea"), "Binary (3.0 MB)");
  EXPECT_EQ(SanitizePreviewValue(nullptr, "BLOB"), nullptr);
  EXPECT_EQ(SanitizePreviewValue(2.5, "Real"), 2.5);
}

// Names containing ';' are dropped, double quotes inside a name are removed, and the geometry
// column is selected through GeometryType under its own name.
TEST(PreviewSQLTest, SelectStatement) {
  Layer l;
  l.name = "roads";
  l.has_geometry = true;
  l.geom_field = "geom";
  std::vector<TablePreviewField> fields = {{"name", "String"}, {"bad;name", "String"},
                                           {"q\"uoted", "Integer"}, {"geom", "Point", true}};
  EXPECT_EQ(PreviewSelectSQL(l, "roads", fields),
            "SELECT \"name\", \"quoted\", GeometryType(\"geom\") AS \"geom\" FROM \"roads\"");
  // When the layer has no geometry column name, the bare GEOMETRY keyword is used and the field's
  // name becomes the alias.
  l.geom_field = "";
  fields.back().name = "geometry";
  EXPECT_EQ(PreviewSelectSQL(l, "roads", {fields.back()}),
            "SELECT GeometryType(GEOMETRY) AS \"geometry\" FROM \"roads\"");
  Layer plain;
  // When no field survives, the result is an empty string instead of a statement.
  EXPECT_EQ(PreviewSelectSQL(plain, "t", {{";", "String"}}), "");
}

TEST(ExtentTest, FeatureCollectionsAndBounds) {
  // A box becomes a closed five-point ring that starts at the minimum corner. Keys come out
  // sorted, as nlohmann::json objects store them.
  EXPECT_EQ(ExtentFeatureCollection({0, 0, 10, 5}),
            R"({"features":[{"geometry":{"coordinates":[[[0,0],[10,0],[10,5],[0,5],[0,0]]],)"
            R"("type":"Polygon"},"properties":{"preview":"extent"},"type":"Feature"}],)"
            R"("type":"FeatureCollection"})");
  const std::string empty = R"({"type":"FeatureCollection","features":[])" "}";
  EXPECT_EQ(empty.size(), 42u);
  // Fewer than four values, a NaN or an infinity all give the empty collection.
  EXPECT_EQ(ExtentFeatureCollection({0, 0, 10}), empty);
  EXPECT_EQ(ExtentFeatureCollection({0, NAN, 1, 1}), empty);
  EXPECT_EQ(ExtentFeatureCollection({0, 0, INFINITY, 1}), empty);
  // Never an exponent.
  EXPECT_EQ(PolygonFeatureCollection(1e-7, 0, 2.5e7, 1).find('e'),
            PolygonFeatureCollection(1e-7, 0, 2.5e7, 1).find("eature"));
  // FormatFloat writes plain decimals, prints whole numbers without a decimal point and keeps the
  // sign.
  EXPECT_EQ(FormatFloat(1e-5), "0.00001");
  EXPECT_EQ(FormatFloat(250000), "250000");
  EXPECT_EQ(FormatFloat(-73.5), "-73.5");

  // Every position counts, including the numeric pair under properties, but only its first two
  // numbers are used. x spans 1, 3, 100 and y spans 2, -4, 200, giving [1, -4, 100, 200], and the
  // third value 9 is ignored.
  EXPECT_EQ(GeoJSONBounds(R"({"type":"FeatureCollection","features":[
      {"geometry":{"type":"Point","coordinates":[1,2]},"properties":{"p":[100,200]}},
      {"geometry":{"type":"Point","coordinates":[3,-4,9]}}]})"),
            (std::vector<double>{1, -4, 100, 200}));
  EXPECT_EQ(GeoJSONBounds(R"({"coordinates":[[1,2,3,4]]})"), std::nullopt);
  EXPECT_EQ(GeoJSONBounds("not json"), std::nullopt);
  // Counts the entries of features; JSON without that member counts 0.
  EXPECT_EQ(CountGeoJSONFeatures(R"({"features":[{},{}]})"), 2);
  EXPECT_EQ(CountGeoJSONFeatures("[]"), 0);
}

TEST(ClipGeometryTest, CanonicalFormAndWKT) {
  // The collection type is matched regardless of case, and features with empty coordinates are
  // dropped. Each kept feature gets type Feature and empty properties, while its geometry keeps
  // its own spelling and extra members.
  auto fc = NormalizeFeatureCollection(R"({"type":"FEATURECOLLECTION","features":[
      {"type":"Feature","geometry":{"type":"polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]],"x":1}},
      {"type":"Feature","geometry":{"type":"Polygon","coordinates":[]}}]})");
  ASSERT_TRUE(fc.has_value());
  EXPECT_EQ(*fc,
            R"({"features":[{"geometry":{"coordinates":[[[0,0],[1,0],[1,1],[0,0]]],)"
            R"("type":"polygon","x":1},"properties":{},"type":"Feature"}],"type":"FeatureCollection"})");
  // A lone Feature is not accepted as a collection.
  EXPECT_FALSE(NormalizeFeatureCollection(
                   R"({"type":"Feature","geometry":{"type":"Point","coordinates":[0,0]}})")
                   .has_value());

  // rings only separates refusal (-1) from acceptance; accepted cases check the geometry type.
  struct Case {
    const char* wkt;
    int rings;  // rings of the first polygon; -1: refused
    const char* type;
  } cases[] = {
      {"POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0))", 1, "Polygon"},
      {"polygon((0 0,10 0,10 10,0 10))", 1, "Polygon"},
      {"POLYGON ((0 0, 1 1))", -1, nullptr},
      {"POLYGON Z ((0 0 1, 1 0 1, 1 1 1, 0 0 1))", -1, nullptr},
      {"POLYGON EMPTY", -1, nullptr},
      {"MULTIPOLYGON (((0 0, 1 0, 1 1, 0 0)), ((5 5, 6 5, 6 6, 5 5)))", 1, "MultiPolygon"},
      {"POINT (1 2)", -1, nullptr},
  };
  for (const auto& c : cases) {
    auto doc = WKTToFeatureCollection(c.wkt);
    if (c.rings < 0) {
      ASSERT_FALSE(doc.has_value()) << c.wkt;
      EXPECT_EQ(doc.error().Text(), "clip geometry must be a polygon");
      continue;
    }
    ASSERT_TRUE(doc.has_value()) << c.wkt;
    json g = json::parse(*doc)["features"][0]["geometry"];
    EXPECT_EQ(g["type"], c.type) << c.wkt;
  }
  // The unclosed ring keeps its four points, and no closing point is added.
  json ring = json::parse(*WKTToFeatureCollection("POLYGON ((0 0, 10 0, 10 10, 0 10))"));
  EXPECT_EQ(ring["features"][0]["geometry"]["coordinates"][0].size(), 4u);
  json multi = json::parse(*WKTToFeatureCollection(
      "MULTIPOLYGON (((0 0, 1 0, 1 1, 0 0)), ((5 5, 6 5, 6 6, 5 5)))"));
  // Both polygons of the MultiPolygon stay in one geometry.
  EXPECT_EQ(multi["features"][0]["geometry"]["coordinates"].size(), 2u);

  EXPECT_EQ(ExtractCSVWKT("WKT,id\n\"MULTIPOLYGON (((1 2,3 4,5 6,1 2)))\",1\n"),
            "MULTIPOLYGON (((1 2,3 4,5 6,1 2)))\",1");
  // The geometry text is returned as written, spacing included, and is taken from the first
  // feature only.
  EXPECT_EQ(FirstGeometryJSON(R"({"features":[{"geometry": {"type" : "Point", "coordinates":[1, 2]} ,"p":1},{}]})"),
            R"({"type" : "Point", "coordinates":[1, 2]})");
  // A first feature without a geometry, or text that is not JSON, gives no result.
  EXPECT_EQ(FirstGeometryJSON(R"({"features":[{"properties":{}}]})"), std::nullopt);
  EXPECT_EQ(FirstGeometryJSON("nope"), std::nullopt);
}

// Each input here must be refused by checks that run before any engine call, because this runtime
// has no engine.
TEST(ClipGeometryTest, RefusalsBeforeAnyTool) {
  Runtime rt(RuntimeOptions{}, nullptr);  // no engine: nothing may run
  auto bg = ctx::Context::Background();
  const std::string poly =
      R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]})";
  struct Case {
    std::string geo;
    const char* src;
    const char* dst;
    const char* code;
    const char* message;
  } cases[] = {
      {"", "EPSG:4326", "EPSG:3857", "invalid_parameter", "Clip geometry is required."},
      {std::string(262145, ' '), "EPSG:4326", "EPSG:3857", "invalid_parameter",
       "Clip geometry is too large."},
      {poly, "EPSG:x", "EPSG:3857", "invalid_target_crs",
       "The CRS must be an EPSG code such as EPSG:4326."},
      {poly, "", "EPSG:3857", "invalid_target_crs",
       "The CRS must be an EPSG code such as EPSG:4326."},
      {R"({"type":"Point","coordinates":[0,0]})", "EPSG:4326", "EPSG:3857",
       "invalid_parameter", "Clip GeoJSON must be a Polygon or MultiPolygon."},
  };
  for (const auto& c : cases) {
    auto r = rt.ReprojectGeoJSON(bg, "/tmp/none", c.geo, c.src, c.dst);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A source and target that differ only in case succeed with no engine, so no reprojection runs
  // and the input comes back wrapped as a collection.
  auto same = rt.ReprojectGeoJSON(bg, "/tmp/none", poly, "epsg:3857", "EPSG:3857");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(json::parse(*same)["features"][0]["geometry"]["type"], "Polygon");
}

// Job paths are compared after normalising, so a trailing slash and '.' segments name the same
// lock. A waiter gives up with code timeout once its context deadline passes.
TEST(JobLockTest, SameJobIsSerialisedUnderTheDeadline) {
  Runtime rt(RuntimeOptions{}, nullptr);
  auto held = rt.LockJob(ctx::Context::Background(), "/data/jobs/a/");
  ASSERT_TRUE(held.has_value());
  // Another job is independent.
  EXPECT_TRUE(rt.LockJob(ctx::Context::Background(), "/data/jobs/b").has_value());
  // The holder still has the lock, so this 150 ms wait ends in timeout.
  auto waited = rt.LockJob(
      ctx::Context::Background().WithTimeout(std::chrono::milliseconds(150)), "/data/jobs/./a");
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().code(), "timeout");
  // Releasing the held lock after 100 ms lets the 5 s wait below succeed.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held->reset();
  });
  auto later = rt.LockJob(ctx::Context::Background().WithTimeout(std::chrono::seconds(5)),
                          "/data/jobs/a");
  release.join();
  EXPECT_TRUE(later.has_value());
}

}  // namespace
}  // namespace mirelo::gdal
