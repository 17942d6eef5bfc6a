// BigQuery imports and deliveries through the built `quarvel` program
// against tests/fakes/bigquery.py. The test moves into a private network
// where Google's two host names resolve to a public-looking address on lo,
// the fake serves them over TLS with a certificate of a test CA, and that
// CA stands in for the system's trust store in the test's mount namespace:
// the server uses its real endpoints and its real address guard, and no
// setting points it anywhere else.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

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

constexpr char kRootfsTool[] = "/var/cache/quarvel/gdal-rootfs/usr/bin/ogr2ogr";
constexpr char kAdmin[] = "admin";
constexpr char kAdminPassword[] = "first-secret-1";
constexpr char kProject[] = "quarvel-test";
constexpr char kEmail[] = "loader@quarvel-test.iam.gserviceaccount.com";
constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

class BigQueryE2E : public ::testing::Test {
 protected:
  // SetUpTestSuite runs once for all tests, and the order matters. Certificates must exist before
  // the CA is bind-mounted and before the fake needs srv.pem. The mount comes before the server
  // starts, so the server trusts only the test CA. Any early return leaves either skip_ non-empty
  // or a pid at -1, and SetUp turns that into a skip or a failed assertion.
  static void SetUpTestSuite() {
    // Both the rootfs copy of ogr2ogr and a host ogr2ogr on PATH are required. The host one builds
    // height.gpkg and reads job inputs back in InputFeatures.
    if (!fs::exists(kRootfsTool) || Shell("command -v ogr2ogr").empty()) {
      *skip_ = "no GDAL rootfs or host GDAL";
      return;
    }
    *skip_ = quarvel_testing::EnterPrivateNetwork(
        {{"oauth2.googleapis.com", quarvel_testing::kPublicTestAddress},
         {"bigquery.googleapis.com", quarvel_testing::kPublicTestAddress}});
    if (!skip_->empty()) return;
    // The directory name carries the process id, and remove_all clears whatever an earlier run
    // with the same id left behind.
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("quarvel-bigquery-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    const std::string d = dir_->string();
    MakeKeysAndCertificates(d);
    // The test CA is the only trusted root in this mount namespace.
    if (::mount((d + "/ca.pem").c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0) {
      *skip_ = "cannot bind the test CA over the system bundle";
      return;
    }
    StartFake(d);
    MakeFixtures();

    port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(d, port_, kAdmin, kAdminPassword);
    // Debug logging makes the server write as much as it can, so the final key check scans the
    // most log output.
    env["MIRELO_LOG_LEVEL"] = "debug";
    pid_ = quarvel_testing::StartReadyServer(QUARVEL_BIN, d, port_, env, ServerLog().string());
    // A negative pid means the server never became ready; SetUp then fails and points at the
    // server log.
    if (pid_ < 0) return;
    Session().SignInBootstrap(kAdmin, kAdminPassword, "second-secret-2");
  }

  // EndSuite gets the server pid, the fake's pid and the work directory.
  static void TearDownTestSuite() { quarvel_testing::EndSuite(pid_, {fake_pid_}, dir_); }

  void SetUp() override {
    // The skip check comes first, so a skipped suite never reaches the assertions on dir_ and the
    // pids, which are unset in that case.
    if (!skip_->empty()) GTEST_SKIP() << *skip_;
    ASSERT_NE(dir_, nullptr);
    ASSERT_GT(fake_pid_, 0) << "the fake did not start";
    ASSERT_GT(pid_, 0) << "quarvel did not start; see " << ServerLog();
  }

  // Two RSA keys are made. The fake is told sa.pem's modulus, while other.pem is unknown to it and
  // drives the auth-failure cases. A self-signed EC CA valid for two days signs a server
  // certificate whose SANs, from ext.cnf, cover both Google host names. openssl output is folded
  // into Shell's return value and ignored.
  static void MakeKeysAndCertificates(const std::string& d) {
    Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d +
          "/sa.pem 2>&1");
    Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d +
          "/other.pem 2>&1");
    std::ofstream(d + "/ext.cnf")
        << "subjectAltName=DNS:oauth2.googleapis.com,DNS:bigquery.googleapis.com\n";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    Shell("openssl req -x509 " + ec + "-keyout " + d + "/ca.key -out " + d +
          "/ca.pem -days 2 -subj /CN=QuarvelTestCA -addext basicConstraints=critical,CA:TRUE"
          " -addext keyUsage=critical,keyCertSign 2>&1");
    Shell("openssl req " + ec + "-keyout " + d + "/srv.key -out " + d +
          "/srv.csr -subj /CN=bigquery.googleapis.com 2>&1");
    Shell("openssl x509 -req -in " + d + "/srv.csr -CA " + d + "/ca.pem -CAkey " + d +
          "/ca.key -CAcreateserial -out " + d + "/srv.pem -days 2 -extfile " + d +
          "/ext.cnf 2>&1");
    *key_ = KeyJSON(ReadFile(fs::path(d) / "sa.pem"));
    *foreign_key_ = KeyJSON(ReadFile(fs::path(d) / "other.pem"));
  }

  // The key JSON's token_uri deliberately names another host, so ListsDatasetsThenTables can check
  // that the token still comes from oauth2.googleapis.com.
  static std::string KeyJSON(const std::string& pem) {
    return json{{"type", "service_account"},
                {"project_id", kProject},
                {"private_key", pem},
                {"client_email", kEmail},
                {"token_uri", "https://example.com/token"}}
        .dump();
  }

  static void StartFake(const std::string& d) {
    // openssl prints "Modulus=HEX" and a newline, and everything after the '=' is kept. For
    // example "Modulus=ABCD\n" becomes "ABCD" once the newline loop trims it. If there is no '=',
    // npos+1 wraps to 0 and the whole output is kept.
    std::string modulus = Shell("openssl rsa -in " + d + "/sa.pem -noout -modulus");
    modulus = modulus.substr(modulus.find('=') + 1);
    while (!modulus.empty() && modulus.back() == '\n') modulus.pop_back();
    const std::string out = d + "/fake.out";
    // The fake runs in the background; its shell pid goes to fake.pid and its stdout to fake.out,
    // which the readiness loop watches.
    Shell("python3 " + std::string(QUARVEL_SOURCE_DIR) + "/tests/fakes/bigquery.py --host " +
          quarvel_testing::kPublicTestAddress + " --port 443 --cert " + d + "/srv.pem --key " +
          d + "/srv.key --client-email " + kEmail + " --modulus " + modulus + " > " + out +
          " 2>" + d + "/fake.err & echo $! > " + d + "/fake.pid");
    // The loop polls up to 100 times at 50 ms, about five seconds in all, for the fake to print
    // PORT.
    for (int i = 0; i < 100 && ReadFile(out).find("PORT") == std::string::npos; ++i) {
      ::usleep(50000);
    }
    // fake_pid_ is set only once PORT was seen; otherwise it stays -1 and every test fails in
    // SetUp.
    if (ReadFile(out).find("PORT") != std::string::npos) {
      fake_pid_ = std::atoi(ReadFile(fs::path(d) / "fake.pid").c_str());
    }
  }

  // Two points in WGS 84, the same in Web Mercator, and one with a height.
  static void MakeFixtures() {
    std::ofstream(*dir_ / "points.geojson")
        << R"({"type":"FeatureCollection","features":[)"
        << R"({"type":"Feature","properties":{"name":"a","pop":7},"geometry":{"type":"Point","coordinates":[4.5,52.25]}},)"
        << R"({"type":"Feature","properties":{"name":"b","pop":8},"geometry":{"type":"Point","coordinates":[5,53]}}]})";
    // The named crs member labels these coordinates EPSG:3857, which the delivery must refuse.
    std::ofstream(*dir_ / "mercator.geojson")
        << R"({"type":"FeatureCollection","crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:EPSG::3857"}},"features":[)"
        << R"({"type":"Feature","properties":{"name":"a"},"geometry":{"type":"Point","coordinates":[500000,6800000]}}]})";
    std::ofstream(*dir_ / "height.geojson")
        << R"({"type":"FeatureCollection","features":[)"
        << R"({"type":"Feature","properties":{"name":"a"},"geometry":{"type":"Point","coordinates":[4.5,52.25,3]}}]})";
    // GeoJSON with heights reads as EPSG:4979; labelled 4326 the heights
    // reach the load rows.
    Shell("ogr2ogr -q -f GPKG -a_srs EPSG:4326 " + (*dir_ / "height.gpkg").string() + " " +
          (*dir_ / "height.geojson").string() + " 2>&1");
  }

  static fs::path ServerLog() { return *dir_ / "server.log"; }
  // Every helper builds a fresh CurlSession from the shared directory, port and answers_ string.
  // The same answers_ object is handed to each session, and the last test searches it for key
  // lines.
  static quarvel_testing::CurlSession Session() {
    return quarvel_testing::CurlSession(dir_->string(), port_, answers_);
  }
  static std::string URL(const std::string& path) { return Session().URL(path); }
  static Reply Curl(const std::string& args) { return Session().Curl(args); }
  static std::string Jar() { return Session().Jar(); }
  static Reply PostJSON(const std::string& path, const json& body) {
    return Session().PostJSON(path, body);
  }

  // A test hook of the fake, over its TLS port.
  static json Fake(const std::string& path, bool post = false) {
    std::string out = Shell("curl -sS --cacert " + (*dir_ / "ca.pem").string() +
                            (post ? " -X POST" : "") + " 'https://bigquery.googleapis.com" +
                            path + "'");
    return json::parse(out, nullptr, false);
  }
  // The count covers the requests the fake recorded with method PUT. The delivery test compares it
  // before and after refused deliveries to show those stopped before any load.
  static int LoadJobs() {
    int n = 0;
    for (const json& r : Fake("/_requests")) {
      if (r["method"] == "PUT") ++n;
    }
    return n;
  }

  // update overwrites keys already present. For example, Source({{"dataset","geo"}}) gives
  // project, credentials and dataset.
  static json Source(json extra = json::object()) {
    json body = {{"project", kProject}, {"credentials", json::parse(*key_)}};
    body.update(extra);
    return body;
  }
  // Unlike Source, the key goes in as its raw JSON string under "password", so both credential
  // forms reach the server.
  static json Destination(const std::string& table, const std::string& mode) {
    return {{"type", "bigquery"},
            {"configuration",
             {{"password", *key_}, {"dataset", "out"}, {"table", table}, {"write_mode", mode}}}};
  }
  static std::string InspectFile(const std::string& name) {
    // The fixture is uploaded as multipart form data with the session's cookie jar. The returned
    // id is empty when the answer has none, which callers test for.
    Reply r = Curl(Jar() + " -F 'file=@" + (*dir_ / name).string() + "' " +
                   URL("/api/v1/inspect"));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON().value("id", "");
  }
  static Reply Convert(const std::string& job, const json& destination) {
    return PostJSON("/api/v1/convert",
                    {{"job_id", job}, {"output_format", "GPKG"}, {"destination", destination}});
  }
  // This yields the answer's "error" member; on a successful answer it is null, so the comparisons
  // on it fail.
  static json Error(const Reply& r) { return r.JSON()["error"]; }
  // The features of a job's input GeoPackage, read by the host's GDAL.
  static json InputFeatures(const std::string& job, const std::string& file) {
    // The path is the job's input GeoPackage under the server's data directory. GDAL writes
    // GeoJSON to stdout, which is parsed without throwing so callers can check is_object.
    const fs::path gpkg = *dir_ / "data" / "jobs" / job / "input" / file;
    return json::parse(Shell("ogr2ogr -f GeoJSON /vsistdout/ " + gpkg.string() + " 2>/dev/null"),
                       nullptr, false);
  }

  static inline fs::path* dir_ = nullptr;
  // An empty skip_ means the suite runs; any text is the reason it was skipped.
  static inline std::string* skip_ = new std::string;
  static inline std::string* key_ = new std::string;
  static inline std::string* foreign_key_ = new std::string;
  // The sessions share this string, which the final test searches for key material.
  static inline std::string* answers_ = new std::string;
  static inline int port_ = 0;
  // The pid fields stay -1 until their process is known to be up.
  static inline pid_t pid_ = -1;
  static inline int fake_pid_ = -1;
};

TEST_F(BigQueryE2E, ListsDatasetsThenTables) {
  Reply datasets = PostJSON("/api/v1/import/bigquery/discover", Source());
  ASSERT_EQ(datasets.status, 200) << datasets.body;
  EXPECT_EQ(datasets.JSON(),
            json::parse(R"({"project":"quarvel-test","datasets":["geo","out","secret"]})"));
  Reply tables = PostJSON("/api/v1/import/bigquery/discover", Source({{"dataset", "geo"}}));
  ASSERT_EQ(tables.status, 200) << tables.body;
  EXPECT_EQ(tables.JSON(), json::parse(R"({"project":"quarvel-test","dataset":"geo","tables":[
      {"name":"broken","type":"TABLE"},
      {"name":"nested","type":"TABLE"},
      {"name":"places","type":"TABLE","geography":true,"geography_fields":["geom","outline"]},
      {"name":"places_view","type":"VIEW","geography":true,"geography_fields":["geom"]},
      {"name":"plain","type":"TABLE"}]})"));
  // The token was asked of Google's endpoint, never of the key's token_uri.
  bool exchanged = false;
  // Only the last /token request decides the result: exchanged is true when that request's host
  // was oauth2.googleapis.com.
  for (const json& r : Fake("/_requests")) {
    if (r["path"] == "/token") exchanged = r["host"] == "oauth2.googleapis.com";
  }
  EXPECT_TRUE(exchanged);

  // The foreign key is one the fake was never told about, so the token exchange fails.
  Reply rejected = PostJSON("/api/v1/import/bigquery/discover",
                            {{"project", kProject}, {"password", *foreign_key_}});
  EXPECT_EQ(Error(rejected)["code"], "bigquery_auth_failed") << rejected.body;
}

TEST_F(BigQueryE2E, ImportsTablesViewsAndRefusesNestedColumns) {
  Reply places = PostJSON("/api/v1/import/bigquery",
                          Source({{"dataset", "geo"}, {"table", "places"}}));
  ASSERT_EQ(places.status, 200) << places.body;
  const std::string job = places.JSON().value("id", "");
  EXPECT_EQ(places.JSON()["status"], "completed") << places.body;
  // The import's output is read back from the job's input GeoPackage rather than from the answer.
  json fc = InputFeatures(job, "places.gpkg");
  ASSERT_TRUE(fc.is_object()) << places.body;
  ASSERT_EQ(fc["features"].size(), 3u);
  const json& first = fc["features"][0];
  EXPECT_EQ(first["geometry"], json::parse(R"({"type":"Point","coordinates":[4.5,52.25]})"));
  EXPECT_EQ(first["properties"]["outline"], "LINESTRING(0 0, 1 1)");
  EXPECT_EQ(first["properties"]["price"], "5/2");
  EXPECT_EQ(first["properties"]["blob"], "AP9oaQ==");
  // Only the first 19 characters and the trailing Z are fixed, so any fractional seconds between
  // them are not compared.
  EXPECT_EQ(first["properties"]["seen"].get<std::string>().substr(0, 19), "2024-05-01T10:00:00");
  EXPECT_EQ(first["properties"]["seen"].get<std::string>().back(), 'Z');

  Reply view = PostJSON("/api/v1/import/bigquery",
                        Source({{"dataset", "geo"}, {"table", "places_view"}}));
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(view.JSON()["status"], "completed") << view.body;
  EXPECT_EQ(InputFeatures(view.JSON()["id"], "places_view.gpkg")["features"].size(), 3u);

  Reply nested = PostJSON("/api/v1/import/bigquery",
                          Source({{"dataset", "geo"}, {"table", "nested"}}));
  EXPECT_EQ(Error(nested)["code"], "bigquery_unsupported_schema") << nested.body;
  // Both unsupported columns are reported together with their kinds, not just the first one found.
  EXPECT_EQ(Error(nested)["details"]["fields"],
            json({"address (RECORD)", "tags (REPEATED STRING)"}));
}

TEST_F(BigQueryE2E, DeliveryCreatesReplacesAndRefuses) {
  const std::string job = InspectFile("points.geojson");
  ASSERT_FALSE(job.empty());
  // "create" on a table the fake does not yet have must succeed, and the answer echoes the target
  // with the project as host.
  Reply created = Convert(job, Destination("points", "create"));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.JSON()["delivery"],
            json({{"type", "bigquery"}, {"host", kProject}, {"table", "points"},
                  {"write_mode", "create"}, {"dataset", "out"}}))
      << created.body;
  json table = Fake("/_table/out/points");
  ASSERT_TRUE(table.contains("schema")) << table.dump();
  EXPECT_EQ(table["schema"][0], json({{"name", "geom"}, {"type", "GEOGRAPHY"}, {"mode", "NULLABLE"}}));
  ASSERT_EQ(table["rows"].size(), 2u);
  EXPECT_EQ(table["rows"][0]["geom"], "POINT (4.5 52.25)");
  EXPECT_EQ(table["rows"][0]["name"], "a");

  const std::string deliver = "/api/v1/jobs/" + job + "/destination";
  // The count taken here lets the later check show that neither refused request started a load.
  const int loads = LoadJobs();
  Reply again = PostJSON(deliver, Destination("points", "create"));
  EXPECT_EQ(Error(again)["message"], "The BigQuery table already exists. Use Replace or Append.")
      << again.body;
  EXPECT_EQ(Error(again)["details"], json({{"table", "points"}}));
  Reply missing = PostJSON(deliver, Destination("nothere", "append"));
  EXPECT_EQ(Error(missing)["message"], "The table does not exist. Use Create or Replace.")
      << missing.body;
  EXPECT_EQ(LoadJobs(), loads);  // both refused before any load

  // Appending the same two features doubles the rows to four, and replace brings them back to two.
  ASSERT_EQ(PostJSON(deliver, Destination("points", "append")).status, 200);
  EXPECT_EQ(Fake("/_table/out/points")["rows"].size(), 4u);
  Reply replaced = PostJSON(deliver, Destination("points", "replace"));
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(Fake("/_table/out/points")["rows"].size(), 2u);
  // No working file outlives a delivery.
  for (const auto& e : fs::directory_iterator(*dir_ / "data" / "jobs" / job / "output")) {
    // rfind with start 0 is a prefix test, so any name beginning with ".bq_" fails.
    EXPECT_EQ(e.path().filename().string().rfind(".bq_", 0), std::string::npos) << e.path();
  }
}

TEST_F(BigQueryE2E, DeliveryRefusesOtherCRSAndHeights) {
  const std::string mercator = InspectFile("mercator.geojson");
  // The Mercator fixture must be refused with its CRS named and no relabelling.
  Reply crs = Convert(mercator, Destination("m", "create"));
  EXPECT_EQ(Error(crs)["code"], "bigquery_crs") << crs.body;
  EXPECT_EQ(Error(crs)["message"],
            "BigQuery GEOGRAPHY requires WGS 84 (EPSG:4326). This dataset is EPSG:3857. Add "
            "Transform \u2192 Change CRS and set the target to EPSG:4326. Quarvel will not "
            "relabel coordinates as a different CRS.");
  EXPECT_EQ(Error(crs)["details"], json({{"crs", "EPSG:3857"}}));

  const std::string height = InspectFile("height.gpkg");
  Reply z = Convert(height, Destination("z", "create"));
  EXPECT_EQ(Error(z)["code"], "bigquery_geometry") << z.body;
  EXPECT_EQ(Error(z)["message"],
            "BigQuery GEOGRAPHY is 2D (longitude/latitude). This geometry has Z coordinates. "
            "Remove Z values before sending to BigQuery.");
  // The refusal happened before the fake ever got table z.
  EXPECT_TRUE(Fake("/_table/out/z").contains("missing"));
}

TEST_F(BigQueryE2E, SavedDestinationShowsNoKeyAndTests) {
  Reply saved = PostJSON("/api/v1/destinations",
                         {{"name", "Warehouse"},
                          {"type", "bigquery"},
                          {"configuration", {{"credentials", json::parse(*key_)}}}});
  ASSERT_EQ(saved.status, 201) << saved.body;
  // The saved configuration shows project and client_email taken from the key, while the body
  // holds no private key text.
  json config = saved.JSON()["configuration"];
  EXPECT_EQ(config["project"], kProject) << saved.body;
  EXPECT_EQ(config["client_email"], kEmail) << saved.body;
  EXPECT_EQ(saved.body.find("PRIVATE KEY"), std::string::npos);
  const std::string id = saved.JSON()["id"];

  Reply tested = PostJSON("/api/v1/destinations/" + id + "/test", json::object());
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.JSON()["message"], "Connected to Google BigQuery project quarvel-test.");

  Reply rejected = PostJSON("/api/v1/destinations/test",
                            {{"type", "bigquery"},
                             {"configuration", {{"password", *foreign_key_}}}});
  EXPECT_EQ(Error(rejected)["code"], "bigquery_auth_failed") << rejected.body;

  // A run through the saved definition with its own target.
  const std::string job = InspectFile("points.geojson");
  // The run supplies only a dataset and table; the credentials come from the saved definition
  // through destination_id.
  Reply run = Convert(job, {{"type", "bigquery"},
                            {"destination_id", id},
                            {"configuration", {{"dataset", "out"}, {"table", "saved_run"}}}});
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(Fake("/_table/out/saved_run")["rows"].size(), 2u);
}

TEST_F(BigQueryE2E, SavedSourceListsDatasetsOrTheDatasetTheRequestNames) {
  Reply saved = PostJSON("/api/v1/sources",
                         {{"name", "Warehouse source"},
                          {"type", "bigquery"},
                          {"configuration", Source({{"dataset", "geo"}, {"table", "places"}})}});
  ASSERT_EQ(saved.status, 201) << saved.body;
  const std::string id = saved.JSON()["id"];
  // The saved configuration names dataset geo, yet discovery by source id alone still returns the
  // dataset list.
  Reply own = PostJSON("/api/v1/import/bigquery/discover", {{"source_id", id}});
  ASSERT_EQ(own.status, 200) << own.body;
  // The selection is not part of what a saved source keeps.
  EXPECT_EQ(own.JSON()["datasets"], json({"geo", "out", "secret"})) << own.body;
  Reply other = PostJSON("/api/v1/import/bigquery/discover",
                         {{"source_id", id}, {"dataset", "geo"}});
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(other.JSON()["dataset"], "geo");
  EXPECT_EQ(other.JSON()["tables"].size(), 5u) << other.body;
  Reply tested = PostJSON("/api/v1/sources/" + id + "/test", json::object());
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.JSON()["message"], "Connected to Google BigQuery project quarvel-test.");
}

// Last in the suite: no line of either key's body in any answer or log line.
TEST_F(BigQueryE2E, ZZNoKeyMaterialInAnswersOrLog) {
  const std::string log = ReadFile(ServerLog());
  // Each key's PEM is split at newlines, and every body line is searched for in all collected
  // answers and in the server log. Lines under 8 characters, such as the empty piece after the
  // final newline, are skipped, as are the BEGIN and END lines. A full base64 line of the key body
  // is checked.
  for (const std::string* key : {key_, foreign_key_}) {
    std::string pem = json::parse(*key)["private_key"];
    size_t start = 0;
    while (start < pem.size()) {
      size_t end = pem.find('\n', start);
      if (end == std::string::npos) end = pem.size();
      std::string line = pem.substr(start, end - start);
      start = end + 1;
      if (line.size() < 8 || line.find("PRIVATE KEY") != std::string::npos) continue;
      EXPECT_EQ(answers_->find(line), std::string::npos) << line;
      EXPECT_EQ(log.find(line), std::string::npos) << line;
    }
  }
  // The PEM markers themselves must not appear in the log either.
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
