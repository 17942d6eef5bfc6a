// The GeoServer destination's configuration rules and the choice and
// checks of the layer a publishing destination sends.
#include "destination/geoserver.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "destination/publish_prep.h"

namespace mirelo::destination {
namespace {

using json = nlohmann::json;

// Besides the error or stored form, each successful row checks that "pw" never appears in the
// stored configuration.
TEST(GeoServerParseTest, Table) {
  const std::string base = R"("url":"https://m.org/geoserver/rest/","username":" admin ")";
  struct Row {
    std::string config;
    bool secrets;
    bool target;
    std::string want;  // the stored configuration, or "code: message"
  };
  // The first row trims " w " and fills in the three default modes; the second maps " Create_New "
  // to "new". A missing workspace fails first, before the store and layer, and 129 bytes of
  // source_layer is one over the limit.
  const Row rows[] = {
      {"{" + base + R"(,"password":" pw ","workspace":" w ","store":"s","layer":"l"})", true, true,
       R"({"url":"https://m.org/geoserver","username":"admin","workspace":"w","store":"s","layer":"l","collision_mode":"fail","publish_as":"vector","store_mode":"new"})"},
      {"{" + base + R"(,"workspace":"w","store":"s","layer":"l","store_mode":" Create_New "})",
       false, true,
       R"({"url":"https://m.org/geoserver","username":"admin","workspace":"w","store":"s","layer":"l","collision_mode":"fail","publish_as":"vector","store_mode":"new"})"},
      {"{" + base + R"(,"workspace":"w","store":"s","layer":"l"})", false, false,
       R"({"url":"https://m.org/geoserver","username":"admin"})"},
      {"{" + base + R"(,"password":"   "})", true, false,
       "invalid_destination: GeoServer password is required."},
      {R"({"url":"ftp://m.org","username":"a"})", false, false,
       "invalid_destination: GeoServer URL must use http or https."},
      {R"({"url":"https://m.org","username":"a\tb"})", false, false,
       "invalid_destination: GeoServer username is required."},
      {"{" + base + R"(,"store":"s","layer":"l"})", false, true,
       "invalid_destination: A workspace is required."},
      {"{" + base + R"(,"workspace":"w","store":"9s","layer":"l"})", false, true,
       "invalid_destination: The store name is not a valid GeoServer name."},
      {"{" + base + R"(,"workspace":"w","store":"s","layer":"l","collision_mode":"replace"})",
       false, true, "invalid_destination: GeoServer collision mode must be fail."},
      {"{" + base + R"(,"workspace":"w","store":"s","layer":"l","publish_as":"raster"})", false,
       true, "invalid_destination: GeoServer can publish vector layers in this version."},
      {"{" + base + R"(,"workspace":"w","store":"s","layer":"l","store_mode":"existing"})",
       false, true,
       "invalid_destination: Choose Create new store. File publication cannot target an "
       "existing store."},
      {"{" + base + R"(,"workspace":"w","store":"s","layer":"l","source_layer":"a\u0085b"})",
       false, true, "invalid_destination: Choose which layer to publish."},
      {"{" + base + R"(,"workspace":"w","store":"s","layer":"l","source_layer":")" +
           std::string(129, 'x') + "\"}",
       false, true, "invalid_destination: Choose which layer to publish."},
      {"[1]", false, false, "invalid_destination: GeoServer destination configuration is not valid JSON."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.config);
    auto got = ParseGeoServer(r.config, r.secrets, r.target);
    if (got) {
      EXPECT_EQ(got->spec.configuration, r.want);
      // The password must never reach the stored JSON.
      EXPECT_EQ(got->spec.configuration.find("pw"), std::string::npos);
    } else {
      EXPECT_EQ(got.error().code() + ": " + got.error().message(), r.want);
    }
  }
  // The password reaches the secrets untrimmed.
  EXPECT_EQ(ParseGeoServer("{" + base + R"(,"password":" pw "})", true, false)->secrets.password,
            " pw ");
  // url and username stay empty; the target check ignores them.
  GeoServerConfig saved;
  saved.workspace = "w";
  saved.store = "s";
  saved.layer = "l";
  EXPECT_TRUE(ValidateGeoServerTarget(saved));
  saved.layer = "bad name";
  // A space in the layer name fails, with the value keyed by its kind.
  EXPECT_EQ(ValidateGeoServerTarget(saved).error().details(), json({{"layer", "bad name"}}));
}

gdal::Layer LayerOf(std::string name, std::string geometry, std::string crs, int64_t count) {
  gdal::Layer l;
  l.name = std::move(name);
  l.geometry_type = std::move(geometry);
  l.crs = std::move(crs);
  l.feature_count = count;
  return l;
}

// The requested name is trimmed and then matched exactly: " rivers " finds "rivers" but "Roads"
// does not find "roads". With several layers and no choice the error lists every name, and a
// dataset with no layers fails as unreadable_dataset.
TEST(PublishLayerTest, ChoiceAndChecks) {
  gdal::Inspection two;
  two.layers = {LayerOf("roads", "LineString", "EPSG:4326", 3),
                LayerOf("rivers", "LineString", "EPSG:4326", 3)};
  EXPECT_EQ(SelectPublishLayer(two, " rivers ").value(), "rivers");
  auto choose = SelectPublishLayer(two, "");
  EXPECT_EQ(choose.error().message(), "Choose which layer to publish.");
  EXPECT_EQ(choose.error().details(), json({{"layers", {"roads", "rivers"}}}));
  auto missing = SelectPublishLayer(two, "Roads");
  EXPECT_EQ(missing.error().message(), "The selected layer is not in this dataset.");
  EXPECT_EQ(missing.error().details(), json({{"layer", "Roads"}}));
  EXPECT_EQ(SelectPublishLayer(gdal::Inspection{}, "").error().code(), "unreadable_dataset");

  // The identity lambda means no name rewriting affects these checks.
  PublishService gs{"GeoServer", "geoserver", [](std::string_view t) { return std::string(t); }};
  struct Row {
    gdal::Layer layer;
    std::string dataset_crs;
    std::string want;  // empty: publishable
  };
  // The second row passes because the dataset's CRS stands in for the layer's empty one, and a
  // count of -1 is not treated as empty. " UNKNOWN " and "None" both count as no geometry. A blank
  // layer CRS with no dataset CRS gives missing_crs naming the service. A count of 0 gives
  // empty_layer.
  const Row rows[] = {
      {LayerOf("a", "Point", "EPSG:4326", 1), "", ""},
      {LayerOf("a", "Point", "", -1), "EPSG:3857", ""},
      {LayerOf("a", " UNKNOWN ", "EPSG:4326", 1), "",
       "invalid_destination: Layer \"a\" has no geometry to publish."},
      {LayerOf("a", "None", "EPSG:4326", 1), "",
       "invalid_destination: Layer \"a\" has no geometry to publish."},
      {LayerOf("a", "Point", " ", 1), "",
       "missing_crs: Layer \"a\" has no CRS. Set a CRS in Convert before publishing to "
       "GeoServer."},
      {LayerOf("a", "Point", "EPSG:4326", 0), "",
       "empty_layer: Layer \"a\" is empty and cannot be published."},
  };
  for (const Row& r : rows) {
    gdal::Inspection one;
    one.crs = r.dataset_crs;
    one.layers = {r.layer};
    // Each dataset holds just the row's layer, named "a".
    Status s = ValidatePublishableLayer(gs, one, "a");
    EXPECT_EQ(s ? "" : s.error().code() + ": " + s.error().message(), r.want);
  }
}

// Raster and mixed datasets are refused with the service's display name, and a blank output path
// gives job_not_ready. With a path set, this test expects runtime_unavailable.
TEST(PublishLayerTest, OpeningChecks) {
  PublishService gn{"GeoNode", "geonode", [](std::string_view t) { return std::string(t); }};
  Input in;
  in.output_path = "/x/out.gpkg";
  for (const char* kind : {"raster", "both"}) {
    in.dataset_kind = kind;
    EXPECT_EQ(CheckPublishable(gn, in).error().message(),
              "GeoNode destination is for vector datasets.");
  }
  in.dataset_kind = "vector";
  in.output_path = " ";
  EXPECT_EQ(CheckPublishable(gn, in).error().code(), "job_not_ready");
  in.output_path = "/x/out.gpkg";
  EXPECT_EQ(CheckPublishable(gn, in).error().code(), "runtime_unavailable");
}

}  // namespace
}  // namespace mirelo::destination
