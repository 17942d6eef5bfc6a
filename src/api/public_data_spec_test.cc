// The web-service bodies as definitions: what a
// saved reference keeps for a browse and for an import, how the inline
// credential collapses, and that no secret is left in the body.
#include "api/public_data_spec.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mirelo::api {
namespace {

using nlohmann::json;

// Each case names a kind, browse or import, a body, and the configuration and source id expected.
// The cases cover both the saved-reference and the inline branches for every kind.
TEST(PublicDataDefinition, SavedReferencesAndInlineDefinitions) {
  struct Case {
    const char* name;
    const char* kind;
    bool for_import;
    json body;
    json want_config;
    // Empty for inline definitions, which carry no source id.
    const char* want_source_id;
  } cases[] = {
      {"stac browse: only the selection that is not blank", "stac", false,
       {{"source_id", " s1 "}, {"url", "http://ignored/"}, {"token", "tok-1"},
        {"collection", " roads "}, {"item", " "}},
       {{"collection", "roads"}}, "s1"},
      {"stac import: the whole selection, always", "stac", true,
       {{"source_id", "s1"}, {"collection", "roads"}},
       {{"collection", "roads"}, {"item", ""}, {"asset", ""}}, "s1"},
      {"ckan browse of a saved portal", "ckan", false,
       {{"source_id", "s2"}, {"package", ""}, {"q", "roads"}}, json::object(), "s2"},
      {"ckan import", "ckan", true, {{"source_id", "s2"}, {"package", " p "}},
       {{"package", "p"}, {"resource", ""}}, "s2"},
      {"ogc browse: a limit above 0 and a box of four", "ogcfeatures", false,
       {{"source_id", "s3"}, {"feature_limit", 10}, {"bbox", {1, 2, 3, 4}}},
       {{"feature_limit", 10}, {"bbox", {1, 2, 3, 4}}}, "s3"},
      {"ogc import: the collection always, no limit of 0", "ogcfeatures", true,
       {{"source_id", "s3"}, {"feature_limit", 0}, {"bbox", {1, 2, 3}}}, {{"collection", ""}},
       "s3"},
      {"stac inline: token before api_key before password, values as sent", "stac", false,
       {{"url", " http://stac.test/ "}, {"token", " tok-1 "}, {"api_key", "key-2"},
        {"password", "pw-3"}, {"datetime", "2020"}, {"next", "n"}},
       {{"url", " http://stac.test/ "}, {"auth_type", ""}, {"username", ""},
        {"password", "tok-1"}, {"api_key_name", ""}, {"api_key_in", ""}, {"collection", ""},
        {"item", ""}, {"asset", ""}},
       ""},
      {"ckan inline: api_key when the token is blank", "ckan", true,
       {{"url", "u"}, {"token", "  "}, {"api_key", " key-2 "}, {"password", "pw-3"}},
       {{"url", "u"}, {"auth_type", ""}, {"password", "key-2"}, {"package", ""}, {"resource", ""}},
       ""},
      {"ogc inline: the password alone, a box of five dropped", "ogcfeatures", false,
       {{"url", "u"}, {"password", " pw-3 "}, {"bbox", {1, 2, 3, 4, 5}}},
       {{"url", "u"}, {"auth_type", ""}, {"username", ""}, {"password", " pw-3 "},
        {"api_key_name", ""}, {"api_key_in", ""}, {"protocol", ""}, {"collection", ""},
        {"feature_limit", 0}},
       ""},
      {"geoserver browse: the workspace alone, even beside a layer", "geoserver", false,
       {{"source_id", "g1"}, {"workspace", " w "}, {"layer", "roads"}, {"password", "pw"}},
       {{"workspace", "w"}}, "g1"},
      {"geoserver browse without a workspace", "geoserver", false,
       {{"source_id", "g1"}, {"workspace", " "}}, json::object(), "g1"},
      {"geoserver import: workspace and layer, always", "geoserver", true,
       {{"source_id", "g1"}, {"layer", " roads "}}, {{"workspace", ""}, {"layer", "roads"}},
       "g1"},
      {"geoserver inline: the password as sent, no token taken", "geoserver", true,
       {{"url", "u"}, {"username", " admin "}, {"password", " pw-3 "}, {"token", "tok-1"},
        {"workspace", " w "}, {"layer", "l"}},
       {{"url", "u"}, {"username", " admin "}, {"password", " pw-3 "}, {"workspace", " w "},
        {"layer", "l"}},
       ""},
      {"geonode import: only what is set, an id above 0", "geonode", true,
       {{"source_id", "n1"}, {"resource_id", 7}, {"name", " "}, {"alternate", " geonode:roads "}},
       {{"resource_id", 7}, {"alternate", "geonode:roads"}}, "n1"},
      {"geonode browse: an id of 0 left out", "geonode", false,
       {{"source_id", "n1"}, {"resource_id", 0}, {"name", "roads"}}, {{"name", "roads"}}, "n1"},
      {"geonode inline: a token of spaces counts as absent", "geonode", false,
       {{"url", "u"}, {"auth_type", "token"}, {"token", "   "}, {"password", " pw-3 "}},
       {{"url", "u"}, {"auth_type", "token"}, {"username", ""}, {"password", " pw-3 "},
        {"resource_id", 0}, {"name", ""}, {"alternate", ""}},
       ""},
      {"geonode inline: the trimmed token wins, the id always", "geonode", true,
       {{"url", "u"}, {"token", " tok-1 "}, {"password", "pw-3"}, {"resource_id", 12}},
       {{"url", "u"}, {"auth_type", ""}, {"username", ""}, {"password", "tok-1"},
        {"resource_id", 12}, {"name", ""}, {"alternate", ""}},
       ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PublicDataDefinition(c.kind, c.for_import, c.body);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->spec.type, c.kind);
    EXPECT_EQ(got->spec.source_id, c.want_source_id);
    // The configuration is parsed before comparing, so key order in the serialised text does not
    // matter.
    EXPECT_EQ(json::parse(got->spec.configuration), c.want_config);
    for (const char* key : {"password", "token", "api_key"}) {
      // Only keys the case sent are checked, so the lookup never adds a key to the body.
      if (c.body.contains(key)) {
        EXPECT_EQ(c.body[key], "") << key << " left in the body";
      }
    }
  }
}

// One body serves both stac and ckan. The texts come back trimmed, a six-number bbox is kept as
// sent, and a negative start passes through without a range check.
TEST(PublicDataDefinition, BrowsingFieldsBesideTheDefinition) {
  json body = {{"url", "u"}, {"collection", " roads "}, {"item", " i "}, {"datetime", " 2020 "},
               {"next", " n "}, {"bbox", {1, 2, 3, 4, 5, 6}}, {"limit", 500}, {"start", -5},
               {"q", " water "}, {"package", " p "}};
  // The call empties secrets in body, but this body has none, so the ckan call below reads the
  // same input.
  auto stac = PublicDataDefinition("stac", false, body);
  ASSERT_TRUE(stac) << stac.error().Text();
  EXPECT_EQ(stac->collection, "roads");
  EXPECT_EQ(stac->item, "i");
  EXPECT_EQ(stac->datetime, "2020");
  EXPECT_EQ(stac->next, "n");
  EXPECT_EQ(stac->bbox, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(stac->limit, 500);
  // Browsing fields never enter the definition.
  json config = json::parse(stac->spec.configuration);
  // These keys stay beside the definition and never enter its configuration.
  for (const char* key : {"bbox", "datetime", "limit", "next"}) EXPECT_FALSE(config.contains(key));

  auto ckan = PublicDataDefinition("ckan", false, body);
  ASSERT_TRUE(ckan);
  EXPECT_EQ(ckan->q, "water");
  EXPECT_EQ(ckan->start, -5);
  EXPECT_EQ(ckan->package, "p");
  EXPECT_FALSE(json::parse(ckan->spec.configuration).contains("q"));
}

// Each case has one field of the wrong type next to one secret, and expects both the error and the
// emptied secret.
TEST(PublicDataDefinition, UnreadableBodiesStillLoseTheirSecrets) {
  struct Case {
    const char* name;
    json body;
  } cases[] = {
      {"a number where text goes", {{"url", 5}, {"password", "pw-3"}}},
      {"a box of text", {{"bbox", {"a"}}, {"token", "tok-1"}}},
      {"a limit of text", {{"limit", "ten"}, {"api_key", "key-2"}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PublicDataDefinition("stac", false, c.body);
    ASSERT_FALSE(got);
    // The assertion pins the exact unreadable-JSON message.
    EXPECT_EQ(got.error().message(), "The request JSON could not be read.");
    for (const char* key : {"password", "token", "api_key"}) {
      if (c.body.contains(key)) {
        EXPECT_EQ(c.body[key], "");
      }
    }
  }
}

}  // namespace
}  // namespace mirelo::api
