// OGC API Features and WFS imports through the built program against a
// real MapServer (tests/peers/mapserver.sh) in a private network: the
// server reaches it on a public looking address through the real guard.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_server.h"
#include "support/http_client.h"
#include "support/private_network.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarvel_testing::HttpConn;
using quarvel_testing::HttpReply;

// Starts a map server peer script and the built server once per suite, then drives the OGC feature
// import endpoints over HTTP against both the OGC API and the WFS address that the peer writes
// into its peer.env file. SetUpTestSuite enters the private network first; when that returns a
// reason, nothing else is set up and every test skips in SetUp with that reason. Otherwise it
// makes a per-process temp directory, starts the peer, reads its key=value file, spawns the
// server, waits for it and rotates the admin password. Post and Get open a fresh connection per
// call and always send the admin cookie.
constexpr char kAdmin[] = "admin";
constexpr char kFirstPassword[] = "first-secret-1";
// The server boots with kFirstPassword for the bootstrap admin; setup changes it to this one, and
// every later request uses a session signed in with it.
constexpr char kPassword[] = "second-secret-22";

class OGCFeaturesE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    *skip_ = quarvel_testing::EnterPrivateNetwork(
        {{"ogc.test", quarvel_testing::kPublicTestAddress}});
    // An empty skip_ means the private network is in place; any other text is the skip reason, and
    // setup stops before touching disk or starting processes.
    if (!skip_->empty()) return;
    // The pid in the name keeps concurrent runs apart; remove_all first clears leftovers from an
    // earlier run that had the same pid.
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("quarvel-ogcfeatures-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    peer_dir_ = new std::string((*dir_ / "mapserver").string());
    int rc = 0;
    // 2>&1 folds the script's errors into the captured output; only the exit code in rc decides
    // whether the peer started.
    quarvel_testing::Shell(std::string(QUARVEL_SOURCE_DIR) + "/tests/peers/mapserver.sh start " +
                               *peer_dir_ + " " + quarvel_testing::kPublicTestAddress + " 2>&1",
                           &rc);
    ASSERT_EQ(rc, 0) << "mapserver.sh failed";
    std::ifstream in(*peer_dir_ + "/peer.env");
    peer_ = new std::map<std::string, std::string>;
    // Each line splits at its first '=', so a value may itself contain '='; lines without '=' are
    // ignored, and a repeated key keeps its last value.
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) (*peer_)[line.substr(0, eq)] = line.substr(eq + 1);
    }

    port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(dir_->string(), port_, kAdmin, kFirstPassword);
    log_ = new std::string((*dir_ / "server.log").string());
    pid_ = quarvel_testing::SpawnServer(QUARVEL_BIN, dir_->string(),
                                        quarvel_testing::EnvLines(env), *log_);
    // The lambda counts the server as ready once a connection to port_ opens; after 60 seconds
    // without one the suite fails and points at the log.
    if (!quarvel_testing::WaitUntilReady(
            pid_, [] { return HttpConn(port_).ok(); }, std::chrono::seconds(60))) {
      FAIL() << "quarvel did not start serving; see " << *log_;
    }
    HttpConn c(port_);
    // The change-password call needs the current password in its body, so the first session comes
    // from the bootstrap password, and a new session is then taken with the new one.
    std::string first = SignIn(c, kAdmin, kFirstPassword);
    HttpReply changed = c.Do("POST", "/api/v1/auth/change-password", JSONHeaders(first),
                             json{{"current_password", kFirstPassword}, {"password", kPassword}}.dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
    admin_ = new std::string(SignIn(c, kAdmin, kPassword));
  }

  // pid_ is still -1 here when setup returned early; the peer and the directory are removed only
  // when their pointers were set.
  static void TearDownTestSuite() {
    quarvel_testing::StopServer(pid_);
    if (peer_dir_ != nullptr) {
      quarvel_testing::Shell(std::string(QUARVEL_SOURCE_DIR) + "/tests/peers/mapserver.sh stop " +
                             *peer_dir_);
    }
    if (dir_ != nullptr) fs::remove_all(*dir_);
  }

  void SetUp() override {
    if (!skip_->empty()) GTEST_SKIP() << *skip_;
    ASSERT_GT(pid_, 0);
  }

  // Returns only the name=value part of Set-Cookie, cut at the first ';', so 'sid=abc; Path=/;
  // HttpOnly' gives 'sid=abc'. A refused login is recorded as a test failure, but the function
  // still returns whatever cookie header came back, possibly empty.
  static std::string SignIn(HttpConn& c, const char* user, const char* password) {
    HttpReply r = c.Do("POST", "/api/v1/auth/login", "Content-Type: application/json\r\n",
                       json{{"username", user}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.Header("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }
  static std::string JSONHeaders(const std::string& cookie) {
    return "Cookie: " + cookie + "\r\nContent-Type: application/json\r\n";
  }
  static HttpReply Post(const std::string& path, const json& body) {
    HttpConn c(port_);
    return c.Do("POST", path, JSONHeaders(*admin_), body.dump());
  }
  static HttpReply Get(const std::string& path) {
    HttpConn c(port_);
    return c.Do("GET", path, JSONHeaders(*admin_), "");
  }
  // Import replies may wrap the job in a 'job' member or be the job itself; both shapes yield the
  // job object.
  static json Job(const HttpReply& r) {
    json body = r.JSON();
    return body.contains("job") ? body["job"] : body;
  }
  // operator[] inserts an empty value for a key peer.env lacked, so a missing entry surfaces as an
  // empty URL rather than an exception.
  static std::string Peer(const std::string& key) { return (*peer_)[key]; }

  // Statics are heap pointers; skip_ alone is allocated up front because SetUp reads it for every
  // test even when suite setup returned at once.
  static inline std::string* skip_ = new std::string;
  static inline fs::path* dir_ = nullptr;
  static inline std::string* peer_dir_ = nullptr;
  static inline std::map<std::string, std::string>* peer_ = nullptr;
  static inline std::string* log_ = nullptr;
  static inline std::string* admin_ = nullptr;
  static inline int port_ = 0;
  static inline pid_t pid_ = -1;
};

// Each address is imported twice: in full, where both the job layer and the data preview must
// report all 2500 features, and again with feature_limit 100, which must cap the layer at 100. The
// WFS case names the collection with its 'ms:' prefix.
TEST_F(OGCFeaturesE2ETest, BothAddressesImportEveryRoad) {
  struct Case {
    std::string url, collection;
  } cases[] = {
      {Peer("PEER_OGCAPI_URL"), "roads"},
      {Peer("PEER_WFS_URL"), "ms:roads"},
  };
  for (const auto& c : cases) {
    // Tags every failure in this iteration with the URL, so the two addresses can be told apart in
    // the output.
    SCOPED_TRACE(c.url);
    HttpReply r = Post("/api/v1/import/ogcfeatures", {{"url", c.url}, {"collection", c.collection}});
    ASSERT_EQ(r.status, 200) << r.body;
    json job = Job(r);
    EXPECT_EQ(job["status"], "completed") << r.body;
    EXPECT_EQ(job["filename"], "roads.gpkg") << r.body;
    ASSERT_EQ(job["layers"].size(), 1u) << r.body;
    EXPECT_EQ(job["layers"][0]["feature_count"], 2500) << r.body;
    HttpReply table = Get("/api/v1/jobs/" + job["id"].get<std::string>() + "/data-preview");
    ASSERT_EQ(table.status, 200) << table.body;
    EXPECT_EQ(table.JSON()["row_count"], 2500) << table.body;

    HttpReply some = Post("/api/v1/import/ogcfeatures",
                          {{"url", c.url}, {"collection", c.collection}, {"feature_limit", 100}});
    ASSERT_EQ(some.status, 200) << some.body;
    EXPECT_EQ(Job(some)["layers"][0]["feature_count"], 100) << some.body;
  }
}

// The unknown collection is asked of a live WFS address and must come back as
// ogcfeatures_not_found; the ftp URL is refused on its scheme; the connection test must answer
// with the title the peer reports.
TEST_F(OGCFeaturesE2ETest, RefusalsAndConnectionTest) {
  HttpReply unknown = Post("/api/v1/import/ogcfeatures",
                           {{"url", Peer("PEER_WFS_URL")}, {"collection", "ms:rivers"}});
  EXPECT_EQ(unknown.JSON()["error"]["code"], "ogcfeatures_not_found") << unknown.body;
  EXPECT_EQ(unknown.JSON()["error"]["message"], "The selected collection is no longer available.");

  HttpReply ftp = Post("/api/v1/import/ogcfeatures",
                       {{"url", "ftp://ogc.test/wfs"}, {"collection", "roads"}});
  EXPECT_EQ(ftp.JSON()["error"]["message"], "The OGC service URL is not valid.") << ftp.body;

  HttpReply probe = Post("/api/v1/sources/test",
                         {{"type", "ogcfeatures"},
                          {"configuration", {{"url", Peer("PEER_OGCAPI_URL")}}}});
  ASSERT_EQ(probe.status, 200) << probe.body;
  EXPECT_EQ(probe.JSON()["message"], "Connected to Quarvel Roads.");
}

// The collection is sent padded with spaces; selected_id must come back trimmed and among the
// listed ids, and protocol must name the kind of service that answered.
TEST_F(OGCFeaturesE2ETest, DiscoverListsTheCollectionsOfBothAddresses) {
  struct Case {
    std::string url, collection, protocol;
  } cases[] = {
      {Peer("PEER_OGCAPI_URL"), "roads", "oapif"},
      {Peer("PEER_WFS_URL"), "ms:roads", "wfs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpReply r = Post("/api/v1/import/ogcfeatures/discover",
                       {{"url", c.url}, {"collection", " " + c.collection + " "}});
    ASSERT_EQ(r.status, 200) << r.body;
    json info = r.JSON();
    EXPECT_EQ(info["protocol"], c.protocol) << r.body;
    EXPECT_EQ(info["selected_id"], c.collection) << r.body;
    bool listed = false;
    // The logical or keeps listed true once any collection id matches.
    for (const auto& col : info["collections"]) listed = listed || col["id"] == c.collection;
    EXPECT_TRUE(listed) << r.body;
  }
  // A loopback address must be refused with url_not_allowed rather than tried.
  HttpReply loopback = Post("/api/v1/import/ogcfeatures/discover",
                            {{"url", "http://127.0.0.1:9/ogc"}});
  EXPECT_EQ(loopback.JSON()["error"]["code"], "url_not_allowed") << loopback.body;
}

}  // namespace
