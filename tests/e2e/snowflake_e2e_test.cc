// Snowflake through the built `quarvel` program: listings, imports,
// deliveries and connection tests against the statement API fake
// (tests/fakes/snowflake.py). The test process enters a private network
// where testacct.snowflakecomputing.com names the fake on a public-looking
// address and the test's own CA is in the system bundle, so the server
// reaches it over TLS through its real address guard. Keys are made here
// with the openssl tool; none of their lines or the passphrase may show in
// any answer or in the server's log.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/child_server.h"
#include "support/curl_session.h"
#include "support/http_client.h"
#include "support/private_network.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarvel_testing::ReadFile;
using quarvel_testing::Shell;
using Reply = quarvel_testing::HttpReply;

// Setup skips when this file or a host ogrinfo is missing. ImportedFeatures reads imports with
// that ogrinfo.
constexpr char kRootfsTool[] = "/var/cache/quarvel/gdal-rootfs/usr/bin/ogr2ogr";
constexpr char kAdmin[] = "admin";
constexpr char kAdminPassword[] = "first-secret-1";
// The private network maps this name to the public test address, and the fake serves TLS under it.
constexpr char kHost[] = "testacct.snowflakecomputing.com";
constexpr char kAccount[] = "testacct";
// Neither this passphrase nor the token may appear in answers or in the log, which the last test
// checks.
constexpr char kPassphrase[] = "snow passphrase 42";
constexpr char kToken[] = "pat-token-9f8e7d6c5b4a";
// Sent to the server as its feature limit, and given to the fake as the row counts of FIVE (kCap)
// and SIX (kCap + 1). One table sits exactly at the limit and the other is one over it.
constexpr int kCap = 5;

class SnowflakeE2E : public ::testing::Test {
 protected:
  // Steps run in order: network, keys, CA trust, fake, server, sign-in, datasets. A failure sets
  // skip_ (skip), leaves fake_pid_ empty, or leaves pid_ at -1, and SetUp fails or skips on each.
  static void SetUpTestSuite() {
    if (!fs::exists(kRootfsTool) || Shell("command -v ogrinfo").empty()) {
      skip_ = new std::string("no GDAL rootfs or host ogrinfo");
      return;
    }
    // The second name is used only by the unreachable-account test.
    const std::string entered = quarvel_testing::EnterPrivateNetwork(
        {{kHost, quarvel_testing::kPublicTestAddress},
         {"nowhere.snowflakecomputing.com", "11.33.0.2"}});
    if (!entered.empty()) {
      skip_ = new std::string(entered);
      return;
    }
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("quarvel-snowflake-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    // Keys must exist before StartFake, because the fake's configuration embeds public.pem.
    MakeKeys();
    // The CA bundle is bound before the fake and the server start, so the server's TLS check sees
    // the test CA.
    if (!TrustTestCA() || !StartFake()) return;

    port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(dir_->string(), port_, kAdmin, kAdminPassword);
    env["MIRELO_SNOWFLAKE_MAX_FEATURES"] = std::to_string(kCap);
    // Debug logging makes the log that the last test scans for key material as full as possible.
    env["MIRELO_LOG_LEVEL"] = "debug";
    pid_ = quarvel_testing::StartReadyServer(QUARVEL_BIN, dir_->string(), port_, env, ServerLog().string());
    if (pid_ < 0) return;
    // Replaces the bootstrap password, and the resulting session is what Session uses from then
    // on.
    Session().SignInBootstrap(kAdmin, kAdminPassword, "second-secret-2");
    MakeDatasets();
  }

  static void TearDownTestSuite() {
    // The fake is killed through its shell pid only if it started. EndSuite also gets pid_ and
    // dir_ after a partial setup.
    if (!fake_pid_.empty()) Shell("kill " + fake_pid_ + " 2>/dev/null");
    quarvel_testing::EndSuite(pid_, {}, dir_);
  }

  void SetUp() override {
    if (skip_ != nullptr) GTEST_SKIP() << *skip_;
    ASSERT_FALSE(fake_pid_.empty()) << "the fake did not start";
    ASSERT_GT(pid_, 0) << "quarvel did not start; see " << ServerLog();
  }

  static std::string File(const std::string& name) { return (*dir_ / name).string(); }
  static fs::path ServerLog() { return *dir_ / "server.log"; }

  // One RSA key in three forms, and a second key Snowflake does not know.
  static void MakeKeys() {
    // Makes four private keys: a PKCS#8 key; its public half, which goes to the fake; the same key
    // as a traditional PKCS#1 key; and the same key encrypted with the passphrase. A fourth,
    // unrelated key is unknown to the fake. All error output is discarded.
    Shell("exec 2>/dev/null; cd " + dir_->string() +
          " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out plain.pem"
          " && openssl pkey -in plain.pem -pubout -out public.pem"
          " && openssl rsa -in plain.pem -traditional -out pkcs1.pem"
          " && openssl pkcs8 -topk8 -v2 aes-256-cbc -in plain.pem -out encrypted.pem"
          " -passout pass:'" + kPassphrase + "'"
          " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out stranger.pem"
          " 2>/dev/null");
    // keys_ maps a file name to its PEM text. Connection picks keys by name, and the last test
    // scans every line.
    for (const char* name : {"plain.pem", "pkcs1.pem", "encrypted.pem", "stranger.pem"}) {
      keys_[name] = ReadFile(File(name));
    }
  }

  // A CA of the test, a server certificate for the account host, and the
  // system bundle with the CA added, bound over the bundle curl reads.
  static bool TrustTestCA() {
    // Each step is joined with && and the chain ends in "echo ok", so "ok" appears only if every
    // step succeeded. 2>&1 puts openssl errors into the failure message.
    const std::string out = Shell(
        "cd " + dir_->string() +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2"
        " -subj '/CN=Quarvel Test CA' 2>&1"
        " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr"
        " -subj '/CN=" + std::string(kHost) + "' 2>&1"
        " && printf 'subjectAltName=DNS:" + kHost + "\\n' > san.ext"
        " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
        " -out server.crt -days 2 -extfile san.ext 2>&1"
        " && cat /etc/ssl/certs/ca-certificates.crt ca.crt > bundle.crt && echo ok");
    if (out.find("ok") == std::string::npos) {
      ADD_FAILURE() << "certificates: " << out;
      return false;
    }
    // Bind-mounting the combined bundle over the system path makes anything reading that file
    // trust the test CA, while the file itself stays untouched.
    if (::mount(File("bundle.crt").c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr,
                MS_BIND, nullptr) != 0) {
      ADD_FAILURE() << "cannot bind the CA bundle";
      return false;
    }
    return true;
  }

  static bool StartFake() {
    control_port_ = quarvel_testing::FreePort();
    // The fake accepts this account and user, keypair JWTs for this public key, and kToken. It
    // serves FIVE and SIX with the row counts around the limit.
    json config = {{"account", "TESTACCT"},
                   {"user", "LOADER"},
                   {"public_key", ReadFile(File("public.pem"))},
                   {"tokens", {kToken}},
                   {"counted", {{"FIVE", kCap}, {"SIX", kCap + 1}}}};
    std::ofstream(File("fake.json")) << config.dump();
    // The fake runs in the background, and echo $! prints its pid. The newline after it is
    // stripped on the next line.
    fake_pid_ = Shell("python3 " + std::string(QUARVEL_SOURCE_DIR) +
                      "/tests/fakes/snowflake.py --config " + File("fake.json") + " --cert " +
                      File("server.crt") + " --key " + File("server.key") + " --address " +
                      quarvel_testing::kPublicTestAddress + " --port 443 --control-port " +
                      std::to_string(control_port_) + " > " + File("fake.log") +
                      " 2>&1 & echo $!");
    while (!fake_pid_.empty() && fake_pid_.back() == '\n') fake_pid_.pop_back();
    // Polls the fake's log for "ready" up to 100 times, 100 ms apart, so about ten seconds. On a
    // timeout fake_pid_ is cleared, so SetUp fails and TearDown sends no kill.
    for (int i = 0; i < 100; ++i) {
      if (ReadFile(File("fake.log")).find("ready") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "fake: " << ReadFile(File("fake.log"));
    fake_pid_.clear();
    return false;
  }

  // Results to deliver: points in EPSG:4326 (one with an extra field),
  // the same in EPSG:3857, and a table without geometry.
  static void MakeDatasets() {
    // wider.geojson differs from points.geojson by its colour field, which the refused append
    // relies on.
    std::ofstream(File("points.geojson"))
        << R"({"type":"FeatureCollection","features":[)"
           R"({"type":"Feature","properties":{"name":"a","n":1},"geometry":{"type":"Point","coordinates":[10,50]}},)"
           R"({"type":"Feature","properties":{"name":"b","n":2},"geometry":{"type":"Point","coordinates":[11.5,51.25]}}]})";
    std::ofstream(File("wider.geojson"))
        << R"({"type":"FeatureCollection","features":[)"
           R"({"type":"Feature","properties":{"name":"c","n":3,"colour":"red"},"geometry":{"type":"Point","coordinates":[12,52]}}]})";
    std::ofstream(File("mercator.geojson"))
        << R"({"type":"FeatureCollection","crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:EPSG::3857"}},)"
           R"("features":[{"type":"Feature","properties":{"name":"m"},"geometry":{"type":"Point","coordinates":[1000000,6000000]}}]})";
    std::ofstream(File("plain.csv")) << "name,n\nx,1\ny,2\n";
  }

  static quarvel_testing::CurlSession Session() {
    // Every call builds a new session over the same directory and port. All sessions share
    // answers_, which the last test searches for leaked secrets.
    return quarvel_testing::CurlSession(dir_->string(), port_, &answers_);
  }
  static std::string URL(const std::string& path) { return Session().URL(path); }
  static Reply Curl(const std::string& args) { return Session().Curl(args); }
  static std::string Jar() { return Session().Jar(); }
  static Reply PostJSON(const std::string& path, const json& body) {
    return Session().PostJSON(path, body);
  }

  static json Control(const std::string& path) {
    // Passing false as the last argument makes a bad reply parse to a discarded value instead of
    // throwing. The is_object and is_array checks then fail cleanly.
    return json::parse(Shell("curl -sS 'http://127.0.0.1:" + std::to_string(control_port_) +
                             path + "'"),
                       nullptr, false);
  }
  // Takes the dotted database.schema.table name.
  static json Table(const std::string& name) { return Control("/table?name=" + name); }

  // The connection settings with one of the credentials.
  static json Connection(const std::string& key = "plain.pem") {
    // "token" selects password auth carrying the token. Any other name selects keypair auth with
    // that PEM, and keys_.at throws for an unknown name. Only encrypted.pem adds the passphrase.
    json c = {{"account", kAccount}, {"username", "loader"}, {"warehouse", "WH"}};
    if (key == "token") {
      c["auth_method"] = "password";
      c["password"] = kToken;
    } else {
      c["auth_method"] = "keypair";
      c["private_key"] = keys_.at(key);
      if (key == "encrypted.pem") c["passphrase"] = kPassphrase;
    }
    return c;
  }
  static json Destination(const std::string& table, const std::string& mode,
                          const std::string& spatial = "auto") {
    // Always uses plain.pem and GEO.LOADS; spatial defaults to "auto".
    json c = Connection();
    c["database"] = "GEO";
    c["schema"] = "LOADS";
    c["table"] = table;
    c["write_mode"] = mode;
    c["spatial_type"] = spatial;
    return {{"type", "snowflake"}, {"configuration", c}};
  }

  static std::string Upload(const std::string& name) {
    Reply r = Curl(Jar() + " -F 'file=@" + File(name) + "' " + URL("/api/v1/inspect"));
    EXPECT_EQ(r.status, 200) << r.body;
    // Returns "" when the answer has no id, and callers assert on that.
    return r.JSON().value("id", "");
  }
  static Reply Convert(const std::string& job, const json& destination) {
    return PostJSON("/api/v1/convert",
                    {{"job_id", job}, {"output_format", "GPKG"}, {"destination", destination}});
  }
  static Reply Deliver(const std::string& job, const json& destination) {
    return PostJSON("/api/v1/jobs/" + job + "/destination", destination);
  }
  static json ErrorOf(const Reply& r) {
    json j = r.JSON();
    // Returns the error object if there is one, otherwise the whole answer, so code and message
    // checks work on either shape.
    return j.contains("error") ? j["error"] : j;
  }

  // The imported file of a job, read with the host's ogrinfo.
  static std::string ImportedFeatures(const std::string& job) {
    // Takes the first GeoPackage whose path contains both the job id and "input". -al -q then
    // lists every layer's features quietly.
    std::string path = Shell("find " + dir_->string() + "/data -path '*" + job +
                             "*' -path '*input*' -name '*.gpkg' | head -1");
    while (!path.empty() && path.back() == '\n') path.pop_back();
    EXPECT_FALSE(path.empty()) << "no GeoPackage for " << job;
    return Shell("ogrinfo -ro -al -q " + path + " 2>&1");
  }
  // Counts the statements the fake recorded that contain the needle, used to show that a refusal
  // came before any write.
  static int StatementsLike(const std::string& needle) {
    int n = 0;
    const json requests = Control("/requests");
    for (const json& r : requests) {
      if (r.value("statement", "").find(needle) != std::string::npos) ++n;
    }
    return n;
  }

  static inline std::string* skip_ = nullptr;
  static inline fs::path* dir_ = nullptr;
  static inline int port_ = 0;
  static inline int control_port_ = 0;
  static inline pid_t pid_ = -1;
  // The fake's pid as text from the shell; empty means no fake is running.
  static inline std::string fake_pid_;
  static inline std::map<std::string, std::string> keys_;
  static inline std::string answers_;
};

TEST_F(SnowflakeE2E, ListsEachLevelWithEveryKeyForm) {
  // The same discover call must list the same databases with each of the four credential forms.
  for (const char* key : {"plain.pem", "encrypted.pem", "pkcs1.pem", "token"}) {
    SCOPED_TRACE(key);
    Reply dbs = PostJSON("/api/v1/import/snowflake/discover", Connection(key));
    ASSERT_EQ(dbs.status, 200) << dbs.body;
    EXPECT_EQ(dbs.JSON(), json({{"account", kAccount}, {"databases", {"GEO", "ARCHIVE"}}}));
  }
  json geo = Connection();
  geo["database"] = "GEO";
  Reply schemas = PostJSON("/api/v1/import/snowflake/discover", geo);
  ASSERT_EQ(schemas.status, 200) << schemas.body;
  EXPECT_EQ(schemas.JSON()["schemas"], json({"PUBLIC", "LOADS"}));  // no INFORMATION_SCHEMA
  geo["schema"] = "PUBLIC";
  Reply tables = PostJSON("/api/v1/import/snowflake/discover", geo);
  ASSERT_EQ(tables.status, 200) << tables.body;
  std::map<std::string, json> by_name;
  const json listed = tables.JSON();
  // Tables are keyed by name, so the order of the listing does not matter.
  for (const json& t : listed["tables"]) by_name[t["name"].get<std::string>()] = t;
  EXPECT_EQ(by_name["ROADS"], json({{"name", "ROADS"}, {"type", "TABLE"}, {"has_geometry", true},
                                    {"geometry_type", "GEOGRAPHY"}, {"crs", "EPSG:4326"},
                                    {"geography_fields", {"GEOG"}}}));
  EXPECT_EQ(by_name["PARCELS"]["geometry_type"], "GEOMETRY");
  // The listing gives no crs for the GEOMETRY table, yet its import below reports EPSG:3857.
  EXPECT_FALSE(by_name["PARCELS"].contains("crs"));
  EXPECT_EQ(by_name["ROADS_VIEW"]["type"], "VIEW");
  EXPECT_EQ(by_name["FIVE"]["has_geometry"], false);

  // The fake saw a JWT for key pairs and the token as a token.
  std::set<std::string> types;
  // This test is declared first, so under the default order only its own requests are recorded. A
  // request without token_type would add "" and fail the set comparison.
  const json requests = Control("/requests");
  for (const json& r : requests) types.insert(r.value("token_type", ""));
  EXPECT_EQ(types, (std::set<std::string>{"KEYPAIR_JWT", "PROGRAMMATIC_ACCESS_TOKEN"}));
}

TEST_F(SnowflakeE2E, ImportsTablesWithTheirCRSAndValues) {
  // Each import uses a different key form.
  json roads = Connection("encrypted.pem");
  roads.update({{"database", "GEO"}, {"schema", "PUBLIC"}, {"table", "ROADS"}});
  Reply r = PostJSON("/api/v1/import/snowflake", roads);
  ASSERT_EQ(r.status, 200) << r.body;
  json job = r.JSON();
  EXPECT_EQ(job["status"], "completed") << r.body;
  EXPECT_NE(r.body.find("EPSG:4326"), std::string::npos) << r.body;
  const std::string features = ImportedFeatures(job["id"]);
  // Binary, semi-structured and decimal columns arrive as strings, and the decimal keeps its
  // scale.
  EXPECT_NE(features.find("RAW (String) = SGVsbG8="), std::string::npos) << features;
  EXPECT_NE(features.find("DOC (String) = {\"lanes\":2}"), std::string::npos) << features;
  EXPECT_NE(features.find("PRICE (String) = 12.50"), std::string::npos) << features;
  EXPECT_NE(features.find("POINT (13.4 52.5)"), std::string::npos) << features;

  json parcels = Connection("pkcs1.pem");
  parcels.update({{"database", "GEO"}, {"schema", "PUBLIC"}, {"table", "PARCELS"}});
  Reply p = PostJSON("/api/v1/import/snowflake", parcels);
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_NE(p.body.find("EPSG:3857"), std::string::npos) << p.body;
  EXPECT_NE(ImportedFeatures(p.JSON()["id"]).find("POINT (1000000 2000000)"), std::string::npos);

  json vectors = Connection();
  vectors.update({{"database", "GEO"}, {"schema", "PUBLIC"}, {"table", "EMBEDDINGS"}});
  Reply v = PostJSON("/api/v1/import/snowflake", vectors);
  // One VECTOR column refuses the whole import, and details names the field with its type.
  EXPECT_NE(v.status, 200);
  EXPECT_EQ(ErrorOf(v)["code"], "snowflake_unsupported_schema") << v.body;
  EXPECT_EQ(ErrorOf(v)["details"]["fields"], json({"EMB (VECTOR)"})) << v.body;
}

TEST_F(SnowflakeE2E, FeatureCapAtAndAbove) {
  json at = Connection();
  at.update({{"database", "GEO"}, {"schema", "PUBLIC"}, {"table", "FIVE"}});
  // Exactly kCap rows imports; kCap + 1 is refused, and details reports the limit.
  Reply ok = PostJSON("/api/v1/import/snowflake", at);
  ASSERT_EQ(ok.status, 200) << ok.body;
  at["table"] = "SIX";
  Reply over = PostJSON("/api/v1/import/snowflake", at);
  EXPECT_NE(over.status, 200);
  EXPECT_EQ(ErrorOf(over)["code"], "snowflake_too_large") << over.body;
  EXPECT_EQ(ErrorOf(over)["details"], json({{"max_features", kCap}})) << over.body;
}

TEST_F(SnowflakeE2E, RefusedCredentialsAndUnreachableAccount) {
  Reply stranger = PostJSON("/api/v1/import/snowflake/discover", Connection("stranger.pem"));
  EXPECT_EQ(ErrorOf(stranger)["code"], "snowflake_auth_failed") << stranger.body;
  json wrong = Connection("token");
  wrong["password"] = "not-the-token-123";
  EXPECT_EQ(ErrorOf(PostJSON("/api/v1/import/snowflake/discover", wrong))["code"],
            "snowflake_auth_failed");
  // Tokens the server signs now are two hours old by the fake's clock.
  Control("/clock?offset=7200");
  Reply expired = PostJSON("/api/v1/import/snowflake/discover", Connection());
  // The clock is reset before any check, so a failed expectation cannot leave it offset for later
  // tests.
  Control("/clock?offset=0");
  EXPECT_EQ(ErrorOf(expired)["code"], "snowflake_auth_failed") << expired.body;

  json nowhere = Connection();
  // Resolves to the second host mapped in setup.
  nowhere["account"] = "nowhere";
  Reply unreachable = PostJSON("/api/v1/import/snowflake/discover", nowhere);
  EXPECT_EQ(ErrorOf(unreachable)["code"], "snowflake_unreachable") << unreachable.body;
}

TEST_F(SnowflakeE2E, DeliveriesWriteModesAndRefusals) {
  const std::string job = Upload("points.geojson");
  ASSERT_FALSE(job.empty());
  // Convert also delivers, while Deliver resends the finished job to a destination.
  Reply created = Convert(job, Destination("POINTS", "create"));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.JSON()["delivery"],
            json({{"type", "snowflake"}, {"host", kAccount}, {"database", "GEO"},
                  {"schema", "LOADS"}, {"table", "POINTS"}, {"write_mode", "create"}}))
      << created.body;
  json table = Table("GEO.LOADS.POINTS");
  ASSERT_TRUE(table.is_object()) << table;
  EXPECT_EQ(table["columns"][0], json({"geom", "GEOGRAPHY"})) << table;
  ASSERT_EQ(table["rows"].size(), 2u) << table;
  EXPECT_EQ(table["rows"][1]["name"], "b");
  // The fake's row view gives n as text.
  EXPECT_EQ(table["rows"][1]["n"], "2");
  EXPECT_EQ(table["rows"][1]["geom"]["geojson"]["coordinates"], json({11.5, 51.25}));
  EXPECT_EQ(table["rows"][1]["geom"]["srid"], 4326);

  // The CREATE count is taken before the repeated create and compared after it, which proves the
  // refusal came before any statement.
  const int creates = StatementsLike("CREATE");
  Reply again = Deliver(job, Destination("POINTS", "create"));
  EXPECT_NE(again.status, 200);
  EXPECT_EQ(ErrorOf(again)["message"], "The Snowflake table already exists. Use Replace or Append.");
  EXPECT_EQ(StatementsLike("CREATE"), creates);  // refused before any write

  // Append doubles the table from 2 rows to 4, and replace brings it back to 2.
  ASSERT_EQ(Deliver(job, Destination("POINTS", "append")).status, 200);
  EXPECT_EQ(Table("GEO.LOADS.POINTS")["rows"].size(), 4u);
  const std::string wider = Upload("wider.geojson");
  // The colour field is not in POINTS, so the append is refused.
  Reply lacking = Convert(wider, Destination("POINTS", "append"));
  EXPECT_NE(lacking.status, 200);
  EXPECT_EQ(ErrorOf(lacking)["message"],
            "Append failed because the incoming field is not in the Snowflake table.")
      << lacking.body;
  ASSERT_EQ(Deliver(job, Destination("POINTS", "replace")).status, 200);
  EXPECT_EQ(Table("GEO.LOADS.POINTS")["rows"].size(), 2u);

  // A move that fails after the rows went up leaves no staging table.
  Control("/fail?next=%29%20SELECT%20");
  // The fake fails the next statement containing ") SELECT ". The row count stays at 2, and the
  // /tables scan at the end shows that no staging table was left.
  Reply failed = Deliver(job, Destination("POINTS", "append"));
  EXPECT_EQ(ErrorOf(failed)["code"], "snowflake_failed") << failed.body;
  EXPECT_EQ(ErrorOf(failed)["message"], "The dataset could not be written to Snowflake.");
  EXPECT_EQ(Table("GEO.LOADS.POINTS")["rows"].size(), 2u);

  const std::string mercator = Upload("mercator.geojson");
  // Asking for geography with EPSG:3857 data is refused. The "auto" delivery then picks GEOMETRY
  // and keeps srid 3857.
  Reply crs = Convert(mercator, Destination("MERC", "create", "geography"));
  EXPECT_EQ(ErrorOf(crs)["code"], "snowflake_crs") << crs.body;
  Reply planar = Deliver(mercator, Destination("MERC", "create"));
  ASSERT_EQ(planar.status, 200) << planar.body;
  json merc = Table("GEO.LOADS.MERC");
  EXPECT_EQ(merc["columns"][0], json({"geom", "GEOMETRY"}));
  EXPECT_EQ(merc["rows"][0]["geom"]["srid"], 3857) << merc;
  EXPECT_EQ(merc["rows"][0]["geom"]["geojson"]["coordinates"], json({1000000.0, 6000000.0}));

  const std::string plain = Upload("plain.csv");
  // Asking for a geometry column on a table with no geometry is refused.
  Reply no_geometry = Convert(plain, Destination("PLAIN", "create", "geometry"));
  EXPECT_EQ(ErrorOf(no_geometry)["code"], "snowflake_geometry") << no_geometry.body;

  const json tables = Control("/tables");
  ASSERT_TRUE(tables.is_array());
  for (const json& name : tables) {
    // No table whose name holds this staging prefix may remain after all the deliveries above.
    EXPECT_EQ(name.get<std::string>().find("QUARVEL_STAGE_"), std::string::npos) << name;
  }
}

TEST_F(SnowflakeE2E, ConnectionTestAndSavedDestination) {
  Reply tested = PostJSON("/api/v1/destinations/test",
                          {{"type", "snowflake"}, {"configuration", Connection("encrypted.pem")}});
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.JSON()["message"], "Connected to Snowflake account testacct.");

  Reply source_test = PostJSON("/api/v1/sources/test",
                               {{"type", "snowflake"}, {"configuration", Connection("token")}});
  EXPECT_EQ(source_test.status, 200) << source_test.body;

  json saved = Destination("KEPT", "create");
  saved["name"] = "Warehouse";
  Reply created = PostJSON("/api/v1/destinations", saved);
  ASSERT_EQ(created.status, 201) << created.body;
  json cfg = created.JSON()["configuration"];
  // The saved destination's answer drops the per-delivery fields and both secrets, and keeps the
  // account.
  for (const char* key : {"database", "schema", "table", "write_mode", "private_key", "password"}) {
    EXPECT_FALSE(cfg.contains(key)) << key << " " << cfg;
  }
  EXPECT_EQ(cfg["account"], kAccount);
}

TEST_F(SnowflakeE2E, ZNoKeyMaterialInAnswersOrLog) {
  // Declared last, so under the default order the log and answers_ hold everything the earlier
  // tests produced.
  const std::string log = ReadFile(ServerLog().string());
  std::vector<std::string> secrets = {kPassphrase, kToken};
  for (const auto& [name, pem] : keys_) {
    std::istringstream lines(pem);
    std::string line;
    while (std::getline(lines, line)) {
      // Every PEM line of 16 or more characters that is not a BEGIN or END marker counts as a
      // secret.
      if (line.size() >= 16 && line.find("-----") == std::string::npos) secrets.push_back(line);
    }
  }
  // More than ten secrets must be found, so empty key files cannot make the search below pass with
  // nothing to look for.
  ASSERT_GT(secrets.size(), 10u);
  for (const std::string& s : secrets) {
    EXPECT_EQ(answers_.find(s), std::string::npos) << s;
    EXPECT_EQ(log.find(s), std::string::npos) << s;
  }
  // No JWT may reach the log.
  EXPECT_EQ(log.find("eyJ"), std::string::npos) << "a JWT reached the log";
}

}  // namespace
