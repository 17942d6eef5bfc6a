// A saved source is written once, then read back as a stored row and shown
// through Public many times: a normaliser that is not stable under its own
// output would change a saved source every time it is read.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "source/parse.h"

namespace mirelo::source {
namespace {

TEST(KindsRoundTripTest, StoredConfigurationIsStable) {
  struct Case {
    const char* type;
    const char* configuration;  // as a user creates the source
  };
  const Case cases[] = {
      {"postgis",
       R"({"host":" db ","database":"gis","username":"u","password":"p","SSL_MODE":"Require"})"},
      {"sqlserver",
       R"({"host":"db","database":"d","username":"u","password":"p","trust_server_certificate":true})"},
      {"mysql",
       R"({"host":"db","port":3307,"database":"d","username":"u","password":"p"})"},
      {"oracle",
       R"({"host":"db","service_name":"XE","username":"u","password":"p"})"},
      {"s3",
       R"({"bucket":"b","endpoint":"minio:9000/x","access_key":"a","secret_key":"s","key":"k"})"},
      {"azureblob",
       R"({"account":"Acct1","container":"c","sas_token":"https://acct1.blob.core.windows.net/c?sig=1"})"},
      {"gdrive", R"({"connection_id":"c1","email":"e@x","file_id":"f"})"},
      {"bigquery",
       R"({"project":"p-12345","credentials":{"type":"service_account","client_email":"a@b",)"
       R"("private_key":"k"}})"},
      {"snowflake",
       R"({"account":"a1","username":"u","warehouse":"W","role":"R","password":"p"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto created = ParseConnection({c.type, "", c.configuration}, true, true);
    ASSERT_TRUE(created) << created.error().message();
    auto stored = ParseConnection(created->spec, true, false);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->spec.configuration, created->spec.configuration);
    EXPECT_TRUE(stored->secrets.empty());
    std::optional<Spec> shown = Public(created->spec);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->configuration, created->spec.configuration);
  }
}

}  // namespace
}  // namespace mirelo::source
