// A written configuration that reads back differently: every kind's
// normalised form must be a fixed point of its own parse, or a saved source
// would drift each time it is read, updated and written again.
#include <gtest/gtest.h>

#include "source/kind_test_util.h"
#include "source/parse.h"

namespace mirelo::source {
namespace {

using testing::Def;

TEST(NormalizedFormTest, ReadsBackUnchanged) {
  struct Row {
    const char* type;
    const char* config;
  };
  const Row rows[] = {
      {"url", R"({"url":" HTTPS://e.org/a b.zip?q=1 2#f g "})"},
      {"http",
       R"({"method":"post","url":"https://e.org/x?y=1","auth_type":"API_KEY","api_key_in":"QUERY","query":[{"key":" a ","value":" b "}],"headers":[{"key":"X-A","value":"1"}],"body_type":"Form","form":[{"key":"f","value":"v"}]})"},
      {"ckan", R"({"url":"https://d.org/ckan/api/3/action/x","auth_type":"API_TOKEN","package":" p ","resource":"r"})"},
      {"stac", R"({"url":"https://s.org/stac/","auth_type":"basic","username":" u ","collection":" c ","item":"i","asset":"a"})"},
      {"ogcfeatures", R"({"url":"https://o.org/ogc","protocol":"OAPIF","collection":"c","feature_limit":3,"bbox":[0.1,-1e-7,1e21,2]})"},
      {"featureserver", R"({"url":"https://g.org/a/FeatureServer/7/query?x=1"})"},
      {"geonode", R"({"url":"https://g.org/api/v2/","username":"u","resource_id":3,"name":"n"})"},
      {"geoserver", R"({"url":"https://m.org/geoserver/rest","username":"a","layer":"w:l"})"},
      {"hub", R"({"url":"https://h.org/api/v1/","dataset":"d","version":"v3","folder_id":2})"},
      {"qfieldcloud", R"({"url":"https://q.org/api/v1","username":"u"})"},
      {"merginmaps", R"({"url":"https://m.org//","username":"u"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + row.config);
    for (bool resource : {false, true}) {
      auto once = ParseWith(Def(row.type, row.config), true, false, resource, Kinds());
      ASSERT_TRUE(once) << once.error().message();
      auto twice =
          ParseWith(Def(row.type, once->spec.configuration), true, false, resource, Kinds());
      ASSERT_TRUE(twice) << twice.error().message();
      EXPECT_EQ(twice->spec.configuration, once->spec.configuration);
    }
  }
}

}  // namespace
}  // namespace mirelo::source
