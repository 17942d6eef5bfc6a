// The GeoNode destination's configuration rules: authentication, the one
// secret, permissions, keywords, titles and names, targets.
#include "destination/geonode.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "destination/target.h"

namespace mirelo::destination {
namespace {

using json = nlohmann::json;

// Each row goes through ParseGeoNode with its two flags. The result is compared with either the
// stored configuration, byte for byte, or the error as "code: message", so key order and dropped
// keys are pinned too.
TEST(GeoNodeParseTest, Table) {
  const std::string url = R"("url":" https://node.org/api/v2/ ")";
  // secrets and target are passed as require_secrets and require_target.
  struct Row {
    std::string config;
    bool secrets;
    bool target;
    std::string want;  // the stored configuration, or "code: message"
  };
  // In the first row the keywords ["Roads","roads"," ","Rivers"] become ["Roads","Rivers"]: the
  // blank one is dropped, and "roads", which differs from "Roads" only in case, is dropped as a
  // repeat, keeping the first spelling. "Public" becomes "public_view", auth_type defaults to
  // "password", and the password never appears in the stored string.
  const Row rows[] = {
      {"{" + url + R"(,"username":" ann ","password":"pw","title":" Roads ",
          "keywords":["Roads","roads"," ","Rivers"],"permission_mode":"Public"})",
       true, true,
       R"({"url":"https://node.org","auth_type":"password","username":"ann","title":"Roads","keywords":["Roads","Rivers"],"permission_mode":"public_view"})"},
      {"{" + url + R"(,"auth_type":"Bearer","username":"ann","token":"t","title":"2024 Roads!"})",
       true, true,
       R"({"url":"https://node.org","auth_type":"token","title":"2024 Roads!","permission_mode":"private"})"},
      {"{" + url + R"(,"username":"ann","title":"T","resource_name":"r"})", false, false,
       R"({"url":"https://node.org","auth_type":"password","username":"ann"})"},
      {"{" + url + R"(,"password":" "})", true, false,
       "invalid_destination: A GeoNode API token is required."},
      {"{" + url + R"(,"auth_type":"basic","username":"ann"})", true, false,
       "invalid_destination: GeoNode password is required."},
      {"{" + url + R"(,"auth_type":"user"})", false, false,
       "invalid_destination: GeoNode username is required."},
      {R"({"url":"ftp://node.org"})", false, false,
       "invalid_destination: GeoNode URL must use http or https."},
      {"{" + url + R"(,"token":"t"})", false, true, "invalid_destination: A title is required."},
      {"{" + url + R"(,"title":")" + std::string(256, 'x') + "\"}", false, true,
       "invalid_destination: The title is too long."},
      {"{" + url + R"(,"title":"T","resource_name":"9r"})", false, true,
       "invalid_destination: The resource name is not a valid GeoNode name."},
      {"{" + url + R"(,"title":"T","permission_mode":"shared"})", false, true,
       "invalid_destination: GeoNode permissions must be Private or Public view."},
      {"{" + url + R"(,"auth_type":"oauth","title":"T"})", false, true,
       "invalid_destination: GeoNode authentication must be token or password."},
      {"{" + url + R"(,"title":"T","source_layer":"a\u0085b"})", false, true,
       "invalid_destination: Choose which layer to publish."},
      {"{" + url + R"(,"keywords":"roads"})", false, false,
       "invalid_destination: GeoNode destination configuration is not valid JSON."},
  };
  // Other rows show that "Bearer" is read as token auth and the username is then dropped, that
  // permissions default to private, and that without require_target the title and resource_name
  // are dropped. A password of one space with no auth_type fails with the token message. A
  // keywords value given as a string rather than an array fails as invalid JSON.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.config);
    auto got = ParseGeoNode(r.config, r.secrets, r.target);
    if (got) {
      EXPECT_EQ(got->spec.configuration, r.want);
    } else {
      EXPECT_EQ(got.error().code() + ": " + got.error().message(), r.want);
    }
  }
  // A token wins over a password whatever the authentication; a password
  // is kept as given.
  auto both = ParseGeoNode("{" + url + R"(,"username":"a","token":" t ","password":"p"})", true,
                           false);
  // With both secrets present the token " t " wins, and it is trimmed.
  EXPECT_EQ(both->secrets.password, "t");
  // The password must not leak into the stored configuration.
  EXPECT_EQ(both->spec.configuration.find("\"p\""), std::string::npos);
  // A password alone keeps its surrounding spaces.
  EXPECT_EQ(ParseGeoNode("{" + url + R"(,"password":" p "})", true, false)->secrets.password,
            " p ");
  auto oauth = ParseGeoNode("{" + url + R"(,"auth_type":"oauth","title":"T"})", false, true);
  // The rejected value is reported in details under its own field name.
  EXPECT_EQ(oauth.error().details(), json({{"auth_type", "oauth"}}));
}

// A job target carries only publication fields, so url, auth_type and username are left empty here
// and still pass.
TEST(GeoNodeTargetTest, JobTargetsAndRunTargets) {
  GeoNodeConfig job;
  job.title = "Roads";
  // A mixed-case "View" is accepted as a permission.
  job.permission_mode = "View";
  EXPECT_TRUE(ValidateGeoNodeTarget(job));
  job.title = "12 !!";  // derives "dataset"
  EXPECT_TRUE(ValidateGeoNodeTarget(job));
  job.permission_mode = "everyone";
  // An unknown permission fails with the value echoed in details.
  EXPECT_EQ(ValidateGeoNodeTarget(job).error().details(), json({{"permission_mode", "everyone"}}));

  // A run target replaces every publication field of the saved record.
  Spec saved{"geonode", "d1",
             R"({"url":"https://node.org","auth_type":"password","username":"ann","title":"Old"})"};
  // The run target replaces title and keywords but keeps the saved connection fields and
  // destination_id. permission_mode, absent from both, comes back as "private".
  auto applied = ApplyTarget(&saved, R"({"title":"New","keywords":["k"]})");
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->destination_id, "d1");
  EXPECT_EQ(json::parse(applied->configuration),
            json::parse(R"({"url":"https://node.org","auth_type":"password","username":"ann",
                            "title":"New","keywords":["k"],"permission_mode":"private"})"));
  // A "null" target clears every publication field, so the title check fails.
  auto untitled = ApplyTarget(&saved, "null");
  EXPECT_EQ(untitled.error().message(), "A title is required.");
}

}  // namespace
}  // namespace mirelo::destination
