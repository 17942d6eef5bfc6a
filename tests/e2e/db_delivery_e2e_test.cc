// Results delivered into real PostgreSQL/PostGIS and MariaDB servers by the
// built `quarvel` program: the peers start from tests/peers on free
// 127.0.0.1 ports, the program runs with the sandbox GDAL engine, and rows
// are read back with psql and the mariadb client. Every argument vector the
// program hands bubblewrap is recorded by a wrapper first on its PATH, so a
// password on a command line is caught where it would show.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support/child_server.h"
#include "support/curl_session.h"
#include "support/http_client.h"
#include "support/peers.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarvel_testing::ReadFile;
using quarvel_testing::Shell;
using Reply = quarvel_testing::HttpReply;

constexpr char kRootfsTool[] = "/var/cache/quarvel/gdal-rootfs/usr/bin/ogr2ogr";
constexpr char kAdmin[] = "admin";
constexpr char kAdminPassword[] = "first-secret-1";
constexpr char kLimitedPassword[] = "limited-pw-4711";
constexpr char kWrongPassword[] = "wrong-pw-0815";

using quarvel_testing::Peer;

class DatabaseDeliveryE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"ogr2ogr", "psql", "mariadb"}) {
      if (Shell(std::string("command -v ") + tool).empty()) return;
    }
    if (!fs::exists(kRootfsTool)) return;
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("quarvel-dbdelivery-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    ::chmod(dir_->c_str(),
            0755);  // the database servers run as their own users
    if (!StartPeer(pg_, "postgres") || !StartPeer(maria_, "mariadb")) return;
    // A role that may create tables in public and nothing else.
    Shell("PGPASSWORD='" + pg_.env.at("PEER_SUPERPASSWORD") +
          "' psql -X -q -h 127.0.0.1 -p " + pg_.port() +
          " -U postgres -d gis -c \"CREATE ROLE limited LOGIN PASSWORD '" +
          kLimitedPassword +
          "'\" -c 'GRANT USAGE, CREATE ON SCHEMA public TO limited' 2>&1");
    MakeFixtures();

    // bwrap as the program finds it: record the arguments, then run it.
    fs::create_directories(*dir_ / "bin");
    const fs::path wrapper = *dir_ / "bin" / "bwrap";
    std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '"
                           << ArgvLog().string()
                           << "'\nexec /usr/bin/bwrap \"$@\"\n";
    fs::permissions(wrapper, fs::perms(0755));

    port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(dir_->string(), port_, kAdmin,
                                          kAdminPassword);
    env["PATH"] = (*dir_ / "bin").string() + ":/usr/bin:/bin";
    env["MIRELO_LOG_LEVEL"] = "debug";
    pid_ = quarvel_testing::StartReadyServer(QUARVEL_BIN, dir_->string(), port_, env, ServerLog().string());
    if (pid_ < 0) return;
    jar_ = new std::string((*dir_ / "jar").string());
    Session().SignInBootstrap(kAdmin, kAdminPassword, "second-secret-2");
  }

  static void TearDownTestSuite() {
    for (Peer* p : {&pg_, &maria_}) {
      quarvel_testing::StopPeer(*p);
    }
    quarvel_testing::EndSuite(pid_, {}, dir_);
  }

  void SetUp() override {
    if (dir_ == nullptr)
      GTEST_SKIP() << "no GDAL rootfs, host GDAL, psql or mariadb client";
    ASSERT_FALSE(pg_.env.empty() || maria_.env.empty())
        << "a database peer did not start";
    ASSERT_GT(pid_, 0) << "quarvel did not start; see " << ServerLog();
  }

  static bool StartPeer(Peer& peer, const std::string& name) {
    std::string why;
    if (quarvel_testing::StartPeer(peer, QUARVEL_SOURCE_DIR, name, (*dir_ / name).string(), &why)) {
      return true;
    }
    ADD_FAILURE() << why;
    return false;
  }

  // Two roads, a GeoPackage made by the host's GDAL.
  static void MakeFixtures() {
    const fs::path csv = *dir_ / "roads.csv";
    std::ofstream(csv) << "id,name,WKT\n1,a,\"LINESTRING (10 50,10.5 50.5)\"\n"
                          "2,b,\"LINESTRING (11 51,11.5 51.5)\"\n";
    Shell("ogr2ogr -q -f GPKG -a_srs EPSG:4326 -nln roads -nlt LINESTRING " +
          (*dir_ / "roads.gpkg").string() + " " + csv.string() +
          " -oo GEOM_POSSIBLE_NAMES=WKT -oo KEEP_GEOM_COLUMNS=NO 2>&1");
  }

  static fs::path ArgvLog() { return *dir_ / "bwrap-argv.log"; }
  static fs::path ServerLog() { return *dir_ / "server.log"; }

  static quarvel_testing::CurlSession Session() {
    return quarvel_testing::CurlSession(dir_->string(), port_, &answers_, jar_ != nullptr ? *jar_ : "");
  }
  static std::string URL(const std::string& path) { return Session().URL(path); }
  static Reply Curl(const std::string& args) { return Session().Curl(args); }
  static std::string Jar() { return Session().Jar(); }
  static Reply PostJSON(const std::string& path, const json& body) {
    return Session().PostJSON(path, body);
  }


  static std::string Inspect() {
    Reply r = Curl(Jar() + " -F 'file=@" + (*dir_ / "roads.gpkg").string() +
                   "' " + URL("/api/v1/inspect"));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON().value("id", "");
  }

  static json PostGIS(const std::string& schema, const std::string& table,
                      const std::string& mode,
                      const std::string& user = "quarvel",
                      const std::string& password = "") {
    return {{"type", "postgis"},
            {"configuration",
             {{"host", "127.0.0.1"},
              {"port", std::stoi(pg_.port())},
              {"database", "gis"},
              {"username", user},
              {"password", password.empty() ? pg_.password() : password},
              {"ssl_mode", "disable"},
              {"schema", schema},
              {"table", table},
              {"write_mode", mode}}}};
  }
  static json MariaDB(const std::string& table, const std::string& mode) {
    return {{"type", "mysql"},
            {"configuration",
             {{"host", "127.0.0.1"},
              {"port", std::stoi(maria_.port())},
              {"database", "gis"},
              {"username", "quarvel"},
              {"password", maria_.password()},
              {"table", table},
              {"write_mode", mode}}}};
  }

  static Reply Deliver(const std::string& job, const json& destination) {
    return PostJSON("/api/v1/jobs/" + job + "/destination", destination);
  }

  static std::string Psql(const std::string& sql,
                          const std::string& user = "quarvel",
                          const std::string& password = "") {
    std::string out =
        Shell("PGPASSWORD='" + (password.empty() ? pg_.password() : password) +
              "' psql -X -At -h 127.0.0.1 -p " + pg_.port() + " -U " + user +
              " -d gis -c \"" + sql + "\" 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  static std::string Maria(const std::string& sql) {
    std::string out =
        Shell("MYSQL_PWD='" + maria_.password() +
              "' mariadb --no-defaults -h 127.0.0.1 -P " + maria_.port() +
              " -u quarvel -N -B gis -e \"" + sql + "\" 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The job stays completed whatever its delivery did.
  static void ExpectRefused(const Reply& r, const std::string& message) {
    EXPECT_NE(r.status, 200) << r.body;
    json view = r.JSON();
    EXPECT_EQ(view["status"], "completed") << r.body;
    EXPECT_EQ(view["error"]["message"], message) << r.body;
  }

  static inline fs::path* dir_ = nullptr;
  static inline std::string* jar_ = nullptr;
  static inline int port_ = 0;
  static inline pid_t pid_ = -1;
  static inline Peer pg_, maria_;
  static inline std::string
      answers_;  // every answer body, for the password checks
};

TEST_F(DatabaseDeliveryE2E, PostGISWriteModes) {
  const std::string job = Inspect();
  ASSERT_FALSE(job.empty());
  json convert = {{"job_id", job},
                  {"output_format", "GPKG"},
                  {"destination", PostGIS("fresh", "Roads", "create")}};
  Reply created = PostJSON("/api/v1/convert", convert);
  ASSERT_EQ(created.status, 200) << created.body;
  // The laundered table holds the rows; the result names the target as given.
  EXPECT_EQ(created.JSON()["delivery"], json({{"type", "postgis"},
                                              {"host", "127.0.0.1"},
                                              {"database", "gis"},
                                              {"schema", "fresh"},
                                              {"table", "Roads"},
                                              {"write_mode", "create"}}))
      << created.body;
  EXPECT_EQ(Psql("SELECT count(*) FROM pg_namespace WHERE nspname = 'fresh'"),
            "1");
  EXPECT_EQ(Psql("SELECT count(*), min(GeometryType(geom)) FROM fresh.roads"),
            "2|MULTILINESTRING");
  EXPECT_EQ(
      Psql("SELECT string_agg(column_name, ',' ORDER BY column_name) FROM "
           "information_schema.columns WHERE table_schema = 'fresh' AND "
           "table_name = "
           "'roads' AND column_name IN ('ogc_fid', 'geom')"),
      "geom,ogc_fid");

  ExpectRefused(Deliver(job, PostGIS("fresh", "Roads", "create")),
                "The table already exists. Use Replace or Append.");
  EXPECT_EQ(Psql("SELECT count(*) FROM fresh.roads"), "2");
  Reply appended = Deliver(job, PostGIS("fresh", "Roads", "append"));
  ASSERT_EQ(appended.status, 200) << appended.body;
  EXPECT_EQ(Psql("SELECT count(*) FROM fresh.roads"), "4");
  Reply replaced = Deliver(job, PostGIS("fresh", "Roads", "replace"));
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(Psql("SELECT count(*) FROM fresh.roads"), "2");

  ExpectRefused(Deliver(job, PostGIS("fresh", "nothere", "append")),
                "The table does not exist. Use Create or Replace.");
  EXPECT_EQ(Psql("SELECT to_regclass('fresh.nothere') IS NULL"), "t");
  ExpectRefused(Deliver(job, PostGIS("nope", "roads", "replace")),
                "The PostGIS schema \"nope\" was not found. Replace and Append "
                "require an "
                "existing schema.");
  EXPECT_EQ(Psql("SELECT count(*) FROM pg_namespace WHERE nspname = 'nope'"),
            "0");

  // The job read back keeps the last delivery's refusal beside its result.
  Reply read = Curl(Jar() + " " + URL("/api/v1/jobs/" + job));
  EXPECT_EQ(read.JSON()["status"], "completed");
  EXPECT_NE(read.JSON()["download_url"], nullptr);
}

TEST_F(DatabaseDeliveryE2E, PostGISRoleWithOnlyPublic) {
  const std::string job = Inspect();
  ASSERT_FALSE(job.empty());
  Reply into_public =
      PostJSON("/api/v1/convert",
               {{"job_id", job},
                {"output_format", "GPKG"},
                {"destination", PostGIS("public", "limited_roads", "create",
                                        "limited", kLimitedPassword)}});
  ASSERT_EQ(into_public.status, 200) << into_public.body;
  EXPECT_EQ(Psql("SELECT count(*) FROM public.limited_roads", "limited",
                 kLimitedPassword),
            "2");
  ExpectRefused(Deliver(job, PostGIS("newschema", "roads", "create", "limited",
                                     kLimitedPassword)),
                "Cannot create schema \"newschema\". The PostGIS user does not "
                "have CREATE "
                "permission on this database.");
  EXPECT_EQ(
      Psql("SELECT count(*) FROM pg_namespace WHERE nspname = 'newschema'"),
      "0");
}

TEST_F(DatabaseDeliveryE2E, PostGISLoadsAZippedShapefile) {
  const std::string job = Inspect();
  ASSERT_FALSE(job.empty());
  Reply r =
      PostJSON("/api/v1/convert",
               {{"job_id", job},
                {"output_format", "ESRI Shapefile"},
                {"destination", PostGIS("public", "shp_roads", "create")}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(
      r.JSON()["output"]["filename"].get<std::string>().ends_with(".zip"))
      << r.body;
  EXPECT_EQ(Psql("SELECT count(*) FROM public.shp_roads"), "2");
}

TEST_F(DatabaseDeliveryE2E, MariaDBWriteModesKeepThePasswordOffCommandLines) {
  const std::string job = Inspect();
  ASSERT_FALSE(job.empty());
  Reply created = PostJSON("/api/v1/convert",
                           {{"job_id", job},
                            {"output_format", "GPKG"},
                            {"destination", MariaDB("delivered", "create")}});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.JSON()["delivery"], json({{"type", "mysql"},
                                              {"host", "127.0.0.1"},
                                              {"database", "gis"},
                                              {"table", "delivered"},
                                              {"write_mode", "create"}}));
  EXPECT_EQ(Maria("SELECT COUNT(*) FROM delivered"), "2");
  ExpectRefused(Deliver(job, MariaDB("delivered", "create")),
                "The table already exists. Use Replace or Append.");
  EXPECT_EQ(Maria("SELECT COUNT(*) FROM delivered"), "2");
  ASSERT_EQ(Deliver(job, MariaDB("delivered", "append")).status, 200);
  EXPECT_EQ(Maria("SELECT COUNT(*) FROM delivered"), "4");
  ASSERT_EQ(Deliver(job, MariaDB("delivered", "replace")).status, 200);
  EXPECT_EQ(Maria("SELECT COUNT(*) FROM delivered"), "2");

  const std::string argv = ReadFile(ArgvLog());
  EXPECT_NE(argv.find("MYSQL:gis,host=127.0.0.1"), std::string::npos)
      << "no MySQL run recorded";
  EXPECT_EQ(argv.find(maria_.password()), std::string::npos) << argv;
  EXPECT_EQ(argv.find(pg_.password()), std::string::npos);
  EXPECT_EQ(ReadFile(ServerLog()).find(maria_.password()), std::string::npos);
}

TEST_F(DatabaseDeliveryE2E, SQLServerAndOracleAreUnavailableHere) {
  const std::string job = Inspect();
  ASSERT_FALSE(job.empty());
  ASSERT_EQ(
      PostJSON("/api/v1/convert", {{"job_id", job}, {"output_format", "GPKG"}})
          .status,
      200);
  struct Case {
    json destination;
    std::string code, message;
  } cases[] = {
      {{{"type", "sqlserver"},
        {"configuration",
         {{"host", "sql.invalid"},
          {"database", "gis"},
          {"username", "sa"},
          {"table", "roads"}}}},
       "sqlserver_unavailable",
       "SQL Server writes are not available in this Quarvel runtime."},
      {{{"type", "oracle"},
        {"configuration",
         {{"host", "ora.invalid"},
          {"service_name", "XE"},
          {"username", "GIS"},
          {"table", "R"}}}},
       "oracle_unavailable",
       "Oracle Spatial writes are not available in this Quarvel runtime."},
  };
  for (const auto& c : cases) {
    Reply r = Deliver(job, c.destination);
    ExpectRefused(r, c.message);
    EXPECT_EQ(r.JSON()["error"]["code"], c.code);
  }
}

TEST_F(DatabaseDeliveryE2E, ConnectionTestsKeepThePasswordOut) {
  json pg = PostGIS("", "", "");
  pg["configuration"].erase("schema");
  pg["configuration"].erase("table");
  pg["configuration"].erase("write_mode");
  Reply ok = PostJSON("/api/v1/destinations/test", pg);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.JSON()["type"], "postgis");
  EXPECT_EQ(ok.JSON()["message"],
            "Connected to gis on 127.0.0.1 port " + pg_.port() + ".");

  pg["configuration"]["password"] = kWrongPassword;
  Reply wrong = PostJSON("/api/v1/destinations/test", pg);
  EXPECT_NE(wrong.status, 200);
  EXPECT_EQ(wrong.JSON()["error"]["code"], "postgis_failed") << wrong.body;
  EXPECT_EQ(wrong.JSON()["error"]["message"],
            "PostGIS rejected the username or password.");

  json maria = MariaDB("", "");
  maria["configuration"].erase("table");
  maria["configuration"].erase("write_mode");
  Reply maria_ok = PostJSON("/api/v1/destinations/test", maria);
  ASSERT_EQ(maria_ok.status, 200) << maria_ok.body;
  EXPECT_EQ(maria_ok.JSON()["message"], "Connected to gis.");

  // The drivers are missing here: a test answers the reading text.
  Reply sql = PostJSON("/api/v1/destinations/test", {{"type", "sqlserver"},
                                                     {"configuration",
                                                      {{"host", "sql.invalid"},
                                                       {"database", "gis"},
                                                       {"username", "sa"},
                                                       {"password", "x"}}}});
  EXPECT_EQ(sql.JSON()["error"]["code"], "sqlserver_unavailable") << sql.body;
  EXPECT_EQ(sql.JSON()["error"]["message"],
            "SQL Server is not available in this Quarvel runtime.");
  Reply ora = PostJSON("/api/v1/destinations/test", {{"type", "oracle"},
                                                     {"configuration",
                                                      {{"host", "ora.invalid"},
                                                       {"service_name", "XE"},
                                                       {"username", "GIS"},
                                                       {"password", "x"}}}});
  EXPECT_EQ(ora.JSON()["error"]["code"], "oracle_unavailable") << ora.body;
  EXPECT_EQ(ora.JSON()["error"]["message"],
            "Oracle Spatial is not available in this Quarvel runtime.");

  for (const std::string& secret :
       {pg_.password(), std::string(kWrongPassword), maria_.password()}) {
    EXPECT_EQ(answers_.find(secret), std::string::npos)
        << "an answer shows a password";
    EXPECT_EQ(ReadFile(ServerLog()).find(secret), std::string::npos)
        << "a log line shows one";
  }
}

TEST_F(DatabaseDeliveryE2E, SavedDestinationWithATarget) {
  json saved = PostGIS("", "", "");
  saved["configuration"].erase("schema");
  saved["configuration"].erase("table");
  saved["configuration"].erase("write_mode");
  saved["name"] = "Warehouse";
  Reply created = PostJSON("/api/v1/destinations", saved);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.JSON()["id"];
  Reply tested =
      PostJSON("/api/v1/destinations/" + id + "/test", json::object());
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.JSON()["message"],
            "Connected to gis on 127.0.0.1 port " + pg_.port() + ".");

  const std::string job = Inspect();
  ASSERT_FALSE(job.empty());
  ASSERT_EQ(
      PostJSON("/api/v1/convert", {{"job_id", job}, {"output_format", "GPKG"}})
          .status,
      200);
  Reply delivered = Deliver(
      job, {{"destination_id", id},
            {"configuration", {{"schema", "targets"}, {"table", "saved"}}}});
  ASSERT_EQ(delivered.status, 200) << delivered.body;
  EXPECT_EQ(delivered.JSON()["delivery"]["schema"], "targets");
  EXPECT_EQ(delivered.JSON()["delivery"]["table"], "saved");
  EXPECT_EQ(Psql("SELECT count(*) FROM targets.saved"), "2");
}

}  // namespace
