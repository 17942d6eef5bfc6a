// Pre-processing, the SQL preview and the DuckDB destination through the
// built program and its sandbox engine: the routes answer, a script's
// output becomes the job's source, the SQL runner's checks come back as
// the user's errors, and a DuckDB delivery reaches the writer's own
// availability check (the sandbox has no spatial extension).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/child_server.h"
#include "support/http_client.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarvel_testing::HttpConn;
using quarvel_testing::HttpReply;

// The admin signs in with kFirstPassword only once, during suite set-up; the change-password call
// then replaces it, and every later sign-in uses kPassword.
constexpr char kAdmin[] = "admin";
constexpr char kFirstPassword[] = "first-secret-1";
constexpr char kPassword[] = "second-secret-22";
// Both FilePart and End frame parts with this boundary, so no part body may contain the text
// "--quarvelsqlduck7".
constexpr char kBoundary[] = "quarvelsqlduck7";

class SQLDuckDBRoutesE2ETest : public ::testing::Test {
 protected:
  // One server serves every test in the suite. Its directory is named after this process's pid, so
  // concurrent runs of the suite use separate directories. admin_ holds the cookie from the second
  // sign-in, made with the changed password.
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("quarvel-sql-duckdb-" + std::to_string(::getpid())));
    // Clears anything left by an earlier run that had the same pid, so the server starts from an
    // empty directory.
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(dir_->string(), port_, kAdmin, kFirstPassword);
    log_ = new std::string((*dir_ / "server.log").string());
    pid_ = quarvel_testing::SpawnServer(QUARVEL_BIN, dir_->string(), quarvel_testing::EnvLines(env),
                                        *log_);
    // FAIL() returns from SetUpTestSuite, so no sign-in is attempted and the message points at the
    // log that holds the server's output.
    if (!quarvel_testing::WaitUntilReady(
            pid_, [] { return HttpConn(port_).ok(); }, std::chrono::seconds(60))) {
      FAIL() << "quarvel did not start serving; see " << *log_;
    }
    HttpConn c(port_);
    // A failed login here is reported by SignIn's EXPECT and returns an empty cookie, which makes
    // the change-password assertion below fail.
    std::string first = SignIn(c, kFirstPassword);
    HttpReply changed =
        c.Do("POST", "/api/v1/auth/change-password", Headers(first),
             json{{"current_password", kFirstPassword}, {"password", kPassword}}.dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
    // admin_ is allocated here and stays null if set-up returned early.
    admin_ = new std::string(SignIn(c, kPassword));
  }

  // The temporary directory is removed only if set-up got as far as creating it.
  static void TearDownTestSuite() {
    quarvel_testing::StopServer(pid_);
    if (dir_ != nullptr) fs::remove_all(*dir_);
  }

  // Each test stops at once if set-up never spawned the server, instead of failing later on a
  // refused connection.
  void SetUp() override { ASSERT_GT(pid_, 0); }

  // Returns only the "name=value" part of Set-Cookie, cut at the first ';'. For example, "sid=abc;
  // Path=/; HttpOnly" becomes "sid=abc". With no ';' the whole header is kept, and with no header
  // the result is empty.
  static std::string SignIn(HttpConn& c, const char* password) {
    HttpReply r = c.Do("POST", "/api/v1/auth/login", "Content-Type: application/json\r\n",
                       json{{"username", kAdmin}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.Header("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }
  // Every request carries an Origin header. The Cookie line goes in only when a cookie is given,
  // so an empty cookie yields an anonymous request.
  static std::string Headers(const std::string& cookie,
                             const std::string& type = "application/json") {
    std::string h = "Origin: http://127.0.0.1\r\nContent-Type: " + type + "\r\n";
    if (!cookie.empty()) h = "Cookie: " + cookie + "\r\n" + h;
    return h;
  }
  // The default cookie is read from admin_ on each call. Each call opens its own connection, using
  // a longer limit argument than the readiness probe.
  static HttpReply As(const std::string& method, const std::string& path,
                      const std::string& body = "", const std::string& type = "application/json",
                      const std::string& cookie = *admin_) {
    HttpConn c(port_, 120000);
    return c.Do(method, path, Headers(cookie, type), body);
  }
  // Builds one multipart part that carries a filename. The bytes go in as they are, and the
  // trailing CRLF ends the part before the next boundary. A body built from parts must close with
  // End().
  static std::string FilePart(const std::string& field, const std::string& name,
                              const std::string& bytes) {
    return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field +
           "\"; filename=\"" + name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
           bytes + "\r\n";
  }
  // Form() supplies the Content-Type that pairs with FilePart and End.
  static std::string Form() { return std::string("multipart/form-data; boundary=") + kBoundary; }
  // The closing delimiter adds "--" after the boundary, and the server needs it to find the end of
  // the last part.
  static std::string End() { return std::string("--") + kBoundary + "--\r\n"; }

  // A new job of three points.
  static std::string NewJob() {
    // Builds three features for i = 0, 1 and 2, each with property n = i at coordinates [i, 1]. A
    // comma is written before every feature except the first, which keeps the array valid JSON.
    std::string points = R"({"type":"FeatureCollection","features":[)";
    for (int i = 0; i < 3; ++i) {
      if (i) points += ",";
      points += R"({"type":"Feature","properties":{"n":)" + std::to_string(i) +
                R"(},"geometry":{"type":"Point","coordinates":[)" + std::to_string(i) + ",1]}}";
    }
    points += "]}";
    // The inspect upload creates the job, and the job takes the uploaded collection as its source.
    HttpReply r = As("POST", "/api/v1/inspect", FilePart("file", "points.geojson", points) + End(),
                     Form());
    EXPECT_EQ(r.status, 200) << r.body;
    // Returns an empty id when the reply has no "id"; callers assert that it is not empty.
    return r.JSON().value("id", "");
  }

  // The suite's state is kept in static pointers that are allocated in SetUpTestSuite and stay
  // null until then.
  static inline fs::path* dir_ = nullptr;
  static inline std::string* log_ = nullptr;
  static inline std::string* admin_ = nullptr;
  static inline int port_ = 0;
  static inline pid_t pid_ = -1;
};

// The script reads the GeoJSON named by argv[1], keeps the first two features and writes the
// result to argv[2]. The route's reply must report the printed line together with its newline.
constexpr char kKeepTwo[] =
    "import json, sys\n"
    "fc = json.load(open(sys.argv[1]))\n"
    "fc['features'] = fc['features'][:2]\n"
    "json.dump(fc, open(sys.argv[2], 'w'))\n"
    "print('kept two')\n";

TEST_F(SQLDuckDBRoutesE2ETest, PreprocessRouteRewritesTheSource) {
  const std::string id = NewJob();
  ASSERT_FALSE(id.empty());
  const std::string path = "/api/v1/jobs/" + id + "/preprocess";

  // The script is sent as a JSON string, and the filename recorded on the job is taken from the
  // "filename" field.
  HttpReply json_body = As("POST", path, json{{"script", kKeepTwo}, {"filename", "keep.py"}}.dump());
  ASSERT_EQ(json_body.status, 200) << json_body.body;
  json job = json_body.JSON();
  EXPECT_EQ(job["operation"], "preprocess");
  EXPECT_EQ(job["preprocess"]["filename"], "keep.py");
  EXPECT_EQ(job["preprocess"]["stdout"], "kept two\n");

  // The same script is sent as a multipart upload, so the recorded filename comes from the part's
  // filename.
  HttpReply form = As("POST", path, FilePart("script", "again.py", kKeepTwo) + End(), Form());
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_EQ(form.JSON()["preprocess"]["filename"], "again.py");

  // The script exits with status 3. The error reply carries that code in its details, and it holds
  // no job "id", so no job is returned for a failed script.
  HttpReply failing = As("POST", path, json{{"script", "raise SystemExit(3)\n"}}.dump());
  EXPECT_EQ(failing.JSON()["error"]["code"], "preprocess_failed") << failing.body;
  EXPECT_EQ(failing.JSON()["error"]["details"]["exit_code"], 3) << failing.body;
  EXPECT_EQ(failing.JSON().contains("id"), false);

  // An empty cookie leaves out the Cookie header, so the route must reject the request as
  // unauthenticated.
  HttpReply anonymous = As("POST", path, json{{"script", kKeepTwo}}.dump(), "application/json", "");
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  // The filename check runs on the name alone, so the valid script is still refused when it is
  // named x.sh.
  HttpReply bad_name = As("POST", path, json{{"script", kKeepTwo}, {"filename", "x.sh"}}.dump());
  EXPECT_EQ(bad_name.JSON()["error"]["message"], "The pre-process script must be a .py file.");
}

TEST_F(SQLDuckDBRoutesE2ETest, SQLPreviewRouteAnswersTheRunnersChecks) {
  const std::string id = NewJob();
  ASSERT_FALSE(id.empty());
  const std::string path = "/api/v1/jobs/" + id + "/sql-preview";
  // A query that reads any relation other than source must come back as the runner's message. The
  // test also requires that the status is not 501, which would mean the route was not implemented.
  HttpReply other = As("POST", path, json{{"sql", "SELECT * FROM other_table"}}.dump());
  EXPECT_NE(other.status, 501);
  EXPECT_EQ(other.JSON()["error"]["message"],
            "SQL Transform can only read the source relation in this version.")
      << other.body;
  // This query passes the runner's checks and gets as far as loading the spatial extension, which
  // the sandbox does not have.
  HttpReply valid = As("POST", path, json{{"sql", "SELECT n FROM source"}, {"limit", 5}}.dump());
  EXPECT_EQ(valid.JSON()["error"]["code"], "duckdb_failed") << valid.body;
  EXPECT_EQ(valid.JSON()["error"]["message"], "The DuckDB spatial extension could not be loaded.");
  // "limit" is sent as a string, so the body is refused as unreadable JSON before any SQL check
  // runs.
  HttpReply unreadable = As("POST", path, json{{"sql", "SELECT 1"}, {"limit", "5"}}.dump());
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(unreadable.JSON()["error"]["message"], "The request JSON could not be read.");
}

TEST_F(SQLDuckDBRoutesE2ETest, DuckDBDeliveryReachesTheWriterCheck) {
  const std::string id = NewJob();
  ASSERT_FALSE(id.empty());
  // The job is converted first, so that it has an output to hand to a destination.
  HttpReply converted =
      As("POST", "/api/v1/convert", json{{"job_id", id}, {"output_format", "GPKG"}}.dump());
  ASSERT_EQ(converted.status, 200) << converted.body;
  // The DuckDB destination is given only a table name, and the delivery must stop at the writer's
  // availability check.
  HttpReply delivered =
      As("POST", "/api/v1/jobs/" + id + "/destination",
         json{{"type", "duckdb"}, {"configuration", {{"table", "points"}}}}.dump());
  EXPECT_EQ(delivered.JSON()["error"]["code"], "duckdb_unavailable") << delivered.body;
  // Testing a DuckDB destination directly gives the same error code as a delivery.
  HttpReply tested = As("POST", "/api/v1/destinations/test", json{{"type", "duckdb"}}.dump());
  EXPECT_EQ(tested.JSON()["error"]["code"], "duckdb_unavailable") << tested.body;
  // The importer refuses a runtime that cannot read DuckDB files.
  std::string table = std::string("--") + kBoundary +
                      "\r\nContent-Disposition: form-data; name=\"table\"\r\n\r\nroads\r\n";
  // The "table" text part has no filename. The file holds four arbitrary bytes, and the reply must
  // still be the availability error, with details naming the driver.
  HttpReply imported = As("POST", "/api/v1/import/duckdb",
                          table + FilePart("file", "db.duckdb", "DUCK") + End(), Form());
  EXPECT_EQ(imported.JSON()["error"]["code"], "duckdb_unavailable") << imported.body;
  EXPECT_EQ(imported.JSON()["error"]["details"]["driver"], "DuckDB") << imported.body;
}

}  // namespace
