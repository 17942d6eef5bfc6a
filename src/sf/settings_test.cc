// Snowflake names let through that would break the SQL the client builds,
// or refused wrongly; authentication methods mapped wrongly.
#include "sf/settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "strx/ascii.h"

namespace mirelo::sf {
namespace {

TEST(SnowflakeSettingsTest, Rules) {
  struct Case {
    Status (*check)(std::string_view);
    std::string value;
    const char* want_message;  // empty: accepted
    const char* detail_key = "";
  };
  const Case cases[] = {
      {ValidateAccount, " xy12345.eu-central-1 ", ""},
      {ValidateAccount, "myorg-account_1", ""},
      {ValidateAccount, "", "A Snowflake account identifier is required."},
      {ValidateAccount, "-acct", "Snowflake account identifier is not valid.",
       "account"},
      {ValidateAccount, std::string(256, 'a'),
       "Snowflake account identifier is not valid.", "account"},
      {ValidateUsername, "loader.svc$-1", ""},
      {ValidateUsername, " ", "A Snowflake username is required."},
      {ValidateUsername, "me@example.com", "Snowflake username is not valid.",
       "username"},
      {ValidateRole, "  ", ""},
      {ValidateRole, " LOADER_ROLE ", ""},
      {ValidateRole, "my.role", "Snowflake role is not valid.", "role"},
      {ValidateWarehouse, "MY_DB$1", ""},
      {ValidateWarehouse, "", "A Snowflake warehouse is required."},
      {ValidateDatabase, "_tmp", ""},
      {ValidateDatabase, "1DB", "Snowflake database is not valid.", "database"},
      {ValidateDatabase, "my-db", "Snowflake database is not valid.",
       "database"},
      {ValidateSchema, "db.schema", "Snowflake schema is not valid.", "schema"},
      {ValidateSchema, "", "A Snowflake schema is required."},
      {ValidateTable, "a b", "Snowflake table is not valid.", "table"},
      {ValidateTable, "t\"x", "Snowflake table is not valid.", "table"},
      {ValidateTable, std::string(255, 't'), ""},
      {ValidateTable, std::string(256, 't'), "Snowflake table is not valid.",
       "table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 40));
    Status got = c.check(c.value);
    if (*c.want_message == '\0') {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "invalid_parameter");
    EXPECT_EQ(got.error().message(), c.want_message);
    if (*c.detail_key == '\0') {
      EXPECT_FALSE(got.error().has_details());
    } else {
      EXPECT_EQ(got.error().details(),
                nlohmann::json(
                    {{c.detail_key, std::string(strx::TrimSpace(c.value))}}));
    }
  }
}

TEST(SnowflakeSettingsTest, AuthMethodsAndQuoting) {
  for (const char* m : {"", " Password ", "pwd", "USERPASS", "snowflake",
                        "username_password"}) {
    EXPECT_EQ(NormalizeAuth(m), "password") << m;
  }
  for (const char* m : {" KeyPair ", "private_key", "privatekey", "key", "JWT",
                        "snowflake_jwt"}) {
    EXPECT_EQ(NormalizeAuth(m), "private_key") << m;
  }
  EXPECT_EQ(NormalizeAuth(" OAuth "), "oauth");
  EXPECT_EQ(QuoteIdent(" a\"b "), "\"a\"\"b\"");
  const std::string_view names[] = {"SALES", " ", "roads"};
  EXPECT_EQ(Qualify(names), "\"SALES\".\"roads\"");
}

TEST(SnowflakeSettingsTest, AllSecretsAddTheKeyLines) {
  Secrets s{.password = "pw",
            .private_key =
                "-----BEGIN PRIVATE KEY-----\nABCDEFGHIJKL\n-----END PRIVATE "
                "KEY-----",
            .passphrase = ""};
  const std::vector<std::string> want = {"pw", s.private_key, "", s.private_key,
                                         "ABCDEFGHIJKL"};
  EXPECT_EQ(s.AllSecrets(), want);
}

}  // namespace
}  // namespace mirelo::sf
