// PostGIS settings and failed runs that leak passwords or match wrongly.
#include "pgconn/pgconn.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirelo::pgconn {
namespace {

// An OK status maps to "", so each expectation compares a single string.
std::string ErrMessage(const Status& s) { return s ? "" : s.error().message(); }

// Each case pairs settings with the expected error message, where an empty string means accepted.
// The cases probe the edges: port 65535/65536 and -1, host length 253/254, and the quote, space
// and equals characters.
TEST(NormalizeTest, DefaultsAndRefusals) {
  struct Case {
    Conn in;
    std::string want_error;
  } cases[] = {
      {{"db", 0, "gis", "bob", ""}, ""},
      {{"db", 65535, "gis", "bob", ""}, ""},
      {{"db", 65536, "gis", "bob", ""}, "PostGIS port is not valid."},
      {{"db", -1, "gis", "bob", ""}, "PostGIS port is not valid."},
      {{"  ", 0, "gis", "bob", ""}, "PostGIS host is required."},
      {{std::string(253, 'h'), 0, "gis", "bob", ""}, ""},
      {{std::string(254, 'h'), 0, "gis", "bob", ""}, "PostGIS host is not valid."},
      {{"a b", 0, "gis", "bob", ""}, "PostGIS host is not valid."},
      {{"a'b", 0, "gis", "bob", ""}, "PostGIS host is not valid."},
      {{"a=b", 0, "gis", "bob", ""}, "PostGIS host is not valid."},
      {{"db", 0, "my db", "bob", ""}, "PostGIS database is required."},
      {{"db", 0, "gis", "", ""}, "PostGIS username is required."},
      {{"db", 0, "gis", "bob", " Require "}, ""},
      {{"db", 0, "gis", "bob", "strict"}, "PostGIS SSL mode is not valid."},
  };
  for (const auto& c : cases) {
    auto got = Normalize(c.in);
    // The host is streamed so a failing case can be identified.
    EXPECT_EQ(got ? "" : got.error().message(), c.want_error) << c.in.host;
  }
  // Dereferences directly because these settings must be accepted: port 0 turns into 5432, and the
  // mode is trimmed and lowercased.
  auto ok = *Normalize({" dbhost ", 0, "gis", "bob", " Require "});
  EXPECT_EQ(ok.port, 5432);
  EXPECT_EQ(ok.ssl_mode, "require");
  // The refusal keeps the raw mode in its details and uses the invalid_parameter code.
  auto bad = Normalize({"db", 0, "gis", "bob", "strict"});
  EXPECT_EQ(bad.error().details()["ssl_mode"], "strict");
  EXPECT_EQ(bad.error().code(), "invalid_parameter");
}

// Pins the exact key order and quoting of the libpq string, and shows the datasource is just "PG:"
// followed by it.
TEST(DatasourceTest, LibpqFormAndPasswordEnv) {
  Conn c{"dbhost", 5432, "gis", "bob", "prefer"};
  EXPECT_EQ(Libpq(c),
            "host='dbhost' port='5432' dbname='gis' user='bob' "
            "sslmode='prefer' client_encoding='UTF8'");
  EXPECT_EQ(Datasource(c), "PG:" + Libpq(c));
  EXPECT_TRUE(PasswordEnv("").empty());
  EXPECT_EQ(PasswordEnv("s3cret"), std::vector<std::string>{"PGPASSWORD=s3cret"});
}

TEST(IdentifierTest, SchemasTablesAndQuoting) {
  // Covers system schemas in mixed case, a leading digit, and non-ASCII bytes.
  for (auto bad : {"pg_temp1", "PG_Catalog", "Information_Schema", "1abc", "caf\xc3\xa9"}) {
    EXPECT_EQ(ErrMessage(ValidateSchema(bad)), "PostGIS schema is not valid.") << bad;
  }
  // 64 characters is one past the identifier limit; 63 passes.
  EXPECT_EQ(ErrMessage(ValidateSchema(std::string(64, 's'))), "PostGIS schema is not valid.");
  EXPECT_EQ(ErrMessage(ValidateSchema(std::string(63, 's'))), "");
  EXPECT_EQ(ErrMessage(ValidateSchema("public")), "");
  EXPECT_EQ(ErrMessage(ValidateSchema("_x1")), "");
  EXPECT_EQ(ErrMessage(ValidateSchema("  ")), "A PostGIS schema is required.");
  EXPECT_EQ(ErrMessage(ValidateTable("")), "A PostGIS table is required.");
  EXPECT_EQ(ErrMessage(ValidateTable("a-b")), "PostGIS table is not valid.");
  EXPECT_EQ(QualifiedLayer("", " roads "), "public.roads");
  // The mixed case survives inside the double quotes.
  EXPECT_EQ(*CreateSchemaSQL("Field_Data"), "CREATE SCHEMA IF NOT EXISTS \"Field_Data\"");
  EXPECT_EQ(*SchemaExistsSQL(" gis "),
            "SELECT 1 AS ok FROM information_schema.schemata WHERE schema_name = 'gis'");
  EXPECT_EQ(CreateSchemaSQL("pg_x").error().message(), "PostGIS schema is not valid.");
  // A name containing a double quote is refused rather than escaped.
  EXPECT_EQ(QuoteIdent("a\"b").error().message(), "The PostgreSQL name is not valid.");
  EXPECT_EQ(QuoteLiteral("it's"), "'it''s'");
}

// One case for each output form the probe reader accepts: feature listing, bare text line and
// JSON. A header with no row and empty output must both read as false.
TEST(SchemaProbeTest, RecognisesEachAnswerForm) {
  EXPECT_TRUE(SchemaExistsFromOgr("Layer name: SELECT\nOGRFeature(SELECT):0\n  ok (Integer) = 1\n"));
  EXPECT_TRUE(SchemaExistsFromOgr("  ok (Integer) = 1"));
  EXPECT_TRUE(SchemaExistsFromOgr(R"({"features":[{"properties":{"ok": 1}}]})"));
  EXPECT_FALSE(SchemaExistsFromOgr(""));
  EXPECT_FALSE(SchemaExistsFromOgr("Layer name: SELECT\n"));
}

// Other codes come back as the same record. A wrapped invalid_parameter is recoded using the inner
// error's message and details, not the wrapper's context.
TEST(WrapTest, RecodesOnlyInvalidParameter) {
  auto failed = encerr::Error::New("postgis_failed", "x");
  EXPECT_TRUE(WrapDest(failed).SameRecord(failed));
  auto inner = encerr::Error::New("invalid_parameter", "PostGIS host is required.",
                                  nlohmann::json{{"k", 1}});
  auto wrapped = WrapDest(encerr::Error::Wrap("context", inner));
  EXPECT_EQ(wrapped.code(), "invalid_destination");
  EXPECT_EQ(wrapped.message(), inner.message());
  EXPECT_EQ(wrapped.details()["k"], 1);
  EXPECT_EQ(WrapSource(inner).code(), "invalid_source");
}

// A fixed target, so the connection message always names db.example and port 5432.
Target DbTarget(std::string schema = "", std::string table = "") {
  return {"db.example", 5432, "gis", "bob", "prefer", schema, table};
}

// Each case gives stderr and the schema targeted, together with the expected message, and every
// result must have code postgis_failed. The second case shows the connection rule winning over a
// later permission line. The third and fourth show the schema alone switching between the CREATE
// SCHEMA and the table message. Unmatched text is appended after a colon; empty text gives the
// bare message.
TEST(MapErrorTest, RuleTable) {
  struct Case {
    std::string err;
    std::string schema;
    std::string want;
  } cases[] = {
      {"ERROR 1: PQconnectdb failed.\nFATAL:  password authentication failed for user \"bob\"", "",
       "PostGIS rejected the username or password."},
      {"connection refused\npermission denied for table x", "",
       "Could not connect to PostGIS at db.example port 5432."},
      {"ERROR:  permission denied for database gis", "field_data",
       "Cannot create schema \"field_data\". The PostGIS user does not have CREATE permission on this database."},
      {"ERROR:  permission denied for database gis", "", "PostGIS denied permission for this table."},
      {"ERROR 1: CreateLayer failed", "", "The table already exists. Use Replace or Append."},
      {"type \"geometry\" does not exist", "", "PostGIS is not enabled in this database."},
      {"FATAL: database \"nope\" does not exist", "", "The PostGIS database was not found."},
      {"no pg_hba.conf entry for host", "", "PostGIS rejected the connection (host authentication)."},
      {"relation \"x\" does not exist", "", "The PostGIS schema or table was not found."},
      {"", "", "The PostGIS operation failed."},
      {"something odd", "", "The PostGIS operation failed: something odd"},
  };
  for (const auto& c : cases) {
    auto e = MapError("", c.err, nullptr, "", DbTarget(c.schema));
    EXPECT_EQ(e.message(), c.want) << c.err;
    EXPECT_EQ(e.code(), "postgis_failed");
  }
  // Checks that host, database and table fill the details, that the empty schema is left out, and
  // that the stderr line becomes "detail".
  auto e = MapError("", "FATAL:  password authentication failed for user \"bob\"",
                    nullptr, "", DbTarget("", "roads"));
  EXPECT_EQ(e.details()["host"], "db.example");
  EXPECT_EQ(e.details()["database"], "gis");
  EXPECT_EQ(e.details()["table"], "roads");
  EXPECT_FALSE(e.details().contains("schema"));
  EXPECT_EQ(e.details()["detail"],
            "FATAL:  password authentication failed for user \"bob\"");
}

TEST(MapErrorTest, PassThroughAndMasking) {
  auto timeout = encerr::Error::New("timeout", "The operation timed out.");
  auto wrapped = encerr::Error::Wrap("ogr2ogr", timeout);
  // A timeout wrapped by the tool call comes back as the inner timeout record itself.
  EXPECT_TRUE(MapError("", "connection refused", &wrapped, "", DbTarget()).SameRecord(timeout));

  // A 3-character password stays visible in the excerpt; a 4-character one is replaced by "***".
  auto short_pw = MapError("", "ERROR: bad pw abc here", nullptr, "abc", DbTarget());
  EXPECT_NE(short_pw.details()["detail"].get<std::string>().find("abc"), std::string::npos);
  auto long_pw = MapError("", "ERROR: bad pw abcd here", nullptr, "abcd", DbTarget());
  EXPECT_EQ(long_pw.details()["detail"], "ERROR: bad pw *** here");
}

// at(n) builds stderr of exactly n bytes. 400 bytes pass whole; 401 are cut to 400 with "..."
// appended.
TEST(ExcerptTest, CutsAt400BytesAndSkipsNoise) {
  auto at = [](size_t n) {
    return MapError("", "error " + std::string(n - 6, 'x'), nullptr, "", DbTarget())
        .details()["detail"].get<std::string>();
  };
  EXPECT_EQ(at(400).size(), 400u);
  EXPECT_EQ(at(401), "error " + std::string(394, 'x') + "...");
  // The exit status, "PG:" and PGPASSWORD lines are dropped and the stacked "ERROR n:" prefixes
  // are stripped, leaving only "it failed".
  auto e = MapError("", "exit status 1\nPG:host='x'\nPGPASSWORD=1\nERROR 1: ERROR 4: it failed\nplain",
                    nullptr, "", DbTarget());
  EXPECT_EQ(e.details()["detail"], "it failed");
}

// Covers the no-schema messages and the empty-object details of SchemaMissingForWrite, plus
// trimming of the schema it records.
TEST(SchemaErrorsTest, Messages) {
  EXPECT_EQ(CreateSchemaDenied("", nullptr).message(),
            "Cannot create schema. The PostGIS user does not have CREATE permission on this database.");
  auto missing = SchemaMissingForWrite("");
  EXPECT_TRUE(missing.details().is_object());
  EXPECT_TRUE(missing.details().empty());
  EXPECT_EQ(missing.message(),
            "The PostGIS schema was not found. Replace and Append require an existing schema.");
  EXPECT_EQ(SchemaMissingForWrite(" s ").details()["schema"], "s");
}

}  // namespace
}  // namespace mirelo::pgconn
