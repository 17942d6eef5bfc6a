// Tables listed and imported from real PostgreSQL/PostGIS and MariaDB
// servers by the built `quarvel` program: the peers start from tests/peers
// on free 127.0.0.1 ports, the program runs with the sandbox GDAL engine and
// reaches them through its networked runs. Every argument vector the
// program hands bubblewrap is recorded by a wrapper first on its PATH, so a
// password on a command line is caught where it would show. SQL Server and
// Oracle have no driver in the GDAL root filesystem: they answer their
// "unavailable" errors.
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

class DatabaseImportE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"ogr2ogr", "psql", "mariadb"}) {
      if (Shell(std::string("command -v ") + tool).empty()) return;
    }
    if (!fs::exists(kRootfsTool)) return;
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("quarvel-dbimport-" + std::to_string(::getpid())));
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
    MakeImportFixtures();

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

  // Two roads in public, a parcel in a second schema, an empty table, and
  // two roads in MariaDB.
  static void MakeImportFixtures() {
    Psql("CREATE TABLE public.roads (id serial PRIMARY KEY, name text, "
         "geom geometry(LineString,4326)); "
         "INSERT INTO public.roads (name, geom) VALUES "
         "('a', ST_GeomFromText('LINESTRING(10 50,10.5 50.5)',4326)), "
         "('b', ST_GeomFromText('LINESTRING(11 51,11.5 51.5)',4326)); "
         "CREATE TABLE public.nothing (id serial PRIMARY KEY, geom geometry(Point,4326)); "
         "CREATE SCHEMA other; "
         "CREATE TABLE other.parcels (id serial PRIMARY KEY, geom geometry(Polygon,4326)); "
         "INSERT INTO other.parcels (geom) VALUES "
         "(ST_GeomFromText('POLYGON((0 0,1 0,1 1,0 0))',4326));");
    Maria("INSERT INTO roads VALUES (1, 'a', ST_GeomFromText('LINESTRING(10 50,10.5 50.5)')), "
          "(2, 'b', ST_GeomFromText('LINESTRING(11 51,11.5 51.5)'))");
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


  static inline fs::path* dir_ = nullptr;
  static inline std::string* jar_ = nullptr;
  static inline int port_ = 0;
  static inline pid_t pid_ = -1;
  static inline Peer pg_, maria_;
  static inline std::string
      answers_;  // every answer body, for the password checks
  static json PGBody(const std::string& password = "") {
    return {{"host", "127.0.0.1"}, {"port", std::stoi(pg_.port())}, {"database", "gis"},
            {"username", "quarvel"},
            {"password", password.empty() ? pg_.password() : password},
            {"ssl_mode", "disable"}};
  }
  static json MariaBody(const std::string& password = "") {
    return {{"host", "127.0.0.1"}, {"port", std::stoi(maria_.port())}, {"database", "gis"},
            {"username", "quarvel"},
            {"password", password.empty() ? maria_.password() : password}};
  }
  static void ExpectNoSecretShown() {
    for (const std::string& secret : {pg_.password(), maria_.password(),
                                      std::string(kWrongPassword)}) {
      EXPECT_EQ(answers_.find(secret), std::string::npos) << "an answer shows a password";
      EXPECT_EQ(ReadFile(ServerLog()).find(secret), std::string::npos) << "a log shows one";
    }
  }
};

TEST_F(DatabaseImportE2E, PostGISInlineDiscoverAndImport) {
  Reply listed = PostJSON("/api/v1/import/postgis/discover", PGBody());
  ASSERT_EQ(listed.status, 200) << listed.body;
  json schemas = listed.JSON()["schemas"];
  EXPECT_NE(std::find(schemas.begin(), schemas.end(), "public"), schemas.end()) << listed.body;
  EXPECT_NE(std::find(schemas.begin(), schemas.end(), "other"), schemas.end()) << listed.body;
  for (const json& s : schemas) EXPECT_FALSE(s.get<std::string>().starts_with("pg_")) << s;
  EXPECT_FALSE(listed.JSON().contains("tables"));

  json body = PGBody();
  body["schema"] = "other";
  Reply other = PostJSON("/api/v1/import/postgis/discover", body);
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(other.JSON()["schema"], "other");
  EXPECT_EQ(other.JSON()["tables"],
            json::parse(R"([{"schema":"other","name":"parcels","has_geometry":true,
                             "geometry_type":"Polygon"}])"));

  body = PGBody();
  body["table"] = "roads";
  Reply imported = PostJSON("/api/v1/import/postgis", body);
  ASSERT_EQ(imported.status, 200) << imported.body;
  json job = imported.JSON();
  EXPECT_EQ(job["status"], "completed") << imported.body;
  ASSERT_EQ(job["layers"].size(), 1u) << imported.body;
  EXPECT_EQ(job["layers"][0]["name"], "roads");
  EXPECT_EQ(job["layers"][0]["feature_count"], 2);
  EXPECT_EQ(job["origin"]["kind"], "postgis");
  EXPECT_EQ(job["origin"]["table"], "roads");
  const std::string gpkg = Shell("find " + dir_->string() + " -path '*" +
                                 job["id"].get<std::string>() + "*' -name roads.gpkg");
  ASSERT_FALSE(gpkg.empty());
  EXPECT_NE(Shell("ogrinfo -so " + gpkg.substr(0, gpkg.find('\n')) + " roads 2>&1")
                .find("FID Column = ogc_fid"),
            std::string::npos);

  body["table"] = "nothing";
  Reply empty = PostJSON("/api/v1/import/postgis", body);
  EXPECT_EQ(empty.JSON()["status"], "failed") << empty.body;
  EXPECT_EQ(empty.JSON()["error"]["code"], "empty_layer") << empty.body;
  EXPECT_EQ(empty.JSON()["error"]["message"], "The selected dataset has no features.");
}

TEST_F(DatabaseImportE2E, PostGISWrongPassword) {
  Reply listed = PostJSON("/api/v1/import/postgis/discover", PGBody(kWrongPassword));
  EXPECT_EQ(listed.JSON()["error"]["code"], "postgis_failed") << listed.body;
  EXPECT_EQ(listed.JSON()["error"]["message"], "PostGIS rejected the username or password.");
  json body = PGBody(kWrongPassword);
  body["table"] = "roads";
  Reply imported = PostJSON("/api/v1/import/postgis", body);
  EXPECT_EQ(imported.JSON()["error"]["code"], "postgis_import_failed") << imported.body;
  EXPECT_EQ(imported.JSON()["error"]["message"], "PostGIS rejected the username or password.");
  ExpectNoSecretShown();
}

TEST_F(DatabaseImportE2E, SavedPostGISSourceAndDestination) {
  json saved = {{"name", "Roads db"}, {"type", "postgis"}, {"configuration", PGBody()}};
  Reply created = PostJSON("/api/v1/sources", saved);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.JSON()["id"];

  Reply imported = PostJSON("/api/v1/import/postgis",
                            {{"source_id", id}, {"schema", "public"}, {"table", "roads"}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.JSON()["origin"]["source_id"], id) << imported.body;

  Reply listed = Curl(Jar() + " " + URL("/api/v1/sources/" + id + "/discover?schema=%20other%20"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.JSON()["schema"], "other");
  EXPECT_EQ(listed.JSON()["tables"][0]["name"], "parcels");

  Reply tested = PostJSON("/api/v1/sources/" + id + "/test", json::object());
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.JSON()["message"], "Connected to gis on 127.0.0.1.");

  Reply foreign = PostJSON("/api/v1/import/postgis",
                           {{"source_id", "0123456789abcdef"}, {"table", "roads"}});
  EXPECT_EQ(foreign.status, 404) << foreign.body;
  EXPECT_EQ(foreign.JSON()["error"]["code"], "source_not_found");

  json dest = {{"name", "Warehouse"}, {"type", "postgis"}, {"configuration", PGBody()}};
  Reply made = PostJSON("/api/v1/destinations", dest);
  ASSERT_EQ(made.status, 201) << made.body;
  Reply dlisted = Curl(Jar() + " " + URL("/api/v1/destinations/" +
                                         made.JSON()["id"].get<std::string>() + "/discover"));
  ASSERT_EQ(dlisted.status, 200) << dlisted.body;
  EXPECT_EQ(dlisted.JSON()["database"], "gis");
  ExpectNoSecretShown();
}

TEST_F(DatabaseImportE2E, MariaDBDiscoverImportAndRefusal) {
  Reply listed = PostJSON("/api/v1/import/mysql/discover", MariaBody());
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_TRUE(listed.JSON().contains("tables")) << listed.body;
  json roads;
  const json tables = listed.JSON()["tables"];
  for (const json& t : tables) {
    if (t["name"] == "roads") roads = t;
  }
  EXPECT_EQ(roads["geometry_column"], "geom") << listed.body;

  json body = MariaBody();
  body["table"] = "roads";
  Reply imported = PostJSON("/api/v1/import/mysql", body);
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.JSON()["status"], "completed") << imported.body;

  Reply refused = PostJSON("/api/v1/import/mysql/discover", MariaBody(kWrongPassword));
  EXPECT_EQ(refused.JSON()["error"]["message"], "Connection failed: login failed.")
      << refused.body;
  const std::string argv = ReadFile(ArgvLog());
  EXPECT_FALSE(argv.empty());
  EXPECT_EQ(argv.find(maria_.password()), std::string::npos) << "a run's argv holds the password";
  EXPECT_EQ(argv.find(kWrongPassword), std::string::npos);
  ExpectNoSecretShown();
}

TEST_F(DatabaseImportE2E, KindsWithoutADriverOrClientAnswerUnavailable) {
  Reply ms = PostJSON("/api/v1/import/sqlserver/discover",
                      {{"host", "127.0.0.1"}, {"database", "gis"}, {"username", "sa"},
                       {"password", "Pa55word!"}});
  EXPECT_EQ(ms.status, 501) << ms.body;
  EXPECT_EQ(ms.JSON()["error"]["code"], "sqlserver_unavailable");
  Reply ora = PostJSON("/api/v1/import/oracle/discover",
                       {{"host", "127.0.0.1"}, {"service_name", "FREEPDB1"},
                        {"username", "scott"}, {"password", "tiger"}});
  EXPECT_EQ(ora.JSON()["error"]["code"], "oracle_unavailable") << ora.body;
  // A key whose private key does not read is refused before any request
  // leaves the server.
  Reply bq = PostJSON("/api/v1/import/bigquery/discover",
                      {{"project", "quarvel-test-project"},
                       {"credentials",
                        {{"type", "service_account"},
                         {"client_email", "reader@quarvel-test-project.iam.gserviceaccount.com"},
                         {"private_key", "-----BEGIN PRIVATE KEY-----\nMIIE\n"
                                         "-----END PRIVATE KEY-----\n"}}}});
  EXPECT_EQ(bq.JSON()["error"]["code"], "bigquery_auth_failed") << bq.body;
  EXPECT_EQ(bq.body.find("MIIE"), std::string::npos) << bq.body;
  Reply quoted = PostJSON("/api/v1/import/postgis/discover",
                          {{"host", "127.0.0.1"}, {"port", "5432"}});
  EXPECT_EQ(quoted.status, 400);
  EXPECT_EQ(quoted.JSON()["error"]["message"], "The request JSON could not be read.");
}

}  // namespace
