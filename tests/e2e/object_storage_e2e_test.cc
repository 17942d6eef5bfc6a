// S3 and Azure Blob Storage through the built program and its real address
// guard: imports, listings, conversions delivered back, create-only writes,
// the services' failures, connection tests and saved definitions, against
// s3rver and azurite. The test process moves into a private network whose
// loopback also carries a public-looking address; the peers listen there
// and are reached by name (azurite in production style,
// devstoreaccount1.blob.<name>), while 127.0.0.1 stays refused.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/child_server.h"
#include "support/http_client.h"
#include "support/private_network.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarvel_testing::HttpConn;
using quarvel_testing::HttpReply;
using quarvel_testing::kPublicTestAddress;
using quarvel_testing::Shell;

// The admin signs in once with kFirstPassword, SetUpTestSuite changes it to kPassword, and every
// later admin request uses the session from signing in with the second one.
constexpr char kAdmin[] = "admin";
constexpr char kFirstPassword[] = "first-secret-1";
constexpr char kPassword[] = "second-secret-22";
constexpr char kBob[] = "bob";
constexpr char kBobPassword[] = "bob-secret-333";
constexpr char kS3Host[] = "s3.storage.test";
constexpr char kAzureHost[] = "devstoreaccount1.blob.storage.test";
// Handed to the server as MIRELO_S3_MAX_BYTES; the 3-feature roads object is expected to fit under
// it while the 200-feature big object must be refused, and the refusal's details must echo this
// same number.
constexpr int kS3MaxBytes = 4096;

// Splits each line at its first '=', so a value may itself hold '=' ("A=b=c" gives key "A", value
// "b=c"); lines without '=' are skipped, a repeated key keeps its last value, and a missing file
// yields an empty map that later .at() lookups throw on.
std::map<std::string, std::string> ReadPeerEnv(const fs::path& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Read in binary mode so the bytes compare exactly with a download body; a missing file reads as
// an empty string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Feature i is a two-point LineString from (i, 0) to (i + 0.5, 1) named "road i"; RoadsGeoJSON(3)
// gives road 0 to road 2, which is why the import test expects a feature_count of 3.
std::string RoadsGeoJSON(int features) {
  json fc = {{"type", "FeatureCollection"}, {"features", json::array()}};
  for (int i = 0; i < features; ++i) {
    fc["features"].push_back(
        {{"type", "Feature"},
         {"properties", {{"name", "road " + std::to_string(i)}}},
         {"geometry",
          {{"type", "LineString"}, {"coordinates", {{i, 0.0}, {i + 0.5, 1.0}}}}}});
  }
  return fc.dump();
}

// One server, both peers and the two sessions are shared by every test through the static members
// below, set up once per suite rather than per test.
class ObjectStorageE2ETest : public ::testing::Test {
 protected:
  // The order matters: the network comes first so the peer host names resolve, the peers start
  // before Seed because Seed reads their ports, and the accounts are made only once the server
  // answers; each early return leaves a reason in skip_ that SetUp turns into a skip.
  static void SetUpTestSuite() {
    skip_ = new std::string(quarvel_testing::EnterPrivateNetwork(
        {{kS3Host, kPublicTestAddress}, {kAzureHost, kPublicTestAddress}}));
    // A non-empty string is the skip reason; dir_ stays null here, which TearDownTestSuite uses to
    // know no peers were started.
    if (!skip_->empty()) return;
    // The process id in the name keeps concurrent runs apart, and remove_all clears anything left
    // by an earlier run that had the same id.
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("quarvel-storage-e2e-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    const std::string peers = std::string(QUARVEL_SOURCE_DIR) + "/tests/peers/";
    int rc = 0;
    // 2>&1 folds the script's error output into out, so the skip message carries it.
    std::string out = Shell(peers + "s3rver.sh start " + (*dir_ / "s3").string() + " " +
                                kPublicTestAddress + " 2>&1",
                            &rc);
    if (rc != 0) {
      *skip_ = "s3rver did not start: " + out;
      return;
    }
    // Later lookups use .at(), so a key the script did not write throws instead of quietly giving
    // an empty port or credential.
    s3_ = new std::map<std::string, std::string>(ReadPeerEnv(*dir_ / "s3/peer.env"));
    out = Shell(peers + "azurite.sh start " + (*dir_ / "azure").string() + " " +
                    kPublicTestAddress + " 2>&1",
                &rc);
    if (rc != 0) {
      *skip_ = "azurite did not start: " + out;
      return;
    }
    azure_ = new std::map<std::string, std::string>(ReadPeerEnv(*dir_ / "azure/peer.env"));
    Seed();

    port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(dir_->string(), port_, kAdmin, kFirstPassword);
    // Set before spawning so the cap is in force for the whole suite.
    env["MIRELO_S3_MAX_BYTES"] = std::to_string(kS3MaxBytes);
    log_ = new std::string((*dir_ / "server.log").string());
    pid_ = quarvel_testing::SpawnServer(QUARVEL_BIN, dir_->string(),
                                        quarvel_testing::EnvLines(env), *log_);
    // Readiness means a connection to the port opens, polled for up to 60 seconds.
    if (!quarvel_testing::WaitUntilReady(
            pid_, [] { return HttpConn(port_).ok(); }, std::chrono::seconds(60))) {
      FAIL() << "quarvel did not start serving; see " << *log_;
    }
    HttpConn c(port_);
    // The first session is used only to change the password; a fresh sign-in with the new password
    // then gives the session the tests use.
    std::string first = SignIn(c, kAdmin, kFirstPassword);
    HttpReply changed =
        c.Do("POST", "/api/v1/auth/change-password", Headers(first),
             json{{"current_password", kFirstPassword}, {"password", kPassword}}.dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
    admin_ = new std::string(SignIn(c, kAdmin, kPassword));
    // Bob is a plain member; the tests use his session to check that the admin's saved definitions
    // answer him with 404.
    HttpReply bob = c.Do("POST", "/api/v1/auth/users", Headers(*admin_),
                         json{{"username", kBob},
                              {"password", kBobPassword},
                              {"display_name", "Bob"},
                              {"role", "member"}}
                             .dump());
    // Any 2xx status is accepted for user creation.
    ASSERT_EQ(bob.status / 100, 2) << bob.body;
    bob_ = new std::string(SignIn(c, kBob, kBobPassword));
  }

  // The server is stopped before the peers it talks to; a null dir_ means network entry failed
  // before any peer or directory existed.
  static void TearDownTestSuite() {
    quarvel_testing::StopServer(pid_);
    if (dir_ == nullptr) return;
    const std::string peers = std::string(QUARVEL_SOURCE_DIR) + "/tests/peers/";
    Shell(peers + "s3rver.sh stop " + (*dir_ / "s3").string());
    Shell(peers + "azurite.sh stop " + (*dir_ / "azure").string());
    fs::remove_all(*dir_);
  }

  void SetUp() override {
    // The skip check comes before the pid assertion so an unusable environment skips instead of
    // failing.
    if (!skip_->empty()) GTEST_SKIP() << *skip_;
    ASSERT_GT(pid_, 0);
  }

  // The objects and blobs the tests import, written straight to the peers
  // (s3rver takes anonymous writes; azurite takes the account SAS).
  static void Seed() {
    // Seeds three files: roads (3 features), big (200 features) and a GeoPackage converted from
    // roads with its layer named roads.
    const fs::path roads = *dir_ / "roads.geojson";
    // The temporary stream closes at the end of the statement, so the file is flushed before
    // ogr2ogr reads it.
    std::ofstream(roads) << RoadsGeoJSON(3);
    const fs::path big = *dir_ / "big.geojson";
    std::ofstream(big) << RoadsGeoJSON(200);
    const fs::path gpkg = *dir_ / "roads.gpkg";
    Shell("ogr2ogr -f GPKG " + gpkg.string() + " " + roads.string() + " -nln roads 2>&1");
    const std::string s3 = S3Base();
    for (const auto& [key, file] : {std::pair{"data/roads.geojson", roads},
                                    std::pair{"data/big.geojson", big}}) {
      // Written to the raw address, not the host name; Shell's status is not checked, so a failed
      // seed only shows up later as a failing test.
      Shell("curl -sf -X PUT --data-binary @" + file.string() + " " + s3 + "/qb/" + key);
    }
    // Path-style account URL at the raw address, which the test's own curl can reach.
    const std::string az = "http://" + std::string(kPublicTestAddress) + ":" +
                           azure_->at("PEER_PORT") + "/devstoreaccount1";
    const std::string sas = azure_->at("PEER_ACCOUNT_SAS");
    // A PUT with restype=container creates the container second and puts nothing in it, so listing
    // it later yields empty arrays.
    Shell("curl -sf -X PUT -H 'Content-Length: 0' '" + az + "/second?restype=container&" + sas +
          "'");
    for (const auto& [blob, file] : {std::pair{"folder/sub/roads.geojson", roads},
                                     std::pair{"data", gpkg}}) {
      Shell("curl -sf -X PUT -H 'x-ms-blob-type: BlockBlob' --data-binary @" + file.string() +
            " '" + az + "/quarvel/" + blob + "?" + sas + "'");
    }
  }

  // S3Base uses the raw address for the test's own curl calls, while S3Endpoint uses the host
  // name, which is what the server is given and what its address guard must accept.
  static std::string S3Base() {
    return "http://" + std::string(kPublicTestAddress) + ":" + s3_->at("PEER_PORT");
  }
  static std::string S3Endpoint() {
    return "http://" + std::string(kS3Host) + ":" + s3_->at("PEER_PORT");
  }
  static std::string AzureEndpoint() {
    return "http://" + std::string(kAzureHost) + ":" + azure_->at("PEER_PORT");
  }

  // Returns just the cookie's name=value pair, cut at the first ';' so the attributes are dropped;
  // EXPECT rather than ASSERT because the function returns a value, and a missing header yields an
  // empty string.
  static std::string SignIn(HttpConn& c, const char* user, const char* password) {
    HttpReply r = c.Do("POST", "/api/v1/auth/login", "Content-Type: application/json\r\n",
                       json{{"username", user}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.Header("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }
  // Every request carries the same Origin and a JSON content type, GETs included.
  static std::string Headers(const std::string& cookie) {
    return "Cookie: " + cookie +
           "\r\nOrigin: http://127.0.0.1\r\nContent-Type: application/json\r\n";
  }
  // Opens a fresh connection per request with a 180000 timeout; a null body is sent as an empty
  // body.
  static HttpReply As(const std::string& cookie, const std::string& method,
                      const std::string& path, const json& body = nullptr) {
    HttpConn c(port_, 180000);
    return c.Do(method, path, Headers(cookie), body.is_null() ? "" : body.dump());
  }
  static HttpReply Post(const std::string& path, const json& body) {
    return As(*admin_, "POST", path, body);
  }
  // A reply without an error object compares an empty code, so the mismatch is reported with the
  // body; an empty message skips the message check.
  static void ExpectError(const HttpReply& r, const std::string& code,
                          const std::string& message = "") {
    json body = r.JSON();
    json err = body.contains("error") ? body["error"] : json();
    EXPECT_EQ(err.value("code", ""), code) << r.body;
    if (!message.empty()) {
      EXPECT_EQ(err.value("message", ""), message) << r.body;
    }
  }

  // Bucket qb with path_style set, since kS3Host carries no bucket name; the key is passed as
  // given, so the first test's leading slash checks that the server strips it.
  static json S3Source(const std::string& key) {
    return {{"bucket", "qb"},          {"key", key},
            {"endpoint", S3Endpoint()}, {"access_key", s3_->at("PEER_ACCESS_KEY")},
            {"secret_key", s3_->at("PEER_SECRET_KEY")}, {"path_style", true}};
  }
  // With a key ending in '/', the test expects the delivered key to be that prefix plus the output
  // file name; mode is "create" or "overwrite".
  static json S3Destination(const std::string& key, const std::string& mode) {
    json cfg = S3Source(key);
    cfg["write_mode"] = mode;
    return {{"type", "s3"}, {"configuration", cfg}};
  }
  // The inline Azure connection with the account key, or with a SAS token.
  static json AzureKeyed() {
    return {{"account", "devstoreaccount1"},
            {"endpoint", AzureEndpoint()},
            {"account_key", azure_->at("PEER_KEY")}};
  }
  // token_key picks the peer.env entry: PEER_ACCOUNT_SAS for the whole account or
  // PEER_CONTAINER_SAS for one container.
  static json AzureSAS(const std::string& token_key) {
    return {{"account", "devstoreaccount1"},
            {"endpoint", AzureEndpoint()},
            {"sas_token", azure_->at(token_key)}};
  }
  // update replaces top-level keys, so With(S3Source(k), {{"bucket", "x"}}) changes only the
  // bucket.
  static json With(json base, const json& more) {
    base.update(more);
    return base;
  }

  // Converts a job to GeoJSON and returns the result's name and bytes.
  static std::pair<std::string, std::string> ConvertAndDownload(const std::string& id) {
    HttpReply converted =
        Post("/api/v1/convert", {{"job_id", id}, {"output_format", "GeoJSON"}});
    EXPECT_EQ(converted.status, 200) << converted.body;
    const std::string name = converted.JSON()["output"].value("filename", "");
    HttpReply dl = As(*admin_, "GET", "/api/v1/jobs/" + id + "/download");
    EXPECT_EQ(dl.status, 200);
    return {name, dl.body};
  }

  // skip_ is allocated first in SetUpTestSuite and is never null after it; the other pointers stay
  // null until their step is reached.
  static inline std::string* skip_ = nullptr;
  static inline fs::path* dir_ = nullptr;
  static inline std::string* log_ = nullptr;
  static inline std::string* admin_ = nullptr;
  static inline std::string* bob_ = nullptr;
  static inline std::map<std::string, std::string>* s3_ = nullptr;
  static inline std::map<std::string, std::string>* azure_ = nullptr;
  static inline int port_ = 0;
  // Stays -1 unless a server was spawned, which SetUp's ASSERT_GT checks.
  static inline pid_t pid_ = -1;
};

TEST_F(ObjectStorageE2ETest, S3ImportConvertAndDeliver) {
  HttpReply imported = Post("/api/v1/import/s3", S3Source("/data/roads.geojson"));
  ASSERT_EQ(imported.status, 200) << imported.body;
  json job = imported.JSON();
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["layers"][0]["feature_count"], 3) << imported.body;
  json origin = job["origin"];
  EXPECT_EQ(origin["kind"], "s3");
  EXPECT_EQ(origin["url"], "s3://qb/data/roads.geojson");
  EXPECT_EQ(origin["bucket"], "qb");
  EXPECT_EQ(origin["key"], "data/roads.geojson");
  EXPECT_EQ(origin["endpoint"], S3Endpoint());
  // No region was sent, so us-east-1 is what the server is expected to fill in.
  EXPECT_EQ(origin["region"], "us-east-1");
  const std::string id = job["id"];

  auto [name, result] = ConvertAndDownload(id);
  ASSERT_FALSE(name.empty());
  // The delivered object is then fetched straight from the peer and must match the downloaded
  // conversion byte for byte.
  HttpReply delivered =
      Post("/api/v1/jobs/" + id + "/destination", S3Destination("out/", "create"));
  ASSERT_EQ(delivered.status, 200) << delivered.body;
  EXPECT_EQ(delivered.JSON()["delivery"]["key"], "out/" + name) << delivered.body;
  const fs::path stored = *dir_ / "stored.geojson";
  Shell("curl -sf -o " + stored.string() + " " + S3Base() + "/qb/out/" + name);
  EXPECT_EQ(ReadAll(stored), result);

  // A second create to the same key must be refused with the bucket and key in the details;
  // overwrite to the same key then succeeds.
  HttpReply again =
      Post("/api/v1/jobs/" + id + "/destination", S3Destination("out/", "create"));
  ExpectError(again, "s3_object_exists",
              "An object already exists at this key. Choose overwrite to replace it.");
  EXPECT_EQ(again.JSON()["error"]["details"], json({{"bucket", "qb"}, {"key", "out/" + name}}));
  HttpReply replaced =
      Post("/api/v1/jobs/" + id + "/destination", S3Destination("out/", "overwrite"));
  EXPECT_EQ(replaced.status, 200) << replaced.body;

  // An empty key still lets the connection test reach the bucket.
  HttpReply tested = Post("/api/v1/destinations/test", S3Destination("", "create"));
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.JSON()["message"], "Reached bucket qb.");
}

// Each case must answer with a status of at least 400 and its code; an empty message skips the
// sentence check.
TEST_F(ObjectStorageE2ETest, S3FailuresReadAsTheirSentences) {
  struct Case {
    std::string name;
    json body;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"missing object", S3Source("data/none.geojson"), "s3_not_found",
       "The S3 object was not found."},
      {"missing bucket", With(S3Source("a.geojson"), {{"bucket", "no-such-bucket"}}),
       "s3_not_found", "The S3 bucket was not found."},
      {"unknown access key", With(S3Source("data/roads.geojson"), {{"access_key", "NOPE"}}),
       "s3_access_denied", "S3 authentication failed. Check the access key and secret key."},
      {"above the cap", S3Source("data/big.geojson"), "download_too_large", ""},
      {"loopback endpoint",
       With(S3Source("data/roads.geojson"),
            {{"endpoint", "http://127.0.0.1:" + s3_->at("PEER_PORT")}}),
       "url_not_allowed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Post("/api/v1/import/s3", c.body);
    EXPECT_GE(r.status, 400);
    ExpectError(r, c.code, c.message);
    // Only the size-cap case carries details, and they must equal the configured cap.
    if (c.code == "download_too_large") {
      EXPECT_EQ(r.JSON()["error"]["details"], json({{"max_bytes", kS3MaxBytes}}));
    }
  }
}

TEST_F(ObjectStorageE2ETest, AzureListings) {
  // Account key and account SAS must give the same listings and errors.
  for (const json& conn : {AzureKeyed(), AzureSAS("PEER_ACCOUNT_SAS")}) {
    SCOPED_TRACE(conn.contains("sas_token") ? "sas" : "account key");
    // With max 1 there must be one container plus a next marker, since quarvel and second both
    // exist.
    HttpReply page = Post("/api/v1/import/azureblob/containers", With(conn, {{"max", 1}}));
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.JSON()["containers"].size(), 1u) << page.body;
    EXPECT_TRUE(page.JSON().contains("next")) << page.body;

    // Under folder/ the only entry is the sub/ prefix, with no blobs directly in it.
    HttpReply folder = Post("/api/v1/import/azureblob/blobs",
                            With(conn, {{"container", "quarvel"}, {"prefix", "folder/"}}));
    ASSERT_EQ(folder.status, 200) << folder.body;
    EXPECT_EQ(folder.JSON(), json({{"prefix", "folder/"},
                                   {"prefixes", {"folder/sub/"}},
                                   {"blobs", json::array()}}));
    HttpReply sub = Post("/api/v1/import/azureblob/blobs",
                         With(conn, {{"container", "quarvel"}, {"prefix", "folder/sub/"}}));
    ASSERT_EQ(sub.status, 200) << sub.body;
    EXPECT_EQ(sub.JSON()["prefixes"], json::array());
    ASSERT_EQ(sub.JSON()["blobs"].size(), 1u) << sub.body;
    EXPECT_EQ(sub.JSON()["blobs"][0]["name"], "folder/sub/roads.geojson");

    HttpReply missing = Post("/api/v1/import/azureblob/blobs",
                             With(conn, {{"container", "no-such-container"}}));
    ExpectError(missing, "azure_blob_not_found", "The Azure container was not found.");
  }

  // A SAS scoped to one container may not list the account's containers.
  const json scoped = AzureSAS("PEER_CONTAINER_SAS");
  // A SAS for one container is not an error here: 200, no containers and the forbidden flag.
  HttpReply none = Post("/api/v1/import/azureblob/containers", scoped);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.JSON(), json({{"containers", json::array()}, {"container_list_forbidden", true}}));
  // Naming the container returns it as the single entry while the flag stays set.
  HttpReply one = Post("/api/v1/import/azureblob/containers",
                       With(scoped, {{"container", "quarvel"}}));
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.JSON(), json({{"containers", {{{"name", "quarvel"}}}},
                              {"container_list_forbidden", true}}));
  // Source and destination connection tests must both give this same notice for the scoped SAS.
  const std::string notice =
      "Connected. This credential cannot list containers; enter a container name to browse.";
  HttpReply source_test =
      Post("/api/v1/sources/test", {{"type", "azureblob"}, {"configuration", scoped}});
  ASSERT_EQ(source_test.status, 200) << source_test.body;
  EXPECT_EQ(source_test.JSON()["message"], notice);
  HttpReply dest_test =
      Post("/api/v1/destinations/test", {{"type", "azureblob"}, {"configuration", scoped}});
  ASSERT_EQ(dest_test.status, 200) << dest_test.body;
  EXPECT_EQ(dest_test.JSON()["message"], notice);

  HttpReply loopback = Post(
      "/api/v1/import/azureblob/containers",
      With(AzureKeyed(), {{"endpoint", "http://127.0.0.1:" + azure_->at("PEER_PORT")}}));
  ExpectError(loopback, "url_not_allowed");
}

TEST_F(ObjectStorageE2ETest, AzureImportAndDeliver) {
  HttpReply roads = Post("/api/v1/import/azureblob",
                         With(AzureSAS("PEER_ACCOUNT_SAS"),
                              {{"container", "quarvel"}, {"blob", "folder/sub/roads.geojson"}}));
  ASSERT_EQ(roads.status, 200) << roads.body;
  json job = roads.JSON();
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["filename"], "roads.geojson") << roads.body;
  EXPECT_EQ(job["origin"]["url"], "azure://devstoreaccount1/quarvel/folder/sub/roads.geojson");
  EXPECT_EQ(job["origin"]["endpoint"], AzureEndpoint());
  // The response must not contain the SAS signature.
  EXPECT_EQ(roads.body.find("sig="), std::string::npos) << roads.body;

  // This request names the blob with "key" rather than "blob"; the extensionless GeoPackage blob
  // must come back as data.gpkg.
  HttpReply gpkg = Post("/api/v1/import/azureblob",
                        With(AzureKeyed(), {{"container", "quarvel"}, {"key", "data"}}));
  ASSERT_EQ(gpkg.status, 200) << gpkg.body;
  EXPECT_EQ(gpkg.JSON()["filename"], "data.gpkg") << gpkg.body;

  const std::string id = job["id"];
  auto [name, result] = ConvertAndDownload(id);
  // No write_mode is given; the second delivery below must be refused, so leaving it out acts as
  // create here.
  const json destination = {
      {"type", "azureblob"},
      {"configuration", With(AzureKeyed(), {{"container", "quarvel"}, {"blob", "out/"}})}};
  HttpReply delivered = Post("/api/v1/jobs/" + id + "/destination", destination);
  ASSERT_EQ(delivered.status, 200) << delivered.body;
  EXPECT_EQ(delivered.JSON()["delivery"]["key"], "out/" + name) << delivered.body;
  const fs::path stored = *dir_ / "stored-azure.geojson";
  // Fetched straight from the peer at the raw address with the account SAS.
  Shell("curl -sf -o " + stored.string() + " 'http://" + std::string(kPublicTestAddress) + ":" +
        azure_->at("PEER_PORT") + "/devstoreaccount1/quarvel/out/" + name + "?" +
        azure_->at("PEER_ACCOUNT_SAS") + "'");
  EXPECT_EQ(ReadAll(stored), result);
  HttpReply again = Post("/api/v1/jobs/" + id + "/destination", destination);
  ExpectError(again, "azure_blob_exists",
              "A blob already exists at this path. Choose overwrite to replace it.");

  HttpReply missing = Post("/api/v1/import/azureblob",
                           With(AzureKeyed(), {{"container", "no-such-container"},
                                               {"blob", "a.geojson"}}));
  ExpectError(missing, "azure_blob_not_found", "The Azure container was not found.");
}

TEST_F(ObjectStorageE2ETest, SavedDefinitionsShowNoCredential) {
  const std::string account_key = azure_->at("PEER_KEY");
  // secret is the credential string that must not appear when the saved definition is read back.
  struct Saved {
    std::string path;
    json body;
    std::string secret;
  };
  const std::vector<Saved> saved = {
      {"/api/v1/destinations",
       {{"name", "Out bucket"}, {"type", "s3"}, {"configuration", S3Source("")}},
       s3_->at("PEER_SECRET_KEY")},
      {"/api/v1/destinations",
       {{"name", "Out container"},
        {"type", "azureblob"},
        {"configuration", With(AzureKeyed(), {{"container", "quarvel"}})}},
       account_key},
      {"/api/v1/sources",
       {{"name", "In bucket"}, {"type", "s3"}, {"configuration", S3Source("")}},
       s3_->at("PEER_SECRET_KEY")},
      {"/api/v1/sources",
       {{"name", "In container"},
        {"type", "azureblob"},
        {"configuration", With(AzureKeyed(), {{"container", "quarvel"}})}},
       account_key},
  };
  for (const Saved& s : saved) {
    SCOPED_TRACE(s.body["name"].get<std::string>());
    HttpReply created = Post(s.path, s.body);
    // Creation must answer 201, not 200.
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = created.JSON()["id"];
    HttpReply read = As(*admin_, "GET", s.path + "/" + id);
    ASSERT_EQ(read.status, 200) << read.body;
    // The secret itself is absent from the read-back, yet has_secret_key must report that one is
    // stored.
    EXPECT_EQ(read.body.find(s.secret), std::string::npos) << read.body;
    EXPECT_TRUE(read.JSON()["configuration"].value("has_secret_key", false)) << read.body;
    // Another user gets 404, not 403, for the admin's definition.
    EXPECT_EQ(As(*bob_, "GET", s.path + "/" + id).status, 404);
  }
  // The saved Azure source lists another container given in the request.
  HttpReply sources = As(*admin_, "GET", "/api/v1/sources");
  std::string azure_id;
  const json listing = sources.JSON();
  // The only azureblob source at this point is In container, since no other test saves a source.
  for (const json& s : listing["sources"]) {
    if (s.value("type", "") == "azureblob") azure_id = s.value("id", "");
  }
  ASSERT_FALSE(azure_id.empty()) << sources.body;
  // The container in the request overrides the saved quarvel; second is empty, and with no prefix
  // sent the reply has no prefix key.
  HttpReply listed = Post("/api/v1/import/azureblob/blobs",
                          {{"source_id", azure_id}, {"container", "second"}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.JSON(), json({{"prefixes", json::array()}, {"blobs", json::array()}}));
  // Bob may not use the admin's saved source id and gets 404.
  HttpReply theirs = As(*bob_, "POST", "/api/v1/import/azureblob/blobs",
                        {{"source_id", azure_id}, {"container", "quarvel"}});
  EXPECT_EQ(theirs.status, 404) << theirs.body;
  // No container is sent, so the saved quarvel is used.
  HttpReply imported = Post("/api/v1/import/azureblob",
                            {{"source_id", azure_id}, {"blob", "folder/sub/roads.geojson"}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.JSON()["filename"], "roads.geojson");

  // A saved source without a container needs one in the request.
  HttpReply bare = Post("/api/v1/sources", {{"name", "Account"},
                                            {"type", "azureblob"},
                                            {"configuration", AzureSAS("PEER_ACCOUNT_SAS")}});
  ASSERT_EQ(bare.status, 201) << bare.body;
  HttpReply unnamed = Post("/api/v1/import/azureblob/blobs", {{"source_id", bare.JSON()["id"]}});
  ExpectError(unnamed, "invalid_parameter", "A container name is required.");

  // The server log must contain neither the account key nor the SAS from its sig= parameter
  // onward.
  const std::string log = ReadAll(*log_);
  EXPECT_EQ(log.find(account_key), std::string::npos);
  const std::string sas = azure_->at("PEER_ACCOUNT_SAS");
  EXPECT_EQ(log.find(sas.substr(sas.find("sig="))), std::string::npos);
}

}  // namespace
