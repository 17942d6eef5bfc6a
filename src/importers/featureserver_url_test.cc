// FeatureServer addresses split into the wrong service or layer, or
// accepted when they name something else.
#include "importers/featureserver_url.h"

#include <gtest/gtest.h>

namespace mirelo::importers {
namespace {

// Stands for an absent layer. Parsed layers are digit strings and so never negative, which means
// it cannot match a real one.
constexpr int64_t kNone = -100;

// Each row runs under a trace naming its input, so a failing row can be told apart from the
// others.
TEST(ParseFeatureServerURLTest, Table) {
  const std::string base = "https://gis.example.org/arcgis/rest/services/Roads/FeatureServer";
  struct Row {
    std::string in;
    std::string service;  // empty: refused
    int64_t layer;
    const char* code;
    const char* message;
  };
  // Accepted rows expect the query, fragment, credentials and trailing slash to be dropped.
  // Refused rows cover a sign, a decimal, a stray segment, a MapServer, a blank input and a
  // non-http scheme.
  const Row rows[] = {
      {base, base, kNone, "", ""},
      {base + "/", base, kNone, "", ""},
      {base + "/query", base, kNone, "", ""},
      {base + "/info", base, kNone, "", ""},
      {base + "/3", base, 3, "", ""},
      {base + "/3/query?where=1%3D1&token=abc#x", base, 3, "", ""},
      {"https://user:pw@gis.example.org/arcgis/rest/services/Roads/FeatureServer/0/", base, 0, "",
       ""},
      {"https://gis.example.org/a/FEATURESERVER/2/Legend",
       "https://gis.example.org/a/FEATURESERVER", 2, "", ""},
      {"https://gis.example.org/a/MapServer/FeatureServer", "https://gis.example.org/a/MapServer/FeatureServer",
       kNone, "", ""},
      {base + "/-1", "", 0, "invalid_featureserver", "This URL is not an ArcGIS FeatureServer."},
      {base + "/2/foo", "", 0, "invalid_featureserver", "This URL is not an ArcGIS FeatureServer."},
      {base + "/1.5", "", 0, "invalid_featureserver", "This URL is not an ArcGIS FeatureServer."},
      {"https://gis.example.org/a/MapServer/0", "", 0, "invalid_featureserver",
       "This URL is a MapServer, not a FeatureServer."},
      {"https://gis.example.org/data.zip", "", 0, "invalid_featureserver",
       "This URL is not an ArcGIS FeatureServer."},
      {"  ", "", 0, "invalid_url", "A FeatureServer URL is required."},
      {"ftp://gis.example.org/FeatureServer", "", 0, "invalid_url",
       "Only http and https URLs can be imported."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    auto got = ParseFeatureServerURL(row.in);
    // An empty expected service marks a refused row, whose layer field is then ignored.
    if (!row.service.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->service_url, row.service);
      // value_or maps an absent layer to kNone, so present and absent layers compare as plain
      // numbers.
      EXPECT_EQ(got->layer_id.value_or(kNone), row.layer);
    } else {
      // Refused rows check both the error code and the exact message text.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), row.code);
      EXPECT_EQ(got.error().message(), row.message);
    }
  }
}

// A trailing slash on the service must not produce two slashes before the layer.
TEST(LayerURLTest, OneSlashBeforeTheLayer) {
  EXPECT_EQ(LayerURL("https://e.org/FeatureServer", 0), "https://e.org/FeatureServer/0");
  EXPECT_EQ(LayerURL("https://e.org/FeatureServer/", 12), "https://e.org/FeatureServer/12");
}

}  // namespace
}  // namespace mirelo::importers
