// SQL Server settings and failed runs that leak passwords or match wrongly.
#include "mssql/mssql.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirelo::mssql {
namespace {

// Fills port 0 and lets Normalize apply its defaults; the test below shows that 0 becomes 1433.
// The Result is dereferenced directly, so the host passed in must pass validation.
Conn Sql01(std::string host = "sql01") {
  return *Normalize({host, 0, "gis", "sa", "", false});
}

// A plain host becomes "host,port", but a "host\INSTANCE" name is written bare, with no port. A
// second backslash, a comma, a space or an equals sign in the host each get the same single
// message.
TEST(SettingsTest, NormalizeAndServerPiece) {
  EXPECT_NE(ODBCDatasource("pw", Sql01()).find(";server=sql01,1433;"), std::string::npos);
  EXPECT_NE(ODBCDatasource("pw", Sql01("sql01\\INST")).find(";server=sql01\\INST;"),
            std::string::npos);
  for (auto bad : {"a\\b\\c", "a,1433", "a b", "a=b"}) {
    EXPECT_EQ(Normalize({bad, 0, "gis", "sa", "", false}).error().message(),
              "SQL Server host is not valid.") << bad;
  }
  // The encrypt mode is trimmed and lowercased (" Optional " → "optional"), and
  // trust_server_certificate=true becomes TrustServerCertificate=yes. The full string pins the key
  // order: driver, server, database, uid, pwd, Encrypt, TrustServerCertificate.
  auto opt = *Normalize({"h", 0, "gis", "sa", " Optional ", true});
  EXPECT_EQ(opt.encrypt_mode, "optional");
  EXPECT_EQ(ODBCDatasource("pw", opt),
            "driver={ODBC Driver 18 for SQL Server};server=h,1433;database=gis;"
            "uid=sa;pwd=pw;Encrypt=optional;TrustServerCertificate=yes");
  EXPECT_NE(ODBCDatasource("pw", *Normalize({"h", 0, "gis", "sa", "disabled", false}))
                .find("Encrypt=no;"), std::string::npos);
  // An unrecognised mode is refused, and the refused value is kept under details "encrypt_mode".
  auto strict = Normalize({"h", 0, "gis", "sa", "strict", false});
  EXPECT_EQ(strict.error().details()["encrypt_mode"], "strict");
  // A semicolon in the database name is refused; this pins the message that refusal carries.
  EXPECT_EQ(Normalize({"h", 0, "a;b", "sa", "", false}).error().message(),
            "SQL Server database is required.");
}

// A password holding ';' or '}' is wrapped in braces with each '}' doubled: "p;w }x" becomes "{p;w
// }}x}". A plain password goes in unquoted.
TEST(SettingsTest, PasswordQuotingAndRedaction) {
  EXPECT_NE(ODBCDatasource("p;w }x", Sql01()).find(";pwd={p;w }}x};"), std::string::npos);
  EXPECT_NE(ODBCDatasource("plain", Sql01()).find(";pwd=plain;"), std::string::npos);
  EXPECT_NE(RedactedDatasource(Sql01()).find(";pwd=***;"), std::string::npos);
  // Even with no known password, every pwd= value is masked: a braced value as a whole group, a
  // bare one up to the next ';'.
  EXPECT_EQ(Redact("MSSQL:driver={x};pwd={p;w};Encrypt=yes", ""),
            "MSSQL:driver={x};pwd=***;Encrypt=yes");
  EXPECT_EQ(Redact("pwd=abc;uid=sa", ""), "pwd=***;uid=sa");
  // A known password of 4 bytes or more is masked wherever it appears, not only after pwd=.
  EXPECT_EQ(Redact("hunter22 again", "hunter22"), "*** again");
}

// "Sys" is refused while "dbo" passes. An empty schema gets the "required" message instead, and
// QualifiedLayer fills an empty schema with "dbo".
TEST(SettingsTest, Identifiers) {
  EXPECT_EQ(ValidateSchema("Sys").error().message(), "SQL Server schema is not valid.");
  EXPECT_TRUE(ValidateSchema("dbo").has_value());
  EXPECT_EQ(ValidateSchema("").error().message(), "A SQL Server schema is required.");
  EXPECT_EQ(ValidateTable("t-1").error().message(), "SQL Server table is not valid.");
  EXPECT_EQ(QualifiedLayer("", "roads"), "dbo.roads");
  EXPECT_EQ(Unavailable(true).code(), "sqlserver_unavailable");
  EXPECT_EQ(Unavailable(false).details()["driver"], "MSSQLSpatial");
}

// Shared target: the sql01 connection, an empty schema and the table "roads".
Target T() { return {Sql01(), "", "roads"}; }

// Each case feeds one stderr text with no run error and no password. Every result carries code
// sqlserver_failed. The two TLS messages append the driver text after a colon. The TCP case builds
// its text from the target's host and port.
TEST(MapErrorTest, RuleTable) {
  struct Case {
    std::string err, want;
  } cases[] = {
      {"[Microsoft][ODBC Driver 18 for SQL Server][SQL Server]Login failed for user 'sa'.",
       "Connection failed: login failed."},
      {"SSL Provider: certificate verify failed: self-signed certificate",
       "The SQL Server TLS certificate could not be verified: SSL Provider: certificate verify failed: self-signed certificate"},
      {"SSL Provider: [error:0A000102:SSL routines::unsupported protocol]",
       "The encrypted connection to SQL Server failed: SSL Provider: [error:0A000102:SSL routines::unsupported protocol]"},
      {"TCP Provider: Error code 0x2749", "Could not connect to SQL Server at sql01 port 1433."},
      {"Unable to initialize connection to the server", "SQL Server did not accept the connection."},
      {"Cannot open database \"gis\" requested by the login.", "The SQL Server database was not found."},
      {"Invalid object name 'dbo.roads'.", "The SQL Server schema or table was not found."},
      {"The SELECT permission was denied on the object", "SQL Server denied permission for this table."},
      {"", "The SQL Server operation failed."},
  };
  for (const auto& c : cases) {
    auto e = MapError("", c.err, nullptr, "", T());
    EXPECT_EQ(e.message(), c.want) << c.err;
    EXPECT_EQ(e.code(), "sqlserver_failed");
  }
}

// Uses "p;w" as the password, so the braced pwd value in the echoed string must vanish from both
// the message and the details.
TEST(MapErrorTest, EchoedDatasourcesNeverSteerRulesOrLeak) {
  // The echoed connection string holds "database=" and "unable to open",
  // which would read as a missing database; the rules never see it.
  const std::string out =
      "ERROR 1: Unable to open MSSQL:driver={ODBC Driver 18 for SQL Server};server=sql01,1433;"
      "database=gis;uid=sa;pwd={p;w};Encrypt=yes;TrustServerCertificate=no, reason here\n";
  auto e = MapError("", out, nullptr, "p;w", T());
  EXPECT_EQ(e.message(), "The SQL Server operation failed.");
  EXPECT_EQ(e.details()["connection"], RedactedDatasource(Sql01()));
  EXPECT_FALSE(e.details().contains("detail"));
  // Dumps all details together with the message, so a leak in any field fails the check.
  EXPECT_EQ((e.details().dump() + e.message()).find("p;w"), std::string::npos);
}

// The driver-list hint, the driver names, the blank line and "exit status" are all left out. The
// excerpt keeps only "SQLConnect failed", without its "ERROR 1: " prefix.
TEST(MapErrorTest, DriverListsAreLeftOutOfTheExcerpt) {
  auto e = MapError("",
                    "ERROR 1: SQLConnect failed\nTry specifying the driver in the connection string\n"
                    "SQL Server\nODBC Driver 18 for SQL Server\n\nexit status 1\n",
                    nullptr, "", T());
  EXPECT_EQ(e.details()["detail"], "SQLConnect failed");
}

// SwallowedConnect holds only when the generic line stands alone; an added login line makes it
// false. A probe that connects runs exactly once and yields the GDAL-specific message. A failing
// probe's stderr goes through the rule table. A null probe, or one with empty output, falls back
// to the generic text.
TEST(ProbeTest, DiagnosesSwallowedConnections) {
  const std::string swallowed = "ERROR 1: Unable to initialize connection to the server";
  EXPECT_TRUE(SwallowedConnect("", swallowed));
  EXPECT_FALSE(SwallowedConnect("", swallowed + "\nLogin failed for user"));
  int runs = 0;
  auto connected = [&] { ++runs; return ProbeOutput{"+---------------------------------------+\n| Connected!", "", std::nullopt}; };
  EXPECT_EQ(MapErrorProbing("", swallowed, nullptr, "", T(), connected).message(),
            "ODBC Driver 18 connected, but GDAL could not open the SQL Server connection.");
  EXPECT_EQ(runs, 1);
  auto login = [] { return ProbeOutput{"", "[ISQL]ERROR: Could not SQLConnect\nLogin failed for user 'sa'.",
                                       encerr::Error("exit status 1")}; };
  EXPECT_EQ(MapErrorProbing("", swallowed, nullptr, "", T(), login).message(),
            "Connection failed: login failed.");
  EXPECT_EQ(MapErrorProbing("", swallowed, nullptr, "", T(), nullptr).message(),
            "SQL Server did not accept the connection.");
  auto silent = [] { return ProbeOutput{}; };
  EXPECT_EQ(MapErrorProbing("", swallowed, nullptr, "", T(), silent).message(),
            "SQL Server did not accept the connection.");
}

// The cut runs from just after "mssql:" (any case) up to the next comma or whitespace, which stay.
// A closing quote inside that span goes with it, and each occurrence on each line is cut.
TEST(StripLocatorTest, CutsConnectionStrings) {
  EXPECT_EQ(StripLocator("open mssql:driver=x;pwd=y, then"), "open mssql:, then");
  EXPECT_EQ(StripLocator("'mssql:abc' rest"), "'mssql: rest");
  EXPECT_EQ(StripLocator("mssql:a\nnext mssql:b"), "mssql:\nnext mssql:");
}

}  // namespace
}  // namespace mirelo::mssql
