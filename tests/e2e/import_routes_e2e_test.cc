// Source connection tests and the direct import routes through the built
// program: an empty definition tested, a saved source tested for another
// user, a file kind "tested", an import route still answering 501, bodies
// read where none may be, and import credentials reaching the log.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/child_server.h"
#include "support/http_client.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarvel_testing::HttpConn;
using quarvel_testing::HttpReply;

// The admin's first password is replaced by kPassword during setup. Bob is created as a member.
constexpr char kAdmin[] = "admin";
constexpr char kFirstPassword[] = "first-secret-1";
constexpr char kPassword[] = "second-secret-22";
constexpr char kBob[] = "bob";
constexpr char kBobPassword[] = "bob-secret-333";
// Credentials sent to the routes; none may show in an answer or the log.
constexpr char kAccessKey[] = "AKIAQUARVELLEAK01";
constexpr char kSecretKey[] = "s3-secret-Zq8Lw2Vn";
constexpr char kProjectPassword[] = "mergin-pw-Kx93";

// Returns an empty string when the file cannot be opened, because inserting an empty buffer leaves
// the stream empty.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// All tests share one server. The admin and bob cookies are made once in SetUpTestSuite.
class ImportRoutesE2ETest : public ::testing::Test {
 protected:
  // Setup runs in order: spawn and wait up to 60 s for a connection, sign in with the first
  // password, change it, sign in again for admin_, create bob through the admin, then sign bob in.
  // A failed ASSERT here only returns from this function.
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("quarvel-import-routes-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(dir_->string(), port_, kAdmin, kFirstPassword);
    log_ = new std::string((*dir_ / "server.log").string());
    pid_ = quarvel_testing::SpawnServer(QUARVEL_BIN, dir_->string(), quarvel_testing::EnvLines(env),
                                        *log_);
    if (!quarvel_testing::WaitUntilReady(
            pid_, [] { return HttpConn(port_).ok(); }, std::chrono::seconds(60))) {
      FAIL() << "quarvel did not start serving; see " << *log_;
    }
    HttpConn c(port_);
    std::string first = SignIn(c, kAdmin, kFirstPassword);
    HttpReply changed =
        c.Do("POST", "/api/v1/auth/change-password", Headers(first),
             json{{"current_password", kFirstPassword}, {"password", kPassword}}.dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
    admin_ = new std::string(SignIn(c, kAdmin, kPassword));
    HttpReply bob = c.Do("POST", "/api/v1/auth/users", Headers(*admin_),
                         json{{"username", kBob},
                              {"password", kBobPassword},
                              {"display_name", "Bob"},
                              {"role", "member"}}
                             .dump());
    // Any 2xx status counts as bob being created.
    ASSERT_EQ(bob.status / 100, 2) << bob.body;
    bob_ = new std::string(SignIn(c, kBob, kBobPassword));
  }

  static void TearDownTestSuite() {
    quarvel_testing::StopServer(pid_);
    if (dir_ != nullptr) fs::remove_all(*dir_);
  }

  void SetUp() override { ASSERT_GT(pid_, 0); }

  // Keeps only the "name=value" part of Set-Cookie, cut at the first ';'. For example, "sid=abc;
  // Path=/" gives "sid=abc".
  static std::string SignIn(HttpConn& c, const char* user, const char* password) {
    HttpReply r = c.Do("POST", "/api/v1/auth/login", "Content-Type: application/json\r\n",
                       json{{"username", user}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.Header("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }
  // Every request carries a cookie, an Origin and a content type. The type defaults to JSON, and
  // multipart callers override it.
  static std::string Headers(const std::string& cookie,
                             const std::string& type = "application/json") {
    return "Cookie: " + cookie + "\r\nOrigin: http://127.0.0.1\r\nContent-Type: " + type + "\r\n";
  }
  // Opens a fresh connection per call and checks every reply body for the three credentials, so
  // each route the tests touch is also a leak check.
  static HttpReply As(const std::string& cookie, const std::string& method, const std::string& path,
                      const std::string& body = "", const std::string& type = "application/json") {
    HttpConn c(port_);
    HttpReply r = c.Do(method, path, Headers(cookie, type), body);
    for (const char* secret : {kAccessKey, kSecretKey, kProjectPassword}) {
      EXPECT_EQ(r.body.find(secret), std::string::npos) << method << " " << path;
    }
    return r;
  }
  // An empty message checks only the status and code.
  static void ExpectError(const HttpReply& r, int status, const std::string& code,
                          const std::string& message = "") {
    EXPECT_EQ(r.status, status) << r.body;
    json body = r.JSON();
    EXPECT_EQ(body["error"]["code"], code) << r.body;
    if (!message.empty()) {
      EXPECT_EQ(body["error"]["message"], message) << r.body;
    }
  }
  // The "table" field is always present. The file field, named file with filename db.duckdb, is
  // added only when with_file is set, and the body closes with the final "--" boundary.
  static std::string Multipart(const std::string& boundary, bool with_file) {
    std::string body =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"table\"\r\n\r\nroads\r\n";
    if (with_file) {
      body += "--" + boundary +
              "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"db.duckdb\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\nDUCK\r\n";
    }
    return body + "--" + boundary + "--\r\n";
  }

  static inline fs::path* dir_ = nullptr;
  static inline std::string* log_ = nullptr;
  static inline std::string* admin_ = nullptr;
  static inline std::string* bob_ = nullptr;
  static inline int port_ = 0;
  static inline pid_t pid_ = -1;
};

TEST_F(ImportRoutesE2ETest, SourceTests) {
  // An empty body is reported as a missing source.
  ExpectError(As(*admin_, "POST", "/api/v1/sources/test"), 400, "invalid_source",
              "A source is required.");

  HttpReply qfield = As(*admin_, "POST", "/api/v1/sources/test",
                        json{{"type", "qfieldcloud"},
                             {"configuration",
                              {{"url", "https://qfield.example.org/api/v1/"},
                               {"username", "surveyor"},
                               {"password", kProjectPassword}}}}
                            .dump());
  ASSERT_EQ(qfield.status, 200) << qfield.body;
  // The reply names the type and URL but must not carry the password, which As checks.
  EXPECT_EQ(qfield.JSON(),
            json({{"ok", true},
                  {"type", "qfieldcloud"},
                  {"message",
                   "Ready to connect to QFieldCloud at https://qfield.example.org/api/v1/."}}));

  HttpReply created = As(*admin_, "POST", "/api/v1/sources",
                         json{{"name", "Field maps"},
                              {"type", "merginmaps"},
                              {"configuration",
                               {{"url", "https://maps.example.org"},
                                {"username", "surveyor"},
                                {"password", kProjectPassword}}}}
                             .dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.JSON()["id"];
  // The body's configuration plays no part in a saved source's test.
  const std::string other =
      json{{"configuration", {{"url", "https://elsewhere.example.net"}}}}.dump();
  // The message must name maps.example.org, the saved URL, and not the URL in the body.
  HttpReply saved = As(*admin_, "POST", "/api/v1/sources/" + id + "/test", other);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.JSON()["message"],
            "Ready to connect to Mergin Maps at https://maps.example.org.");
  EXPECT_EQ(saved.JSON()["type"], "merginmaps");
  // Bob gets 404, not 403, so another user's source looks absent.
  ExpectError(As(*bob_, "POST", "/api/v1/sources/" + id + "/test"), 404, "source_not_found");

  HttpReply duck = As(*admin_, "POST", "/api/v1/sources/test",
                      json{{"type", "duckdb"}, {"configuration", json::object()}}.dump());
  // details names the type that cannot be tested.
  ExpectError(duck, 400, "invalid_source", "This source type cannot be tested.");
  EXPECT_EQ(duck.JSON()["error"]["details"], json({{"type", "duckdb"}})) << duck.body;
}

TEST_F(ImportRoutesE2ETest, ImportRoutesAnswerCodedErrors) {
  const char* json_routes[] = {"/api/v1/import/http", "/api/v1/import/featureserver/discover",
                               "/api/v1/import/featureserver", "/api/v1/import/s3"};
  for (const char* route : json_routes) {
    SCOPED_TRACE(route);
    // An empty body on each JSON route gives the same read error.
    ExpectError(As(*admin_, "POST", route), 400, "invalid_parameter",
                "The request JSON could not be read.");
  }
  // Private addresses: refused by the guard before any request is made.
  const std::string fs_url = "https://10.0.0.5/arcgis/rest/services/R/FeatureServer";
  struct Case {
    const char* route;
    json body;
    const char* code;
  } cases[] = {
      // Refused by the source definitions before the service is called.
      {"/api/v1/import/http", json::object(), "invalid_url"},
      {"/api/v1/import/http",
       {{"type", "ignored"},
        {"configuration", {{"method", "GET"}, {"url", "https://10.0.0.5/roads.geojson"}}}},
       "url_not_allowed"},
      {"/api/v1/import/featureserver/discover", {{"url", fs_url}}, "url_not_allowed"},
      {"/api/v1/import/featureserver", {{"url", fs_url}, {"layer_id", 0}}, "url_not_allowed"},
      {"/api/v1/import/s3",
       {{"bucket", "survey-data"},
        {"key", "roads.gpkg"},
        {"endpoint", "http://127.0.0.1:9"},
        {"access_key", kAccessKey},
        {"secret_key", kSecretKey}},
       "url_not_allowed"},
  };
  // The 501 check asserts that each route is handled, and the code shows which check refused the
  // body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    HttpReply r = As(*admin_, "POST", c.route, c.body.dump());
    EXPECT_NE(r.status, 501) << r.body;
    EXPECT_EQ(r.JSON()["error"]["code"], c.code) << r.body;
  }

  const std::string boundary = "quarvelduck5e2";
  const std::string form = "multipart/form-data; boundary=" + boundary;
  for (const char* route : {"/api/v1/import/duckdb/discover", "/api/v1/import/duckdb"}) {
    SCOPED_TRACE(route);
    // The table field alone is not enough; the route requires the file field.
    ExpectError(As(*admin_, "POST", route, Multipart(boundary, false), form), 400,
                "invalid_parameter", "A file field named file is required.");
    HttpReply r = As(*admin_, "POST", route, Multipart(boundary, true), form);
    // With the file present, the route reaches the DuckDB step, which this runtime reports as
    // unavailable.
    EXPECT_EQ(r.JSON()["error"]["code"], "duckdb_unavailable") << r.body;
    EXPECT_EQ(r.JSON()["error"]["message"], "DuckDB is not available in this Quarvel runtime.");
  }

  // The failed S3 import must be logged with its bucket but without any credential.
  const std::string log = ReadAll(*log_);
  EXPECT_NE(log.find("s3 import failed"), std::string::npos);
  EXPECT_NE(log.find("\"bucket\":\"survey-data\""), std::string::npos);
  for (const char* secret : {kAccessKey, kSecretKey, kProjectPassword}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// A saved reference carries only the route's selection: S3 always sends
// its trimmed key (empty included), a FeatureServer layer 0 is a layer,
// and a source_id of blanks is no reference at all.
TEST_F(ImportRoutesE2ETest, SavedReferencesSendOnlyTheirSelection) {
  // The saved bucket points at a loopback endpoint and the FeatureServer below at a private
  // address. A case that ends in url_not_allowed therefore got past the selection checks to the
  // address guard.
  HttpReply s3 =
      As(*admin_, "POST", "/api/v1/sources",
         json{{"name", "Survey bucket"},
              {"type", "s3"},
              {"configuration",
               {{"bucket", "survey-data"},
                {"endpoint", "http://127.0.0.1:9"},
                {"access_key", kAccessKey},
                {"secret_key", kSecretKey}}}}
             .dump());
  ASSERT_EQ(s3.status, 201) << s3.body;
  const std::string s3_id = s3.JSON()["id"];
  HttpReply fs = As(*admin_, "POST", "/api/v1/sources",
                    json{{"name", "Roads service"},
                         {"type", "featureserver"},
                         {"configuration",
                          {{"url",
                            "https://10.0.0.5/arcgis/rest/services/R/"
                            "FeatureServer"}}}}
                        .dump());
  ASSERT_EQ(fs.status, 201) << fs.body;
  const std::string fs_id = fs.JSON()["id"];

  struct Case {
    const char* name;
    const char* route;
    json body;
    const char* code;
    const char* message;
  } cases[] = {
      {"s3 without a key",
       "/api/v1/import/s3",
       {{"source_id", s3_id}, {"bucket", "ignored"}},
       "invalid_parameter",
       "An object key is required."},
      {"s3 key of blanks",
       "/api/v1/import/s3",
       {{"source_id", s3_id}, {"key", "  "}},
       "invalid_parameter",
       "An object key is required."},
      {"s3 trimmed key",
       "/api/v1/import/s3",
       {{"source_id", " " + s3_id + " "}, {"key", " a.gpkg "}},
       "url_not_allowed",
       ""},
      {"s3 blank source_id uses the inline values",
       "/api/v1/import/s3",
       {{"source_id", "   "}, {"key", "a.gpkg"}},
       "invalid_parameter",
       "A bucket name is required."},
      {"featureserver without a layer",
       "/api/v1/import/featureserver",
       {{"source_id", fs_id}},
       "invalid_parameter",
       "Select a FeatureServer layer to import."},
      {"featureserver layer 0",
       "/api/v1/import/featureserver",
       {{"source_id", fs_id}, {"layer_id", 0}},
       "url_not_allowed",
       ""},
      {"bob's reference",
       "/api/v1/import/s3",
       {{"source_id", s3_id}, {"key", "a.gpkg"}},
       "source_not_found",
       "Source not found."},
  };
  // One case table covers both users.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The user is chosen by the case name: names starting with "bob" run as bob, all others as the
    // admin.
    const bool bob = std::string(c.name).starts_with("bob");
    HttpReply r = As(bob ? *bob_ : *admin_, "POST", c.route, c.body.dump());
    json err = r.JSON()["error"];
    EXPECT_EQ(err["code"], c.code) << r.body;
    // An empty message means only the code is compared.
    if (*c.message != '\0') {
      EXPECT_EQ(err["message"], c.message) << r.body;
    }
  }
  // Only the S3 keys are checked here, since this test never sends the project password.
  for (const char* secret : {kAccessKey, kSecretKey}) {
    EXPECT_EQ(ReadAll(*log_).find(secret), std::string::npos) << secret;
  }
}

TEST_F(ImportRoutesE2ETest, AIImportOfAJob) {
  const std::string boundary = "quarvelai3f1";
  const std::string geojson =
      R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"n":1},)"
      R"("geometry":{"type":"Point","coordinates":[10,50]}}]})";
  // The multipart upload is built by hand with the file field required by /inspect.
  const std::string upload = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; "
                             "filename=\"points.geojson\"\r\nContent-Type: application/geo+json"
                             "\r\n\r\n" +
                             geojson + "\r\n--" + boundary + "--\r\n";
  HttpReply job =
      As(*admin_, "POST", "/api/v1/inspect", upload, "multipart/form-data; boundary=" + boundary);
  const std::string id = job.JSON().value("id", "");
  ASSERT_FALSE(id.empty()) << job.body;

  // Neither route reads a body: a broken one changes nothing.
  ExpectError(As(*admin_, "POST", "/api/v1/jobs/" + id + "/ai-import/analyze", "{broken"), 503,
              "llm_disabled");
  // No analysis has run, so import is refused with 409 even though the body is broken.
  ExpectError(As(*admin_, "POST", "/api/v1/jobs/" + id + "/ai-import", "{broken"), 409,
              "job_not_ready", "Analyze this source with AI Import before importing.");
  // Bob cannot reach the admin's job, and it answers as not found.
  HttpReply foreign = As(*bob_, "POST", "/api/v1/jobs/" + id + "/ai-import");
  EXPECT_EQ(foreign.status, 404) << foreign.body;
}

}  // namespace
