// Saved sources through the built program: credentials leaking into an
// answer, the log or the data directory, one user reaching another's
// source, an update dropping the stored password, a saved URL source that
// does not reach the URL import, and a start with the wrong key.
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_server.h"
#include "support/http_client.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarvel_testing::HttpConn;
using quarvel_testing::HttpReply;

constexpr char kAdmin[] = "admin";
constexpr char kFirstPassword[] = "first-secret-1";
constexpr char kPassword[] = "second-secret-22";
constexpr char kBob[] = "bob";
constexpr char kBobPassword[] = "bob-secret-333";
// The database password a saved source holds; it must never show.
constexpr char kDBPassword[] = "Pg-Vault-7f3k9Q";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One server process serves the whole suite: the data directory, port, pid and both session
// cookies are shared by every test. Tests run in the order they are declared, which the final test
// relies on because it leaves a source behind.
class SavedSourcesE2ETest : public ::testing::Test {
 protected:
  // The directory name carries the test process id, and remove_all first clears anything left by
  // an earlier run with the same id. The admin signs in with the first password, changes it, and
  // then signs in again with the second password; that later cookie is the one kept in admin_.
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("quarvel-saved-sources-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(dir_->string(), port_, kAdmin, kFirstPassword);
    log_ = new std::string((*dir_ / "server.log").string());
    pid_ = quarvel_testing::SpawnServer(QUARVEL_BIN, dir_->string(),
                                        quarvel_testing::EnvLines(env), *log_);
    // The readiness probe only checks that a TCP connection to port_ succeeds, polled for up to 60
    // seconds while the child pid is watched.
    if (!quarvel_testing::WaitUntilReady(
            pid_, [] { return HttpConn(port_).ok(); }, std::chrono::seconds(60))) {
      FAIL() << "quarvel did not start serving; see " << *log_;
    }
    HttpConn c(port_);
    std::string first = SignIn(c, kAdmin, kFirstPassword);
    // The change is authorised by the session opened with the first password and must answer 200.
    HttpReply changed = c.Do("POST", "/api/v1/auth/change-password", JSONHeaders(first),
                             json{{"current_password", kFirstPassword}, {"password", kPassword}}.dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
    admin_ = new std::string(SignIn(c, kAdmin, kPassword));
    // Bob is created by the admin as a plain member, so ownership checks below compare two real
    // accounts. Any 2xx status counts as success.
    HttpReply bob = c.Do("POST", "/api/v1/auth/users", JSONHeaders(*admin_),
                         json{{"username", kBob}, {"password", kBobPassword},
                              {"display_name", "Bob"}, {"role", "member"}}.dump());
    ASSERT_EQ(bob.status / 100, 2) << bob.body;
    bob_ = new std::string(SignIn(c, kBob, kBobPassword));
  }

  static void TearDownTestSuite() {
    quarvel_testing::StopServer(pid_);
    if (dir_ != nullptr) fs::remove_all(*dir_);
  }

  // Each test stops at once if the suite set-up never obtained a server pid.
  void SetUp() override { ASSERT_GT(pid_, 0); }

  // Only the name=value pair before the first ';' is kept, so cookie attributes are dropped. For
  // example, "s=abc; Path=/; HttpOnly" becomes "s=abc". If there is no ';', the whole header is
  // returned.
  static std::string SignIn(HttpConn& c, const char* user, const char* password) {
    HttpReply r = c.Do("POST", "/api/v1/auth/login", "Content-Type: application/json\r\n",
                       json{{"username", user}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.Header("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }
  // Builds raw header lines, each ended by CRLF. The JSON content type is sent even on requests
  // without a body.
  static std::string JSONHeaders(const std::string& cookie) {
    return "Cookie: " + cookie + "\r\nContent-Type: application/json\r\n";
  }
  // One request as the signed-in user; every answer is checked for the
  // database password.
  static HttpReply As(const std::string& cookie, const std::string& method,
                      const std::string& path, const std::string& body = "") {
    // A new connection is opened for every request, so no connection state is carried between
    // calls.
    HttpConn c(port_);
    HttpReply r = c.Do(method, path, JSONHeaders(cookie), body);
    EXPECT_EQ(r.body.find(kDBPassword), std::string::npos) << method << " " << path;
    // The head is checked as well as the body, so a password echoed in a header also fails the
    // test.
    EXPECT_EQ(r.head.find(kDBPassword), std::string::npos) << method << " " << path;
    return r;
  }
  // Error answers are expected in the shape {"error":{"code":...,"message":...}}, and both fields
  // must match exactly.
  static void ExpectError(const HttpReply& r, int status, const std::string& code,
                          const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    json body = r.JSON();
    EXPECT_EQ(body["error"]["code"], code) << r.body;
    EXPECT_EQ(body["error"]["message"], message) << r.body;
  }

  // Pointers set once in SetUpTestSuite; they stay null if set-up stopped before reaching them.
  static inline fs::path* dir_ = nullptr;
  static inline std::string* log_ = nullptr;
  static inline std::string* admin_ = nullptr;
  static inline std::string* bob_ = nullptr;
  static inline int port_ = 0;
  static inline pid_t pid_ = -1;
};

// The view must add the defaults port 5432 and ssl_mode prefer, which were not sent, and report
// has_password instead of the password. Schema, table and password were all sent but must not be
// echoed.
TEST_F(SavedSourcesE2ETest, PostGISSourceKeepsItsPasswordSealedAndToItsOwner) {
  const json create = {
      {"name", "Roads DB"},
      {"type", "postgis"},
      {"configuration",
       {{"host", "db.example.org"}, {"database", "gis"}, {"username", "reader"},
        {"password", kDBPassword}, {"schema", "public"}, {"table", "roads"}}}};
  HttpReply created = As(*admin_, "POST", "/api/v1/sources", create.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  json view = created.JSON();
  const std::string id = view["id"];
  EXPECT_EQ(view["name"], "Roads DB");
  EXPECT_EQ(view["type"], "postgis");
  const json& config = view["configuration"];
  EXPECT_EQ(config["has_password"], true);
  EXPECT_EQ(config["port"], 5432);
  EXPECT_EQ(config["ssl_mode"], "prefer");
  EXPECT_EQ(config["host"], "db.example.org");
  for (const char* gone : {"schema", "table", "password"}) EXPECT_FALSE(config.contains(gone)) << gone;
  // created_at is expected as a UTC timestamp ending in "Z".
  EXPECT_TRUE(std::string(view["created_at"]).ends_with("Z"));

  HttpReply got = As(*admin_, "GET", "/api/v1/sources/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  // A later read must give exactly the view that creation returned.
  EXPECT_EQ(got.JSON(), view);

  // An update without the password keeps the stored one.
  json update = {{"name", "Roads"},
                 {"type", "postgis"},
                 {"configuration", {{"host", "db2.example.org"}, {"database", "gis"},
                                    {"username", "reader"}}}};
  HttpReply updated = As(*admin_, "PUT", "/api/v1/sources/" + id, update.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.JSON()["configuration"]["has_password"], true);
  EXPECT_EQ(updated.JSON()["configuration"]["host"], "db2.example.org");
  EXPECT_EQ(updated.JSON()["name"], "Roads");

  json other_kind = {{"name", "Roads"},
                     {"type", "url"},
                     {"configuration", {{"url", "https://example.org/roads.geojson"}}}};
  // The type cannot change even when the rest of the body would be a valid url source.
  ExpectError(As(*admin_, "PUT", "/api/v1/sources/" + id, other_kind.dump()), 400,
              "invalid_source", "A saved source type cannot be changed.");

  // Another user sees nothing of it.
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    // Bob gets the same 404 and message as for an id that does not exist, for reading, updating
    // and deleting alike, so the source's existence is not revealed. The PUT reuses the admin's
    // valid update body, so the refusal cannot come from body validation.
    ExpectError(As(*bob_, method, "/api/v1/sources/" + id,
                   std::string(method) == "PUT" ? update.dump() : ""),
                404, "source_not_found", "Source not found.");
  }
  HttpReply bob_list = As(*bob_, "GET", "/api/v1/sources");
  ASSERT_EQ(bob_list.status, 200);
  // Bob's list is exactly empty, not merely missing this id.
  EXPECT_EQ(bob_list.JSON(), json::parse(R"({"sources":[]})"));
  HttpReply list = As(*admin_, "GET", "/api/v1/sources");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.JSON()["sources"].size(), 1u);
  EXPECT_EQ(list.JSON()["sources"][0]["id"], id);

  // The password is in clear nowhere in the data directory or the log.
  for (const auto& entry : fs::recursive_directory_iterator(*dir_ / "data")) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(ReadAll(entry.path()).find(kDBPassword), std::string::npos) << entry.path();
  }
  EXPECT_EQ(ReadAll(*log_).find(kDBPassword), std::string::npos);

  HttpReply deleted = As(*admin_, "DELETE", "/api/v1/sources/" + id);
  // A deletion answers 204 with an empty body. An empty Header value is taken to mean that no
  // Content-Length header was sent.
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(deleted.Header("Content-Length"), "");
  ExpectError(As(*admin_, "GET", "/api/v1/sources/" + id), 404, "source_not_found",
              "Source not found.");
}

// An empty body and a "type" that is a number give the same parse message. Upload sources are
// refused by type. A port given as a string fails configuration validation. A 121-character name
// is over the length limit.
TEST_F(SavedSourcesE2ETest, CreateRefusesBadBodiesAndUnsavableKinds) {
  ExpectError(As(*admin_, "POST", "/api/v1/sources", ""), 400, "invalid_parameter",
              "The request JSON could not be read.");
  ExpectError(As(*admin_, "POST", "/api/v1/sources", R"({"name":"x","type":5})"), 400,
              "invalid_parameter", "The request JSON could not be read.");
  ExpectError(As(*admin_, "POST", "/api/v1/sources", R"({"name":"x","type":"upload"})"), 400,
              "invalid_source", "File Upload cannot be saved. Uploads remain interactive.");
  ExpectError(
      As(*admin_, "POST", "/api/v1/sources",
         R"({"name":"x","type":"postgis","configuration":{"host":"h","port":"5432"}})"),
      400, "invalid_source", "PostGIS source configuration is not valid JSON.");
  ExpectError(As(*admin_, "POST", "/api/v1/sources",
                 json{{"name", std::string(121, 'n')}, {"type", "url"},
                      {"configuration", {{"url", "https://example.org/a.zip"}}}}.dump()),
              400, "invalid_parameter", "Source name is too long.");
  // A well-formed id that matches nothing gets the same 404 as another user's source.
  ExpectError(As(*admin_, "GET", "/api/v1/sources/0123456789ABCDEF0123456789ABCDEF"), 404,
              "source_not_found", "Source not found.");
  // A cookie that names no session is refused with 401 before any source lookup.
  ExpectError(As("mirelo_session=none", "GET", "/api/v1/sources"), 401, "unauthorized",
              "Sign in to continue.");
}

// The id is sent padded with spaces, and the job's origin must carry the bare id. This shows that
// the saved URL source was found and used by the URL import. The loopback URL is then refused as
// url_not_allowed, and the failed job is returned with status 400.
TEST_F(SavedSourcesE2ETest, SavedURLSourceIsImportedByItsTrimmedID) {
  HttpReply created =
      As(*admin_, "POST", "/api/v1/sources",
         json{{"name", "Loopback"}, {"type", "url"},
              {"configuration", {{"url", "http://127.0.0.1:9/roads.geojson"}}}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.JSON()["id"];

  HttpReply imported = As(*admin_, "POST", "/api/v1/import/url",
                          json{{"source_id", " " + id + " "}}.dump());
  json job = imported.JSON();
  EXPECT_EQ(imported.status, 400);
  EXPECT_EQ(job["status"], "failed") << imported.body;
  EXPECT_EQ(job["error"]["code"], "url_not_allowed") << imported.body;
  EXPECT_EQ(job["origin"]["source_id"], id) << imported.body;
  EXPECT_EQ(job["origin"]["kind"], "url") << imported.body;

  // Bob cannot import the admin's source and sees the ordinary source_not_found answer.
  ExpectError(As(*bob_, "POST", "/api/v1/import/url", json{{"source_id", id}}.dump()), 404,
              "source_not_found", "Source not found.");
  // Removed so that this source does not outlive the test.
  EXPECT_EQ(As(*admin_, "DELETE", "/api/v1/sources/" + id).status, 204);
}

// Last: it leaves a source behind and then starts a second process on the
// same data directory with another key, which must refuse to start.
TEST_F(SavedSourcesE2ETest, ZStartWithAnotherKeyIsRefused) {
  HttpReply created =
      As(*admin_, "POST", "/api/v1/sources",
         json{{"name", "Kept"}, {"type", "postgis"},
              {"configuration", {{"host", "h"}, {"database", "d"}, {"username", "u"},
                                 {"password", kDBPassword}}}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;

  // Same data directory, a fresh port, and the same admin settings; only the key below differs.
  auto env = quarvel_testing::ServerEnv(dir_->string(), quarvel_testing::FreePort(), kAdmin,
                                        kFirstPassword);
  env["MIRELO_SECRET_KEY"] = "another-key-that-is-long-enough-to-use";
  const std::string log = (*dir_ / "wrong-key.log").string();
  pid_t other = quarvel_testing::SpawnServer(QUARVEL_BIN, dir_->string(),
                                             quarvel_testing::EnvLines(env), log);
  int status = 0;
  // Waits with no time limit; the second process is expected to exit on its own once it fails to
  // decrypt the stored source.
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  // The process must exit normally with status 1, not be killed by a signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string out = ReadAll(log);
  EXPECT_NE(out.find("MIRELO_SECRET_KEY does not decrypt Saved Source credentials in mirelo.db. "
                     "Mirelo will not start rather than silently lose access to stored secrets. "
                     "Restoring mirelo.db is not sufficient without the matching "
                     "MIRELO_SECRET_KEY"),
            std::string::npos)
      << out;
  // The structured log must name the saved sources component, and even this refusal must not
  // reveal the stored password.
  EXPECT_NE(out.find("\"msg\":\"saved sources\""), std::string::npos) << out;
  EXPECT_EQ(out.find(kDBPassword), std::string::npos);
}

}  // namespace
