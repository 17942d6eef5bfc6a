// MySQL datasources and failed runs that leak passwords or match wrongly.
#include "mysql/mysql.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirelo::mysql {
namespace {

// Normalize trims the host and fills in the default port before Datasource joins the fields.
TEST(SettingsTest, DatasourceAndPasswords) {
  auto c = *Normalize({" db ", 0, "gis", "bob"});
  EXPECT_EQ(Datasource(c, "pw"), "MYSQL:gis,host=db,port=3306,user=bob,password=pw");
  EXPECT_EQ(Datasource(c, ""), "MYSQL:gis,host=db,port=3306,user=bob,password=***");
  EXPECT_EQ(ValidatePassword("a,b").error().message(), "MySQL password cannot contain comma or equals.");
  EXPECT_EQ(ValidatePassword("   ").error().message(), "A MySQL password is required.");
  EXPECT_TRUE(ValidatePassword("trailing ").has_value());
  // Destinations: the password travels in the environment, never in the
  // datasource, so "x,host=h2" cannot re-point the connection.
  EXPECT_EQ(DatasourceWithoutPassword(c), "MYSQL:gis,host=db,port=3306,user=bob");
  // The environment entry keeps the password verbatim, commas and equals signs included.
  EXPECT_EQ(PasswordEnv("x,host=h2"), std::vector<std::string>{"MYSQL_PWD=x,host=h2"});
  EXPECT_TRUE(PasswordEnv("").empty());
  EXPECT_TRUE(ValidateTable(std::string(64, 't')).has_value());
  EXPECT_EQ(ValidateTable(std::string(65, 't')).error().message(), "MySQL table is not valid.");
  EXPECT_EQ(Normalize({"a,b", 0, "gis", "bob"}).error().message(), "MySQL host is not valid.");
  // With no known password, only the password= value is masked, up to the comma; the following
  // user= key survives.
  EXPECT_EQ(Redact("MYSQL:gis,host=db,password=abc,user=x", ""),
            "MYSQL:gis,host=db,password=***,user=x");
}

TEST(UnavailableTest, ExactTexts) {
  // Writes get their own wording; reads name the driver in details.
  EXPECT_EQ(Unavailable(true).message(), "MySQL / MariaDB writes are not available in this Quarvel runtime.");
  EXPECT_EQ(Unavailable(false).message(), "MySQL / MariaDB is not available in this Quarvel runtime.");
  EXPECT_EQ(Unavailable(false).details()["driver"], "MySQL");
}

// The XXXX cases follow GDAL's mask overwriting the client's first word. The fragments "connect to
// server on", " server host '" and "denied for user" still classify them. The nodb case names a
// database but is still a login failure.
TEST(MapErrorTest, RuleTable) {
  Target t{*Normalize({"db", 0, "gis", "bob"}), "roads"};
  struct Case {
    std::string err, want;
  } cases[] = {
      {"ERROR 1: MySQL connect failed for: gis,host=db Access denied for user 'bob'@'10.0.0.1' (using password: YES)",
       "Connection failed: login failed."},
      {"Unknown server host 'nope.invalid' (-2)", "Could not connect to MySQL at db port 3306."},
      {"Can't connect to MySQL server on 'db' (111)", "Could not connect to MySQL at db port 3306."},
      // GDAL's password mask can swallow the client's first word.
      {"MySQL connect failed for: gis,host=db,password=XXXXXXXXXXXX connect to server on 'db' (115)",
       "Could not connect to MySQL at db port 3306."},
      {"MySQL connect failed for: gis,host=x,password=XXXXXXXXXXXXXX server host 'x' (-2)",
       "Could not connect to MySQL at db port 3306."},
      {"Unknown database 'gis'", "The MySQL database was not found."},
      {"MySQL connect failed for: nodb,host=db,password=XXXXXXXXXXXXX denied for user 'bob'@'%' to database 'nodb'",
       "Connection failed: login failed."},
      {"Table 'gis.roads' doesn't exist", "The MySQL table was not found."},
      {"", "The MySQL operation failed."},
  };
  for (const auto& c : cases) {
    auto e = MapError("", c.err, nullptr, "", t);
    EXPECT_EQ(e.message(), c.want) << c.err;
    EXPECT_EQ(e.code(), "mysql_failed");
    EXPECT_EQ(e.details()["table"], "roads");
  }
}

}  // namespace
}  // namespace mirelo::mysql
