// Database source definitions normalised wrongly, a connector refusal that
// keeps its connector code, a selection lost or a password leaking into a
// stored configuration.
#include "source/kinds_database.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "source/kind_cases_testutil.h"
#include "source/parse.h"
#include "strx/ascii.h"

namespace mirelo::source {
namespace {

using testing::Case;
using testing::kCreate;
using testing::kPublic;
using testing::kRun;
using testing::kStored;
using testing::RunCases;

// Padded values show which fields are trimmed and which are not. The blank schema takes the
// default "public", and the padded password must come through as " pw ".
constexpr const char* kPG =
    R"({"host":" db.example ","database":" gis ","username":" reader ","password":" pw ",)"
    R"("schema":" ","table":" roads "})";

TEST(DatabaseKindsTest, PostGISOverFlags) {
  // The normalised connection expected from kPG: trimmed fields plus the connector's defaults,
  // port 5432 and ssl_mode "prefer", which kPG does not give.
  const std::string conn =
      R"({"host":"db.example","port":5432,"database":"gis","username":"reader","ssl_mode":"prefer")";
  // Run and public rows keep the resource: the blank schema becomes "public" and " roads " becomes
  // "roads".
  const std::string run = conn + R"(,"schema":"public","table":"roads"})";
  // Create and stored rows drop schema and table, leaving only the connection.
  const std::string bare = conn + "}";
  // Each row gives name, parse, mode, input, expected configuration and secrets, or an expected
  // refusal code, message and optionally details. The rows cover both requirement flags, key-case
  // handling, port range and type, and trailing JSON text.
  RunCases({
      {"run: schema defaults, table trimmed, password untrimmed",
       ParsePostGIS,
       kRun,
       kPG,
       run.c_str(),
       {.password = " pw "}},
      {"create drops schema and table",
       ParsePostGIS,
       kCreate,
       kPG,
       bare.c_str(),
       {.password = " pw "}},
      {"stored row",
       ParsePostGIS,
       kStored,
       kPG,
       bare.c_str(),
       {.password = " pw "}},
      {"public keeps a valid selection",
       ParsePostGIS,
       kPublic,
       kPG,
       run.c_str(),
       {.password = " pw "}},
      {"blank password refused when required",
       ParsePostGIS,
       kCreate,
       R"({"host":"h","database":"d","username":"u","password":"   "})",
       "",
       {},
       "invalid_source",
       "A PostGIS password is required."},
      {"blank password passed on when not required",
       ParsePostGIS,
       kStored,
       R"({"host":"h","database":"d","username":"u","password":"   "})",
       R"({"host":"h","port":5432,"database":"d","username":"u","ssl_mode":"prefer"})",
       {.password = "   "}},
      {"keys in any case, exact key preferred",
       ParsePostGIS,
       kStored,
       R"({"HOST":"other","host":"h","Database":"d","USERNAME":"u","Port":6543,"SSL_MODE":"REQUIRE"})",
       R"({"host":"h","port":6543,"database":"d","username":"u","ssl_mode":"require"})",
       {}},
      {"unknown ssl mode keeps its connector message",
       ParsePostGIS,
       kStored,
       R"({"host":"h","database":"d","username":"u","ssl_mode":" Maybe "})",
       "",
       {},
       "invalid_source",
       "PostGIS SSL mode is not valid.",
       R"({"ssl_mode":"maybe"})"},
      {"missing host",
       ParsePostGIS,
       kStored,
       "null",
       "",
       {},
       "invalid_source",
       "PostGIS host is required."},
      {"port out of range",
       ParsePostGIS,
       kStored,
       R"({"host":"h","database":"d","username":"u","port":70000})",
       "",
       {},
       "invalid_source",
       "PostGIS port is not valid."},
      {"port beyond int does not wrap",
       ParsePostGIS,
       kStored,
       R"({"host":"h","database":"d","username":"u","port":4294972728})",
       "",
       {},
       "invalid_source",
       "PostGIS port is not valid."},
      {"port as a string",
       ParsePostGIS,
       kStored,
       R"({"host":"h","database":"d","username":"u","port":"5432"})",
       "",
       {},
       "invalid_source",
       "PostGIS source configuration is not valid JSON."},
      {"text after the object",
       ParsePostGIS,
       kStored,
       R"({"host":"h"} {})",
       "",
       {},
       "invalid_source",
       "PostGIS source configuration is not valid JSON."},
      {"reserved schema",
       ParsePostGIS,
       kRun,
       R"({"host":"h","database":"d","username":"u","password":"p","schema":"pg_temp","table":"t"})",
       "",
       {},
       "invalid_source",
       "PostGIS schema is not valid."},
      {"run without table",
       ParsePostGIS,
       kRun,
       R"({"host":"h","database":"d","username":"u","password":"p"})",
       "",
       {},
       "invalid_source",
       "A PostGIS table is required."},
  });
}

// Applies the same checks to SQL Server, MySQL, Oracle and DuckDB. They cover each kind's defaults
// and its connector's password rule, which applies only when credentials are required.
TEST(DatabaseKindsTest, OtherServerKindsOverFlags) {
  // Refusal rows expect the connector's message unchanged under "invalid_source", with details
  // such as {"encrypt_mode":"strict"} where the connector supplies them.
  RunCases({
      {"sqlserver run: dbo, required encryption, no trust flag",
       ParseSQLServer,
       kRun,
       R"({"host":"h","database":"d","username":"u","password":"p","table":" t ",)"
       R"("trust_server_certificate":false})",
       R"({"host":"h","port":1433,"database":"d","username":"u","encrypt_mode":"required",)"
       R"("schema":"dbo","table":"t"})",
       {.password = "p"}},
      {"sqlserver create keeps trust and mode",
       ParseSQLServer,
       kCreate,
       R"({"host":"h","database":"d","username":"u","password":"p","encrypt_mode":" Optional ",)"
       R"("trust_server_certificate":true,"schema":"s","table":"t"})",
       R"({"host":"h","port":1433,"database":"d","username":"u","encrypt_mode":"optional",)"
       R"("trust_server_certificate":true})",
       {.password = "p"}},
      {"sqlserver blank password",
       ParseSQLServer,
       kCreate,
       R"({"host":"h","database":"d","username":"u"})",
       "",
       {},
       "invalid_source",
       "A SQL Server password is required."},
      {"sqlserver bad encryption",
       ParseSQLServer,
       kStored,
       R"({"host":"h","database":"d","username":"u","encrypt_mode":"strict"})",
       "",
       {},
       "invalid_source",
       "SQL Server encryption must be required, optional, or disabled.",
       R"({"encrypt_mode":"strict"})"},
      {"sqlserver trust flag as text",
       ParseSQLServer,
       kStored,
       R"({"host":"h","database":"d","username":"u","trust_server_certificate":"yes"})",
       "",
       {},
       "invalid_source",
       "SQL Server source configuration is not valid JSON."},
      {"mysql run",
       ParseMySQL,
       kRun,
       R"({"host":"h","database":"d","username":"u","password":"p","table":" t "})",
       R"({"host":"h","port":3306,"database":"d","username":"u","table":"t"})",
       {.password = "p"}},
      {"mysql comma password refused when required",
       ParseMySQL,
       kCreate,
       R"({"host":"h","database":"d","username":"u","password":"a,host=evil"})",
       "",
       {},
       "invalid_source",
       "MySQL password cannot contain comma or equals."},
      {"mysql comma password passed on when not required",
       ParseMySQL,
       kStored,
       R"({"host":"h","database":"d","username":"u","password":"a,b"})",
       R"({"host":"h","port":3306,"database":"d","username":"u"})",
       {.password = "a,b"}},
      {"mysql missing password",
       ParseMySQL,
       kCreate,
       R"({"host":"h","database":"d","username":"u"})",
       "",
       {},
       "invalid_source",
       "A MySQL password is required."},
      {"oracle run: schema is the username",
       ParseOracle,
       kRun,
       R"({"host":"h","service_name":" XE ","username":" scott ","password":"p","table":"t"})",
       R"({"host":"h","port":1521,"service_name":"XE","username":"scott","schema":"scott",)"
       R"("table":"t"})",
       {.password = "p"}},
      {"oracle at-sign password refused when required",
       ParseOracle,
       kCreate,
       R"({"host":"h","service_name":"XE","username":"u","password":"p@other"})",
       "",
       {},
       "invalid_source",
       "Oracle password cannot contain / or @."},
      {"oracle at-sign password passed on when not required",
       ParseOracle,
       kStored,
       R"({"host":"h","service_name":"XE","username":"u","password":"p@other"})",
       R"({"host":"h","port":1521,"service_name":"XE","username":"u"})",
       {.password = "p@other"}},
      {"oracle system owner as default schema",
       ParseOracle,
       kPublic,
       R"({"host":"h","service_name":"XE","username":"SYS","table":"t"})",
       "",
       {},
       "invalid_source",
       "Oracle schema is not valid."},
      {"oracle service name missing",
       ParseOracle,
       kStored,
       R"({"host":"h","username":"u"})",
       "",
       {},
       "invalid_source",
       "Oracle service name is required."},
      {"oracle malformed",
       ParseOracle,
       kStored,
       "[",
       "",
       {},
       "invalid_source",
       "Oracle Spatial source configuration is not valid JSON."},
      {"duckdb empty without selection", ParseDuckDB, kStored, "{}", "{}", {}},
      {"duckdb table kept unchecked without selection",
       ParseDuckDB,
       kStored,
       R"({"table":" a b "})",
       R"({"table":"a b"})",
       {}},
      {"duckdb table required with selection",
       ParseDuckDB,
       kPublic,
       "{}",
       "",
       {},
       "invalid_source",
       "A DuckDB table is required."},
      {"duckdb unsafe table",
       ParseDuckDB,
       kPublic,
       R"({"table":"../x"})",
       "",
       {},
       "invalid_source",
       "DuckDB table is not valid."},
      {"duckdb malformed",
       ParseDuckDB,
       kStored,
       R"({"table":1})",
       "",
       {},
       "invalid_source",
       "DuckDB source configuration is not valid JSON."},
  });
}

// Goes through the generic Parse, which takes the type trimmed and in any case. " PostGIS "
// resolves to the postgis row.
TEST(DatabaseKindsTest, DispatchAndPublic) {
  auto parsed = Parse({" PostGIS ", "", kPG}, true);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->spec.type, "postgis");
  // Even through dispatch, the password stays as sent, padding included.
  EXPECT_EQ(parsed->secrets.password, " pw ");
  // A false second argument refuses postgis, whose row needs sign-in, yet accepts duckdb, whose
  // row does not.
  EXPECT_EQ(Parse({"postgis", "", kPG}, false).error().code(),
            "source_not_allowed");
  EXPECT_TRUE(Parse({"duckdb", "", R"({"table":"t"})"}, false));

  // Public never shows the password and keeps a valid selection.
  auto shown = Public({"postgis", " 0123 ", kPG});
  // The public form trims the source_id, keeps the run-valid table, and contains no part of the
  // password.
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->source_id, "0123");
  EXPECT_EQ(nlohmann::json::parse(shown->configuration)["table"], "roads");
  EXPECT_EQ(shown->configuration.find("pw"), std::string::npos);
  // Without a table, the public form falls back to the connection alone, with defaults filled in.
  auto connection =
      Public({"postgis", "", R"({"host":"h","database":"d","username":"u"})"});
  ASSERT_TRUE(connection);
  EXPECT_EQ(
      connection->configuration,
      R"({"host":"h","port":5432,"database":"d","username":"u","ssl_mode":"prefer"})");
}

TEST(DatabaseKindsTest, ImportAndConnectionBuilders) {
  // The stored row deliberately carries a password in its configuration, to prove the request
  // takes secrets.password instead.
  const Spec stored{
      "postgis", "abc",
      R"({"host":"h","port":5433,"database":"d","username":"u","ssl_mode":"require",)"
      R"("schema":"s","table":"t","password":"from-config"})"};
  Secrets secrets;
  secrets.password = "pw";
  // Port 5433 and ssl_mode "require" from the stored row survive renormalisation unchanged.
  auto request = ImportPostGIS(stored, secrets);
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(*request, (importers::PostGISRequest{.host = "h",
                                                 .port = 5433,
                                                 .database = "d",
                                                 .username = "u",
                                                 .password = "pw",
                                                 .ssl_mode = "require",
                                                 .schema = "s",
                                                 .table = "t"}));
  // The same stored row yields a connection request with schema and table emptied but the password
  // kept.
  auto conn = PostGISConnection(stored, secrets);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->schema, "");
  EXPECT_EQ(conn->table, "");
  EXPECT_EQ(conn->password, "pw");

  // A stored row without table may connect but not import.
  const Spec saved{"postgis", "",
                   R"({"host":"h","database":"d","username":"u"})"};
  // A saved row with only a connection can be used for a connection but not for an import.
  EXPECT_EQ(ImportPostGIS(saved, secrets).error().message(),
            "A PostGIS table is required.");
  EXPECT_TRUE(PostGISConnection(saved, secrets));
  // An unreadable stored configuration fails the connection builder with the kind's malformed-JSON
  // message.
  EXPECT_EQ(PostGISConnection({"postgis", "", "{"}, secrets).error().message(),
            "PostGIS source configuration is not valid JSON.");

  // Without a schema, import fills in "dbo" and port 1433, and keeps the trust flag.
  auto sql =
      ImportSQLServer({"sqlserver", "",
                       R"({"host":"h","database":"d","username":"u",)"
                       R"("trust_server_certificate":true,"table":"t"})"},
                      secrets);
  ASSERT_TRUE(sql);
  EXPECT_EQ(sql->schema, "dbo");
  EXPECT_EQ(sql->port, 1433);
  EXPECT_TRUE(sql->trust_server_certificate);
  // The MySQL connection drops a stored table and fills in port 3306.
  auto my = MySQLConnection({"mysql", "",
                             R"({"host":"h","database":"d","username":"u",)"
                             R"("table":"t"})"},
                            secrets);
  ASSERT_TRUE(my);
  EXPECT_EQ(my->table, "");
  EXPECT_EQ(my->port, 3306);
  // The Oracle import takes the username as schema and the password from secrets.
  auto ora = ImportOracle(
      {"oracle", "",
       R"({"host":"h","service_name":"XE","username":"scott","table":"t"})"},
      secrets);
  ASSERT_TRUE(ora);
  EXPECT_EQ(ora->schema, "scott");
  EXPECT_EQ(ora->password, "pw");
}

// Checks the Apply*Resource functions over saved definitions, covering merging, refusals and
// source_id handling.
TEST(DatabaseKindsTest, SelectionMerges) {
  // The padded source_id checks that every successful merge returns it trimmed.
  const Spec pg{
      "postgis", " 0123abcd ",
      R"({"host":"h","port":5432,"database":"d","username":"u","ssl_mode":"prefer"})"};
  struct Row {
    const char* name;
    Result<Spec> (*apply)(const Spec&, std::string_view);
    Spec saved;
    const char* selection;
    // An empty want_config marks a refusal row, whose code must be "invalid_source" and whose
    // message must equal want_message.
    const char* want_config;  // empty: refused with want_message
    const char* want_message = "";
  };
  // The rows cover default schemas, blanking by omission, blank, malformed and wrong-typed
  // selections, a malformed saved configuration, and MySQL ignoring a schema.
  const Row rows[] = {
      {"table alone takes the default schema", ApplyPostGISResource, pg,
       R"({"table":" t "})",
       R"({"host":"h","port":5432,"database":"d","username":"u","ssl_mode":"prefer",)"
       R"("schema":"public","table":"t"})"},
      {"selection replaces a saved table, also with a blank",
       ApplyPostGISResource,
       {"postgis", "x",
        R"({"host":"h","database":"d","username":"u","table":"old"})"},
       R"({"schema":"s"})",
       "",
       "A PostGIS table is required."},
      {"blank selection", ApplyPostGISResource, pg, "  ", "",
       "A PostGIS table is required."},
      {"malformed selection", ApplyPostGISResource, pg, R"({"table":"t"} x)",
       "", "Source resource configuration is not valid JSON."},
      {"selection field of the wrong type", ApplyPostGISResource, pg,
       R"({"table":7})", "",
       "Source resource configuration is not valid JSON."},
      {"malformed saved configuration",
       ApplyPostGISResource,
       {"postgis", "x", "[]"},
       R"({"table":"t"})",
       "",
       "PostGIS source configuration is not valid JSON."},
      {"oracle table alone: the username is the schema",
       ApplyOracleResource,
       {"oracle", "x",
        R"({"host":"h","service_name":"XE","username":"scott","schema":"hr"})"},
       R"({"table":"t"})",
       R"({"host":"h","port":1521,"service_name":"XE","username":"scott","schema":"scott",)"
       R"("table":"t"})"},
      {"sqlserver",
       ApplySQLServerResource,
       {"sqlserver", "x", R"({"host":"h","database":"d","username":"u"})"},
       R"({"schema":"sales","table":"t"})",
       R"({"host":"h","port":1433,"database":"d","username":"u","encrypt_mode":"required",)"
       R"("schema":"sales","table":"t"})"},
      {"mysql ignores a schema",
       ApplyMySQLResource,
       {"mysql", "x", R"({"host":"h","database":"d","username":"u"})"},
       R"({"schema":"s","table":"t"})",
       R"({"host":"h","port":3306,"database":"d","username":"u","table":"t"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<Spec> got = row.apply(row.saved, row.selection);
    // Reads the first character to tell the refusal rows, whose want_config is "", from the
    // success rows.
    if (*row.want_config == '\0') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), "invalid_source");
      EXPECT_EQ(got.error().message(), row.want_message);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->type, row.saved.type);
    EXPECT_EQ(got->configuration, row.want_config);
    // The expected source_id is the saved one trimmed, for example " 0123abcd " becoming
    // "0123abcd".
    EXPECT_EQ(got->source_id,
              std::string(strx::TrimSpace(row.saved.source_id)));
  }
}

}  // namespace
}  // namespace mirelo::source
