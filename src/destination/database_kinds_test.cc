// Database destinations whose configuration is read, defaulted or checked
// wrongly: a refused value let through, a default missing, a target field
// kept on a connection-only spec, a password leaking into the stored form.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "destination/databases.h"
#include "destination/postgis.h"
#include "destination/spec.h"

namespace mirelo::destination {
namespace {

using json = nlohmann::json;

// One parse case. target selects a full target parse with table and write mode, as against a
// connection-only parse. A null want_details means the error must carry no details at all.
struct KindParseCase {
  const char* name;
  const char* type;
  const char* configuration;
  bool target;
  // The stored configuration on success; empty when want_message is set.
  const char* want_config;
  const char* want_message = "";
  json want_details = nullptr;
};

// Each case is parsed as signed in with secrets required. A refusal must have code
// invalid_destination. On success the stored configuration is compared as a string, so key order
// and defaults must match exactly, and the destination id stays empty.
void RunKindParseCases(std::span<const KindParseCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spec in{c.type, "", c.configuration};
    auto got = ParseWith(&in, /*signed_in=*/true, /*require_secrets=*/true, c.target);
    if (*c.want_message != '\0') {
      ASSERT_FALSE(got.has_value()) << got->spec.configuration;
      EXPECT_EQ(got.error().code(), "invalid_destination");
      EXPECT_EQ(got.error().message(), c.want_message);
      if (c.want_details.is_null()) {
        EXPECT_FALSE(got.error().has_details()) << got.error().details().dump();
      } else {
        EXPECT_EQ(got.error().details(), c.want_details);
      }
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->spec.type, c.type);
    EXPECT_EQ(got->spec.destination_id, "");
    EXPECT_EQ(got->spec.configuration, c.want_config);
  }
}

// Key order in the stored form is host, port, database, username, ssl_mode, schema, table,
// write_mode.
TEST(PostGISParseTest, NormalisesAndRefuses) {
  const KindParseCase cases[] = {
      {"empty", "postgis", "", false, "", "PostGIS host is required."},
      {"not json", "postgis", "{host", false, "",
       "PostGIS destination configuration is not valid JSON."},
      {"not an object", "postgis", "[1]", false, "",
       "PostGIS destination configuration is not valid JSON."},
      {"port as text", "postgis", R"({"host":"h","port":"5432"})", false, "",
       "PostGIS destination configuration is not valid JSON."},
      {"port with a fraction", "postgis", R"({"host":"h","port":5432.5})", false, "",
       "PostGIS destination configuration is not valid JSON."},
      {"defaults, trims, ignores unknown keys and letter case of keys", "postgis",
       R"({"HOST":" db1 ","database":"gis","username":"u","bucket":"x"})", false,
       R"({"host":"db1","port":5432,"database":"gis","username":"u","ssl_mode":"prefer"})"},
      {"port too large", "postgis", R"({"host":"h","port":70000,"database":"d","username":"u"})",
       false, "", "PostGIS port is not valid."},
      {"port beyond 32 bits does not wrap", "postgis",
       R"({"host":"h","port":4294972728,"database":"d","username":"u"})", false, "",
       "PostGIS port is not valid."},
      {"negative port", "postgis", R"({"host":"h","port":-1,"database":"d","username":"u"})",
       false, "", "PostGIS port is not valid."},
      {"missing database", "postgis", R"({"host":"h"})", false, "",
       "PostGIS database is required."},
      {"ssl mode folded", "postgis",
       R"({"host":"h","database":"d","username":"u","ssl_mode":" REQUIRE "})", false,
       R"({"host":"h","port":5432,"database":"d","username":"u","ssl_mode":"require"})"},
      {"ssl mode unknown", "postgis",
       R"({"host":"h","database":"d","username":"u","ssl_mode":"strict"})", false, "",
       "PostGIS SSL mode is not valid.", {{"ssl_mode", "strict"}}},
      {"connection only drops table and write mode, keeps schema", "postgis",
       R"({"host":"h","database":"d","username":"u","schema":" staging ","table":"t",
           "write_mode":"append"})",
       false,
       R"({"host":"h","port":5432,"database":"d","username":"u","ssl_mode":"prefer","schema":"staging"})"},
      {"connection only still checks a schema", "postgis",
       R"({"host":"h","database":"d","username":"u","schema":"PG_Temp"})", false, "",
       "PostGIS schema is not valid."},
      {"target defaults", "postgis",
       R"({"host":"h","port":6543,"database":"d","username":"u","table":" roads "})", true,
       R"({"host":"h","port":6543,"database":"d","username":"u","ssl_mode":"prefer","schema":"public","table":"roads","write_mode":"create"})"},
      {"write mode folded", "postgis",
       R"({"host":"h","database":"d","username":"u","table":"t","write_mode":" Append "})", true,
       R"({"host":"h","port":5432,"database":"d","username":"u","ssl_mode":"prefer","schema":"public","table":"t","write_mode":"append"})"},
      {"write mode unknown, details lower-cased", "postgis",
       R"({"host":"h","database":"d","username":"u","table":"t","write_mode":"UPSERT"})", true, "",
       "PostGIS write mode must be create, replace, or append.", {{"write_mode", "upsert"}}},
      {"table missing", "postgis", R"({"host":"h","database":"d","username":"u"})", true, "",
       "PostGIS table is required."},
      {"table malformed reads as missing", "postgis",
       R"({"host":"h","database":"d","username":"u","table":"1bad"})", true, "",
       "PostGIS table is required."},
      {"table number is bad json", "postgis",
       R"({"host":"h","database":"d","username":"u","table":1})", true, "",
       "PostGIS destination configuration is not valid JSON."},
      {"pg_ schema", "postgis",
       R"({"host":"h","database":"d","username":"u","schema":"pg_x","table":"t"})", true, "",
       "PostGIS schema is not valid."},
  };
  RunKindParseCases(cases);
}

TEST(DatabaseKindsParseTest, SQLServerMySQLOracle) {
  const KindParseCase cases[] = {
      {"sqlserver empty", "sqlserver", "{}", false, "", "SQL Server host is required."},
      {"sqlserver bad json", "sqlserver", R"({"trust_server_certificate":"yes"})", false, "",
       "SQL Server destination configuration is not valid JSON."},
      {"sqlserver defaults", "sqlserver", R"({"host":"h","database":"d","username":"u"})", false,
       R"({"host":"h","port":1433,"database":"d","username":"u","encrypt_mode":"required"})"},
      {"sqlserver encrypt folded, trust kept", "sqlserver",
       R"({"host":"h","database":"d","username":"u","encrypt_mode":"Optional",
           "trust_server_certificate":true})",
       false,
       R"({"host":"h","port":1433,"database":"d","username":"u","encrypt_mode":"optional","trust_server_certificate":true})"},
      {"sqlserver encrypt unknown", "sqlserver",
       R"({"host":"h","database":"d","username":"u","encrypt_mode":"strict"})", false, "",
       "SQL Server encryption must be required, optional, or disabled.",
       {{"encrypt_mode", "strict"}}},
      {"sqlserver target schema dbo", "sqlserver",
       R"({"host":"h","database":"d","username":"u","table":"t"})", true,
       R"({"host":"h","port":1433,"database":"d","username":"u","encrypt_mode":"required","schema":"dbo","table":"t","write_mode":"create"})"},
      {"sqlserver reserved schema", "sqlserver",
       R"({"host":"h","database":"d","username":"u","schema":"db_owner","table":"t"})", true, "",
       "SQL Server schema is not valid."},
      {"sqlserver table malformed", "sqlserver",
       R"({"host":"h","database":"d","username":"u","table":"a-b"})", true, "",
       "SQL Server table is required."},
      {"sqlserver write mode", "sqlserver",
       R"({"host":"h","database":"d","username":"u","table":"t","write_mode":"merge"})", true, "",
       "SQL Server write mode must be create, replace, or append.", {{"write_mode", "merge"}}},

      {"mysql empty", "mysql", "", false, "", "MySQL host is required."},
      {"mysql bad json", "mysql", R"({"port":true})", false, "",
       "MySQL destination configuration is not valid JSON."},
      {"mysql defaults, no schema kept", "mysql",
       R"({"host":"h","database":"d","username":"u","schema":"s","table":"t"})", false,
       R"({"host":"h","port":3306,"database":"d","username":"u"})"},
      {"mysql 64-character table", "mysql",
       R"({"host":"h","database":"d","username":"u","table":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
       true,
       R"({"host":"h","port":3306,"database":"d","username":"u","table":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","write_mode":"create"})"},
      {"mysql 65-character table", "mysql",
       R"({"host":"h","database":"d","username":"u","table":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
       true, "", "MySQL table is required."},
      // The password reaches the driver through the environment, so a
      // comma in it cannot re-point the datasource.
      {"mysql password with a comma is kept out of the configuration", "mysql",
       R"({"host":"h","database":"d","username":"u","password":"a,host=evil"})", false,
       R"({"host":"h","port":3306,"database":"d","username":"u"})"},
      {"mysql write mode", "mysql",
       R"({"host":"h","database":"d","username":"u","table":"t","write_mode":"x"})", true, "",
       "MySQL write mode must be create, replace, or append.", {{"write_mode", "x"}}},

      {"oracle empty", "oracle", "{}", false, "", "Oracle host is required."},
      {"oracle bad json", "oracle", "null x", false, "",
       "Oracle Spatial destination configuration is not valid JSON."},
      {"oracle missing service", "oracle", R"({"host":"h","username":"u"})", false, "",
       "Oracle service name is required."},
      {"oracle defaults", "oracle", R"({"host":"h","service_name":"XEPDB1","username":"Gis"})",
       false, R"({"host":"h","port":1521,"service_name":"XEPDB1","username":"Gis"})"},
      {"oracle schema defaults to the username, case kept", "oracle",
       R"({"host":"h","service_name":"s","username":"Gis","table":"T#1$"})", true,
       R"({"host":"h","port":1521,"service_name":"s","username":"Gis","schema":"Gis","table":"T#1$","write_mode":"create"})"},
      {"oracle username default hits a system owner", "oracle",
       R"({"host":"h","service_name":"s","username":"system","table":"t"})", true, "",
       "Oracle schema is not valid."},
      {"oracle system owner accepted without a target", "oracle",
       R"({"host":"h","service_name":"s","username":"system"})", false,
       R"({"host":"h","port":1521,"service_name":"s","username":"system"})"},
      {"oracle table malformed", "oracle",
       R"({"host":"h","service_name":"s","username":"u","table":"#t"})", true, "",
       "Oracle table is required."},
      {"oracle password with a slash", "oracle",
       R"({"host":"h","service_name":"s","username":"u","password":"a/b@c"})", false, "",
       "Oracle password cannot contain / or @."},
      {"oracle write mode", "oracle",
       R"({"host":"h","service_name":"s","username":"u","table":"t","write_mode":"x"})", true, "",
       "Oracle write mode must be create, replace, or append.", {{"write_mode", "x"}}},
  };
  RunKindParseCases(cases);
}

// The configuration holds both database and service_name, so every kind finds its required fields
// and ignores the other. The password moves into Secrets with its spaces, and neither its value
// nor its key stays in the stored configuration.
TEST(DatabaseKindsParseTest, PasswordMovesToSecretsUntrimmed) {
  for (const char* type : {"postgis", "sqlserver", "mysql", "oracle"}) {
    SCOPED_TRACE(type);
    Spec in{type, "",
            R"({"host":"h","database":"d","service_name":"s","username":"u",
                "password":"  pa ss  "})"};
    auto got = ParseConnection(&in, /*signed_in=*/true, /*require_secrets=*/true);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->secrets, Secrets{.password = "  pa ss  "});
    EXPECT_EQ(got->spec.configuration.find("pa ss"), std::string::npos);
    EXPECT_EQ(got->spec.configuration.find("password"), std::string::npos);
  }
  // The password is never required by these kinds.
  Spec none{"postgis", "", R"({"host":"h","database":"d","username":"u"})"};
  // Without a password, parsing still succeeds with secrets required, and Secrets stays empty.
  auto got = ParseConnection(&none, true, true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->secrets, Secrets{});
}

TEST(DatabaseKindsPublicTest, ShowsTargetWhenCompleteElseConnection) {
  // Public lower-cases the type, trims the id and drops the password. A complete target shows in
  // full, defaults included.
  Spec full{"PostGIS", " id ",
            R"({"host":"h","database":"d","username":"u","table":"t","password":"secret"})"};
  EXPECT_EQ(*Public(&full),
            (Spec{"postgis", "id",
                  R"({"host":"h","port":5432,"database":"d","username":"u","ssl_mode":"prefer","schema":"public","table":"t","write_mode":"create"})"}));
  // The table "1x" is not valid, so Public falls back to the connection-only form instead of
  // failing.
  Spec connection{"mysql", "", R"({"host":"h","database":"d","username":"u","table":"1x"})"};
  EXPECT_EQ(Public(&connection)->configuration,
            R"({"host":"h","port":3306,"database":"d","username":"u"})");
}

TEST(PostGISDecodeTest, StoredSpecsAndHelpers) {
  EXPECT_EQ(DecodePostGIS(nullptr, false).error().message(), "PostGIS destination is required.");
  EXPECT_EQ(DecodeSQLServer(nullptr, false).error().message(),
            "SQL Server destination is required.");
  EXPECT_EQ(DecodeMySQL(nullptr, false).error().message(), "MySQL destination is required.");
  EXPECT_EQ(DecodeOracle(nullptr, false).error().message(),
            "Oracle Spatial destination is required.");

  Spec stored{"postgis", "",
              R"({"host":"h","database":"d","username":"u","schema":"s","table":"t",
                  "write_mode":"replace","password":"kept-out"})"};
  // PostGISFromSpec keeps only the connection and schema, so table and write mode come back empty.
  auto from = PostGISFromSpec(&stored);
  ASSERT_TRUE(from.has_value()) << from.error().Text();
  EXPECT_EQ(*from, (PostGISConfig{"h", 5432, "d", "u", "prefer", "s", "", ""}));
  // DecodePostGIS with true gives the table and write mode as well.
  auto run = DecodePostGIS(&stored, true);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->table, "t");
  EXPECT_EQ(run->write_mode, "replace");
  Spec broken{"postgis", "", "{"};
  EXPECT_EQ(PostGISFromSpec(&broken).error().message(),
            "PostGIS destination configuration is not valid JSON.");

  // Each value is single-quoted, client_encoding UTF8 is appended, and no password appears.
  const std::string info = LibpqConnInfo(*from);
  EXPECT_EQ(info,
            "host='h' port='5432' dbname='d' user='u' sslmode='prefer' client_encoding='UTF8'");

  // ValidateSchemaName refuses a blank name as missing. It refuses a pg_ prefix in any case,
  // information_schema, and a leading digit as invalid.
  struct {
    const char* schema;
    const char* want;  // empty: accepted
  } schemas[] = {{"analytics", ""},
                 {"  ", "A PostGIS schema is required."},
                 {"PG_Temp", "PostGIS schema is not valid."},
                 {"information_schema", "PostGIS schema is not valid."},
                 {"9lives", "PostGIS schema is not valid."}};
  for (const auto& s : schemas) {
    SCOPED_TRACE(s.schema);
    auto st = ValidateSchemaName(s.schema);
    if (*s.want == '\0') {
      EXPECT_TRUE(st.has_value());
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().code(), "invalid_destination");
    EXPECT_EQ(st.error().message(), s.want);
  }
}

}  // namespace
}  // namespace mirelo::destination
