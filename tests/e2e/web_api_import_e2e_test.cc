// ArcGIS FeatureServer layers and configured HTTP/API requests imported
// through the built program, against tests/fakes/featureserver.py in a
// private network: the server reaches the fake on a public-looking address
// through the real guard, never through a setting.
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// Enters a private network where fs.test maps to the public test address, starts the Python fake
// on two ports of that address, then starts the built server and replaces the admin's first
// password before keeping a session cookie. Each test sends import requests through Post, which
// fails the test if an answer body holds the bearer token or the header secret. The test then
// reads back what the fake received from its /_log endpoint, which SetUp empties before every
// test. All suite state is static and filled by SetUpTestSuite, so every helper depends on it
// having run.
constexpr char kAdmin[] = "admin";
constexpr char kFirstPassword[] = "first-secret-1";
constexpr char kPassword[] = "second-secret-22";
constexpr char kToken[] = "api-bearer-5150";
constexpr char kHeaderSecret[] = "hdr-secret-8086";
// Passed to the server as MIRELO_URL_DOWNLOAD_MAX_BYTES; 1048576 bytes is 1 MiB, and the over-cap
// test asks the fake for kCap + 1 = 1048577 bytes.
constexpr int64_t kCap = 1048576;

// Every test shares one server, one fake and one admin session through the static members at the
// end of the class.
class WebAPIImportE2ETest : public ::testing::Test {
 protected:
  // Signs in with kFirstPassword, changes it to kPassword, and stores the cookie from a second
  // sign-in as admin_ for Post and Get.
  static void SetUpTestSuite() {
    *skip_ = quarvel_testing::EnterPrivateNetwork({{"fs.test", quarvel_testing::kPublicTestAddress}});
    // A non-empty skip_ means the private network could not be entered; returning here leaves dir_
    // null and fake_pid_ at -1, and SetUp then skips each test with that message.
    if (!skip_->empty()) return;
    // The directory name carries the pid, and it is removed before being created so leftover job
    // directories from an earlier run cannot reach JobDirs.
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("quarvel-web-api-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    StartFake(std::string(QUARVEL_SOURCE_DIR) + "/tests/fakes/featureserver.py");
    // ASSERT in a static void function only leaves SetUpTestSuite; pid_ then stays -1 and SetUp's
    // ASSERT_GT fails each test.
    ASSERT_EQ(ports_->size(), 2u) << "the fake did not start";

    port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(dir_->string(), port_, kAdmin, kFirstPassword);
    env["MIRELO_URL_DOWNLOAD_MAX_BYTES"] = std::to_string(kCap);
    // Debug level: the remote ArcGIS messages are logged too, and still no
    // credential may show.
    env["MIRELO_LOG_LEVEL"] = "debug";
    // Kept for ExpectNoSecretInLog and for the refusals test, which looks for the remote ArcGIS
    // text in it.
    log_ = new std::string((*dir_ / "server.log").string());
    pid_ = quarvel_testing::SpawnServer(QUARVEL_BIN, dir_->string(),
                                        quarvel_testing::EnvLines(env), *log_);
    // The readiness probe is only a successful connection to port_, retried for up to 60 seconds.
    if (!quarvel_testing::WaitUntilReady(
            pid_, [] { return HttpConn(port_).ok(); }, std::chrono::seconds(60))) {
      FAIL() << "quarvel did not start serving; see " << *log_;
    }
    HttpConn c(port_);
    std::string first = SignIn(c, kFirstPassword);
    HttpReply changed = c.Do("POST", "/api/v1/auth/change-password", JSONHeaders(first),
                             json{{"current_password", kFirstPassword}, {"password", kPassword}}.dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
    admin_ = new std::string(SignIn(c, kPassword));
  }

  static void TearDownTestSuite() {
    quarvel_testing::StopServer(pid_);
    // fake_pid_ is positive only in the parent after a successful fork; waitpid reaps the Python
    // child after SIGTERM.
    if (fake_pid_ > 0) {
      ::kill(fake_pid_, SIGTERM);
      ::waitpid(fake_pid_, nullptr, 0);
    }
    if (dir_ != nullptr) fs::remove_all(*dir_);
  }

  // Emptying the fake's log here lets FakeLog count only the current test's requests.
  void SetUp() override {
    if (!skip_->empty()) GTEST_SKIP() << *skip_;
    ASSERT_GT(pid_, 0);
    ClearFakeLog();
  }

  // The fake listens on two ports of the public-looking address; it prints
  // both once it serves.
  static void StartFake(const std::string& script) {
    // The child's stdout becomes the pipe's write end, and the fake is given the public address
    // with "0" for both port arguments.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    fake_pid_ = ::fork();
    if (fake_pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("python3", "python3", script.c_str(), quarvel_testing::kPublicTestAddress, "0",
               "0", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's copy of out[1] is closed first, so read returns end of file if the fake dies
    // before printing; otherwise the loop could block. If execlp fails, the child exits with 127,
    // the line stays empty, and ports_ stays empty for the size check.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    std::istringstream in(line);
    // Reads whitespace-separated integers, so a line such as "41234 41235" yields two ports in the
    // order printed.
    for (int p; in >> p;) ports_->push_back(p);
  }

  // EXPECT, not ASSERT, so a failed login still returns whatever cookie text there is.
  static std::string SignIn(HttpConn& c, const char* password) {
    HttpReply r = c.Do("POST", "/api/v1/auth/login", "Content-Type: application/json\r\n",
                       json{{"username", kAdmin}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.Header("Set-Cookie");
    // Keeps "name=value" up to the first ';', which drops cookie attributes; with no ';' the whole
    // header is kept.
    return cookie.substr(0, cookie.find(';'));
  }
  // Raw header lines, each ending in CRLF, as HttpConn::Do takes them.
  static std::string JSONHeaders(const std::string& cookie) {
    return "Cookie: " + cookie + "\r\nContent-Type: application/json\r\n";
  }
  // Every answer is checked for the credentials the requests carry.
  static HttpReply Post(const std::string& path, const json& body) {
    // A fresh connection per request, so no test depends on an earlier connection's state.
    HttpConn c(port_);
    HttpReply r = c.Do("POST", path, JSONHeaders(*admin_), body.dump());
    for (const char* secret : {kToken, kHeaderSecret}) {
      EXPECT_EQ(r.body.find(secret), std::string::npos) << path << ": " << r.body;
    }
    return r;
  }
  static HttpReply Get(const std::string& path) {
    HttpConn c(port_);
    return c.Do("GET", path, JSONHeaders(*admin_), "");
  }
  // Uses the public address literally, unlike Service and API, which use fs.test so that the
  // server resolves the name through the private network.
  static std::string FakeURL(int port, const std::string& path) {
    return std::string("http://") + quarvel_testing::kPublicTestAddress + ":" +
           std::to_string(port) + path;
  }
  // What the fake has received on either port, oldest first.
  static json FakeLog() {
    return json::parse(quarvel_testing::Shell("curl -s " + FakeURL((*ports_)[0], "/_log")));
  }
  static void ClearFakeLog() {
    quarvel_testing::Shell("curl -s -X DELETE " + FakeURL((*ports_)[0], "/_log") + " >/dev/null");
  }
  static std::string Service(const std::string& name, const std::string& host = "fs.test") {
    return "http://" + host + ":" + std::to_string((*ports_)[0]) + "/arcgis/rest/services/" +
           name + "/FeatureServer";
  }
  // which chooses the fake's first or second port; the redirect test sends its second hop to port
  // 1.
  static std::string API(const std::string& path, int which = 0) {
    return "http://fs.test:" + std::to_string((*ports_)[which]) + path;
  }
  // Accepts an answer that wraps the job under "job" as well as a bare job object.
  static json Job(const HttpReply& r) {
    json body = r.JSON();
    return body.contains("job") ? body["job"] : body;
  }
  // The error_code overload makes a missing jobs directory yield an empty set instead of throwing.
  static std::set<std::string> JobDirs() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(*dir_ / "data" / "jobs", ec)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
  // The order follows directory iteration, which is unspecified; the Roads test compares against a
  // single name, so order does not matter there.
  static std::vector<std::string> InputFiles(const std::string& job_id) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(*dir_ / "data" / "jobs" / job_id / "input", ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
  static void ExpectNoSecretInLog() {
    const std::string log = quarvel_testing::ReadFile(*log_);
    for (const char* secret : {kToken, kHeaderSecret}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << " is in " << *log_;
    }
  }
  // Carries both secrets, the bearer token and an X-Auth-Token header, so Post, the fake log and
  // the server log can each be checked for them.
  static json BearerRequest(const std::string& url) {
    return {{"method", "GET"},
            {"url", url},
            {"auth_type", "bearer"},
            {"token", kToken},
            {"headers", json::array({{{"key", "X-Auth-Token"}, {"value", kHeaderSecret}}})}};
  }

  // These are heap pointers that are never deleted; skip_ and ports_ exist before SetUpTestSuite
  // so its first lines can fill them, while dir_, log_ and admin_ stay null until reached.
  static inline std::string* skip_ = new std::string;
  static inline fs::path* dir_ = nullptr;
  static inline std::string* log_ = nullptr;
  static inline std::string* admin_ = nullptr;
  static inline std::vector<int>* ports_ = new std::vector<int>;
  static inline int port_ = 0;
  static inline pid_t pid_ = -1;
  static inline pid_t fake_pid_ = -1;
};

TEST_F(WebAPIImportE2ETest, DiscoverListsTheLayersWithCounts) {
  // Post checks every answer for the secrets even though this request carries none.
  HttpReply r = Post("/api/v1/import/featureserver/discover", {{"url", Service("Roads")}});
  ASSERT_EQ(r.status, 200) << r.body;
  json info = r.JSON();
  ASSERT_EQ(info["layers"].size(), 1u) << r.body;
  EXPECT_EQ(info["layers"][0]["name"], "Roads");
  EXPECT_EQ(info["layers"][0]["feature_count"], 5) << r.body;
  EXPECT_EQ(info["layers"][0]["query_enabled"], true) << r.body;
  // The expected name, count, query flag and CRS are what the fake serves for Roads.
  EXPECT_EQ(info["layers"][0]["crs"], "EPSG:3857") << r.body;
}

TEST_F(WebAPIImportE2ETest, LayerImportIsACompletedGeoPackageWithEveryFeature) {
  // The import answers only once the job is done, which is why the status is expected to be
  // completed already.
  HttpReply r = Post("/api/v1/import/featureserver", {{"url", Service("Roads")}, {"layer_id", 0}});
  ASSERT_EQ(r.status, 200) << r.body;
  json job = Job(r);
  EXPECT_EQ(job["status"], "completed") << r.body;
  EXPECT_EQ(job["filename"], "Roads.gpkg") << r.body;
  ASSERT_EQ(job["layers"].size(), 1u) << r.body;
  EXPECT_EQ(job["layers"][0]["feature_count"], 5) << r.body;
  const std::string id = job["id"];
  // The paged GeoJSON is gone once the GeoPackage exists.
  EXPECT_EQ(InputFiles(id), std::vector<std::string>{"Roads.gpkg"});

  HttpReply table = Get("/api/v1/jobs/" + id + "/data-preview");
  ASSERT_EQ(table.status, 200) << table.body;
  const json rows = table.JSON();
  EXPECT_EQ(rows["row_count"], 5) << table.body;
  std::set<std::string> names;
  for (const auto& row : rows["rows"]) {
    if (row.contains("name")) names.insert(row["name"].get<std::string>());
    // 2^53 + 1 + OBJECTID: no double on the way.
    EXPECT_EQ(row["big"], 9007199254740993 + row["OBJECTID"].get<int64_t>()) << row.dump();
  }
  EXPECT_EQ(names, (std::set<std::string>{"f1", "f2", "f3", "f4", "f5"})) << table.body;
  HttpReply map = Get("/api/v1/jobs/" + id + "/preview");
  ASSERT_EQ(map.status, 200) << map.body;
  EXPECT_EQ(map.JSON()["feature_count"], 5) << map.body;

  // Pages of 2 with exceededTransferLimit: three pages after the count.
  int pages = 0;
  // A page is any layer-0 query that is neither count-only nor ids-only, looked for in both the
  // query string and the body. Five features at two per page gives 2, 2 and 1, hence three.
  for (const auto& e : FakeLog()) {
    if (e["path"].get<std::string>().ends_with("/0/query") &&
        e["query"].get<std::string>().find("returnCountOnly") == std::string::npos &&
        e["body"].get<std::string>().find("returnCountOnly") == std::string::npos &&
        e["query"].get<std::string>().find("returnIdsOnly") == std::string::npos &&
        e["body"].get<std::string>().find("returnIdsOnly") == std::string::npos) {
      ++pages;
      EXPECT_EQ(e["headers"]["User-Agent"], "Mirelo-Transform/1.0");
    }
  }
  EXPECT_EQ(pages, 3);
}

TEST_F(WebAPIImportE2ETest, RefusalsInTheUsersWords) {
  // reaches_fake false means the server must refuse before sending anything, which shows as an
  // empty fake log. An empty message means only the code is compared.
  struct Case {
    const char* name;
    std::string url;
    const char* code;
    const char* message;
    bool reaches_fake;
  } cases[] = {
      {"ArcGIS 498 inside a 200 answer", Service("Secure"), "featureserver_access_denied",
       "This FeatureServer requires authentication.", true},
      {"a MapServer address",
       "http://fs.test:" + std::to_string((*ports_)[0]) + "/arcgis/rest/services/Roads/MapServer/0",
       "invalid_featureserver", "This URL is a MapServer, not a FeatureServer.", false},
      {"a layer without queries", Service("MapOnly"), "featureserver_query_disabled",
       "This layer does not allow feature queries.", true},
      {"the fake on loopback", Service("Roads", "127.0.0.1"), "url_not_allowed", "", false},
      {"a private host", Service("Roads", "10.0.0.5"), "url_not_allowed", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied per case so that the empty-log check sees only this case's requests.
    ClearFakeLog();
    HttpReply r = Post("/api/v1/import/featureserver", {{"url", c.url}, {"layer_id", 0}});
    json err = r.JSON()["error"];
    EXPECT_EQ(err["code"], c.code) << r.body;
    if (*c.message != '\0') {
      EXPECT_EQ(err["message"], c.message) << r.body;
    }
    EXPECT_EQ(FakeLog().empty(), !c.reaches_fake);
  }
  // The remote text of the 498 is logged for the operator at debug level
  // only, never answered.
  const std::string log = quarvel_testing::ReadFile(*log_);
  // The 498 case sends the fake's "Invalid token." text into the server log at debug level, while
  // Post has already checked that no answer carried the secrets.
  EXPECT_NE(log.find("Invalid token."), std::string::npos);
}

TEST_F(WebAPIImportE2ETest, HTTPImportCarriesCredentialsOnlyToTheConfiguredHost) {
  json request = BearerRequest(API("/api/export"));
  request["query"] = json::array({{{"key", "layer"}, {"value", "roads"}},
                                  {{"key", "format"}, {"value", "geojson"}}});
  HttpReply direct = Post("/api/v1/import/http", {{"configuration", request}});
  ASSERT_EQ(direct.status, 200) << direct.body;
  json job = Job(direct);
  EXPECT_EQ(job["status"], "completed") << direct.body;
  EXPECT_EQ(job["filename"], "export.geojson") << direct.body;
  ASSERT_EQ(job["layers"].size(), 1u) << direct.body;
  EXPECT_EQ(job["layers"][0]["feature_count"], 3);
  // The configured query must reach the fake but must not appear anywhere in the answer.
  EXPECT_EQ(direct.body.find("format=geojson"), std::string::npos)
      << "the stored origin keeps no query: " << direct.body;
  json seen = FakeLog();
  ASSERT_EQ(seen.size(), 1u) << seen.dump();
  // The keys are configured as layer then format, yet the fake sees them in alphabetical order, so
  // the test pins that order.
  EXPECT_EQ(seen[0]["query"], "format=geojson&layer=roads");
  EXPECT_EQ(seen[0]["headers"]["Authorization"], std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[0]["headers"]["X-Auth-Token"], kHeaderSecret);

  // Through a redirect to the other port: the first hop has everything,
  // the second none of it.
  ClearFakeLog();
  // The fake's /redirect sends the client to the "to" URL, which here is the same host on the
  // second port.
  request = BearerRequest(API("/redirect"));
  request["query"] =
      json::array({{{"key", "to"}, {"value", API("/api/export", 1)}}});
  HttpReply moved = Post("/api/v1/import/http", {{"configuration", request}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(Job(moved)["status"], "completed") << moved.body;
  seen = FakeLog();
  // The log lists the first hop on port 0, then the redirected hop on port 1.
  ASSERT_EQ(seen.size(), 2u) << seen.dump();
  EXPECT_EQ(seen[0]["port"], (*ports_)[0]);
  EXPECT_EQ(seen[0]["headers"]["Authorization"], std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[1]["port"], (*ports_)[1]);
  EXPECT_EQ(seen[1]["path"], "/api/export");
  // Header names are compared case-insensitively so that neither secret header comes through under
  // any letter case.
  for (const auto& [name, value] : seen[1]["headers"].items()) {
    EXPECT_NE(strcasecmp(name.c_str(), "authorization"), 0) << seen[1].dump();
    EXPECT_NE(strcasecmp(name.c_str(), "x-auth-token"), 0) << seen[1].dump();
    EXPECT_EQ(value.get<std::string>().find(kHeaderSecret), std::string::npos);
  }
  ExpectNoSecretInLog();
}

TEST_F(WebAPIImportE2ETest, BodyOneByteOverTheCapLeavesNothingInInput) {
  // The same over-cap body is asked for with chunked set to "0" and to "1", so both ways the fake
  // can send it are covered.
  for (const char* chunked : {"0", "1"}) {
    SCOPED_TRACE(std::string("chunked=") + chunked);
    // Job directories that already existed are left out, so only jobs made by this request must
    // have an empty input folder.
    const std::set<std::string> before = JobDirs();
    json request = BearerRequest(API("/api/bytes"));
    request["query"] = json::array({{{"key", "n"}, {"value", std::to_string(kCap + 1)}},
                                    {{"key", "chunked"}, {"value", chunked}}});
    HttpReply r = Post("/api/v1/import/http", {{"configuration", request}});
    json err = r.JSON()["error"];
    EXPECT_EQ(err["code"], "download_too_large") << r.body;
    EXPECT_EQ(err["details"]["max_bytes"], kCap) << r.body;
    for (const std::string& id : JobDirs()) {
      if (before.count(id) == 0) {
        EXPECT_TRUE(InputFiles(id).empty()) << id;
      }
    }
  }
  ExpectNoSecretInLog();
}

TEST_F(WebAPIImportE2ETest, DraftHTTPSourceTestReportsTheAnswer) {
  HttpReply r = Post("/api/v1/sources/test",
                     {{"type", "http"}, {"configuration", BearerRequest(API("/api/export"))}});
  ASSERT_EQ(r.status, 200) << r.body;
  json answer = r.JSON();
  EXPECT_EQ(answer["status_code"], 200) << r.body;
  EXPECT_EQ(answer["content_type"], "application/geo+json") << r.body;
  EXPECT_EQ(answer["filename"], "export.geojson") << r.body;
  const int64_t size = answer["size"];
  EXPECT_GT(size, 0);
  // With size 412, for example, the message would end "Size: 412 B\nFilename: export.geojson".
  EXPECT_EQ(answer["message"], "Connected\n\nHTTP 200 OK\nContent-Type: application/geo+json\nSize: " +
                                   std::to_string(size) + " B\nFilename: export.geojson")
      << r.body;
  // The probe sends the configured request itself.
  json seen = FakeLog();
  ASSERT_EQ(seen.size(), 1u) << seen.dump();
  EXPECT_EQ(seen[0]["headers"]["Authorization"], std::string("Bearer ") + kToken);
  ExpectNoSecretInLog();
}

}  // namespace
