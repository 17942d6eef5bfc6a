// Saved destinations through the built program: credentials leaking into
// answers, logs or the data directory, kept or lost across updates, seen by
// another user, and a run's target laid over a saved destination.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_server.h"
#include "support/http_client.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Reply = quarvel_testing::HttpReply;

// Drives the built server as a child process over HTTP to check saved destinations. The suite
// setup starts one server in a fresh temporary directory, signs in the admin, changes the admin
// password, and signs in a second member user. It stores those session cookies in static fields
// that every test shares. Each request made through Call is appended to one shared text so that a
// late test can search every answer for the destination password, along with the server log and
// data files. The last test stops the shared server and starts the same data directory under
// another key, so it must stay last.
constexpr char kAdmin[] = "admin";
constexpr char kFirstPassword[] = "first-secret-1";
constexpr char kPassword[] = "second-secret-22";
constexpr char kOther[] = "bob";
constexpr char kOtherPassword[] = "bob-secret-333";
// The destination's password: it must show up nowhere.
constexpr char kDbPassword[] = "Pw-3e9f1c77-never-shown";

class SavedDestinationsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the sandboxed ogrinfo the setup returns early and leaves dir_ null, which makes
    // SetUp skip every test.
    if (!fs::exists("/var/cache/quarvel/gdal-rootfs/usr/bin/ogrinfo")) return;
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("quarvel-saved-dest-" + std::to_string(::getpid())));
    // The directory name carries the test process id, so stale content can only come from an
    // earlier run with the same pid; it is wiped first.
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(dir_->string(), port_, kAdmin, kFirstPassword);
    pid_ = quarvel_testing::SpawnServer(QUARVEL_BIN, dir_->string(),
                                        quarvel_testing::EnvLines(env), LogPath());
    if (!quarvel_testing::WaitUntilReady(
            pid_, [] { return quarvel_testing::HttpConn(port_).ok(); },
            std::chrono::seconds(60))) {
      // A server that never answered leaves admin_ null, and SetUp then fails each test on that.
      return;
    }
    admin_ = new std::string(SignIn(kAdmin, kFirstPassword));
    // The reply is not checked here; later sign-ins only use the admin cookie, which stays valid.
    Call("POST", "/api/v1/auth/change-password", *admin_,
         json{{"current_password", kFirstPassword}, {"password", kPassword}}.dump());
    Reply made = Call("POST", "/api/v1/auth/users", *admin_,
                      json{{"username", kOther}, {"password", kOtherPassword},
                           {"display_name", "Bob"}, {"role", "member"}}
                          .dump());
    EXPECT_EQ(made.status, 201) << made.body;
    other_ = new std::string(SignIn(kOther, kOtherPassword));
  }

  static void TearDownTestSuite() {
    quarvel_testing::StopServer(pid_);
    // dir_ is null when the setup returned before creating it, so there is nothing to remove.
    if (dir_ != nullptr) fs::remove_all(*dir_);
    delete dir_;
    delete admin_;
    delete other_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "no GDAL rootfs (scripts/install-deps.sh builds it)";
    // A pid of zero or less means the spawn itself failed.
    ASSERT_GT(pid_, 0) << "quarvel did not start; see " << LogPath();
    ASSERT_NE(admin_, nullptr);
  }

  static std::string LogPath() { return (*dir_ / "server.log").string(); }

  static std::string SignIn(const char* user, const char* password) {
    quarvel_testing::HttpConn c(port_);
    Reply r = c.Do("POST", "/api/v1/auth/login", "Content-Type: application/json\r\n",
                   json{{"username", user}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.Header("Set-Cookie");
    // Keeps only the leading name=value of Set-Cookie and drops the attributes after the first
    // ';'. Without a ';', find gives npos and the whole header is kept.
    return cookie.substr(0, cookie.find(';'));
  }

  // Every answer of the suite passes through here and is kept, so the last
  // test can look for the password in all of them.
  static Reply Call(const std::string& method, const std::string& path, const std::string& cookie,
                    const std::string& body = "",
                    const std::string& type = "application/json") {
    quarvel_testing::HttpConn c(port_);
    // A browser's state changes carry the server's own origin (the client
    // sends Host: 127.0.0.1).
    std::string headers = "Cookie: " + cookie + "\r\nOrigin: http://127.0.0.1\r\n";
    // A bodyless request such as GET or DELETE sends no Content-Type.
    if (!body.empty()) headers += "Content-Type: " + type + "\r\n";
    Reply r = c.Do(method, path, headers, body);
    answers_ += r.head + "\n" + r.body + "\n";
    return r;
  }

  // Error replies carry code, message and optionally details under one "error" object.
  static json Error(const Reply& r) { return r.JSON()["error"]; }

  // The config has no port, which is why the create test expects the default 5432 in the view.
  // With with_password false, an update leaves the stored password as it is.
  static json PostGIS(bool with_password) {
    json cfg = {{"host", "db.invalid"}, {"database", "gis"},  {"username", "loader"},
                {"schema", "staging"},  {"table", "roads"},   {"write_mode", "replace"}};
    if (with_password) cfg["password"] = kDbPassword;
    return cfg;
  }

  // Returns an empty id when the reply lacks one, so callers can assert on emptiness.
  static std::string Create(const std::string& cookie, const std::string& name) {
    Reply r = Call("POST", "/api/v1/destinations", cookie,
                   json{{"name", name}, {"type", "postgis"}, {"configuration", PostGIS(true)}}
                       .dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.JSON().value("id", "");
  }

  // A job of the caller: a small GeoJSON upload, inspected.
  static std::string InspectedJob(const std::string& cookie) {
    // The boundary only has to be absent from the GeoJSON part; the same string opens, closes and
    // is declared in the content type.
    const std::string boundary = "quarvelboundary7d1";
    const std::string geojson =
        R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"n":1},)"
        R"("geometry":{"type":"Point","coordinates":[10,50]}}]})";
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; "
                       "filename=\"points.geojson\"\r\nContent-Type: application/geo+json\r\n\r\n" +
                       geojson + "\r\n--" + boundary + "--\r\n";
    Reply r = Call("POST", "/api/v1/inspect", cookie, body,
                   "multipart/form-data; boundary=" + boundary);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON().value("id", "");
  }

  // The heap objects are created once per suite in SetUpTestSuite. A null dir_ means the suite is
  // skipped.
  static inline fs::path* dir_ = nullptr;
  static inline int port_ = 0;
  static inline pid_t pid_ = -1;
  static inline std::string* admin_ = nullptr;
  static inline std::string* other_ = nullptr;
  // Grows across all tests in definition order; it is never cleared.
  static inline std::string answers_;
};

TEST_F(SavedDestinationsE2E, CreateShowsFlagsAndKeepsThePasswordOnUpdate) {
  Reply created = Call("POST", "/api/v1/destinations", *admin_,
                       json{{"name", "Warehouse"}, {"type", "postgis"},
                            {"configuration", PostGIS(true)}}
                           .dump());
  ASSERT_EQ(created.status, 201) << created.body;
  json view = created.JSON();
  const std::string id = view["id"];
  // The new id is expected to be 32 characters long.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(view["type"], "postgis");
  json cfg = view["configuration"];
  EXPECT_EQ(cfg["has_password"], true);
  EXPECT_EQ(cfg["port"], 5432);
  EXPECT_EQ(cfg["schema"], "staging");
  // The view reports has_password instead of the secret, and it leaves out the run-specific table
  // and write_mode as well.
  for (const char* hidden : {"table", "write_mode", "password"}) {
    EXPECT_FALSE(cfg.contains(hidden)) << hidden;
  }
  // A trailing Z marks the timestamp as UTC.
  EXPECT_TRUE(std::string(view["created_at"]).ends_with("Z")) << view["created_at"];

  json renamed = {{"name", "Warehouse 2"}, {"type", "postgis"},
                  {"configuration", PostGIS(false)}};
  // The body has no password, yet has_password stays true in both the reply and a fresh GET, so an
  // omitted password means the stored one is kept.
  Reply updated = Call("PUT", "/api/v1/destinations/" + id, *admin_, renamed.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.JSON()["name"], "Warehouse 2");
  EXPECT_EQ(updated.JSON()["configuration"]["has_password"], true);

  Reply got = Call("GET", "/api/v1/destinations/" + id, *admin_);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.JSON()["configuration"]["has_password"], true);

  // The configuration is still a valid PostGIS one; the only thing refused is the switch of type.
  json mysql = {{"name", "x"}, {"type", "mysql"}, {"configuration", PostGIS(false)}};
  Reply changed = Call("PUT", "/api/v1/destinations/" + id, *admin_, mysql.dump());
  EXPECT_EQ(changed.status, 400);
  EXPECT_EQ(Error(changed)["message"], "A saved destination type cannot be changed.");

  Reply list = Call("GET", "/api/v1/destinations", *admin_);
  ASSERT_EQ(list.status, 200);
  ASSERT_GE(list.JSON()["destinations"].size(), 1u);
}

TEST_F(SavedDestinationsE2E, RefusalsOfTheWriteAndTestRoutes) {
  Reply download = Call("POST", "/api/v1/destinations", *admin_,
                        R"({"name":"d","type":"download"})");
  EXPECT_EQ(download.status, 400);
  EXPECT_EQ(Error(download)["code"], "invalid_destination");
  EXPECT_EQ(Error(download)["message"],
            "Download cannot be saved. Choose PostGIS, SQL Server, MySQL / MariaDB, Oracle "
            "Spatial, Google BigQuery, Snowflake, S3, Azure Blob Storage, Google Drive, SFTP, "
            "Hub, GeoServer, GeoNode, or Webhook.");

  // A raw connection sends a request with no body at all, which Call can't do for a POST; these
  // answers are also not added to answers_.
  quarvel_testing::HttpConn c(port_);
  Reply empty = c.Do("POST", "/api/v1/destinations",
                     "Cookie: " + *admin_ + "\r\nContent-Type: application/json\r\n");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Error(empty)["message"], "The request JSON could not be read.");

  Reply draft = c.Do("POST", "/api/v1/destinations/test",
                     "Cookie: " + *admin_ + "\r\nContent-Type: application/json\r\n");
  EXPECT_EQ(draft.status, 400) << draft.body;
  EXPECT_EQ(Error(draft)["message"], "Download cannot be tested.");

  // An unknown session value gets 401 rather than an empty list.
  EXPECT_EQ(Call("GET", "/api/v1/destinations", "mirelo_session=nobody").status, 401);

  const std::string id = Create(*admin_, "typed");
  // A type written with spaces and mixed case is still compared with the saved type, and details
  // name the type that is stored.
  Reply mismatch = Call("POST", "/api/v1/destinations/test", *admin_,
                        json{{"destination_id", id}, {"type", " MySQL "}}.dump());
  EXPECT_EQ(mismatch.status, 400) << mismatch.body;
  EXPECT_EQ(Error(mismatch)["message"], "That saved destination is not this destination type.");
  EXPECT_EQ(Error(mismatch)["details"], json({{"type", "postgis"}}));
}

TEST_F(SavedDestinationsE2E, AnotherUserSeesNothing) {
  const std::string id = Create(*admin_, "private");
  ASSERT_FALSE(id.empty());
  // Another user gets the same 404 and code as for an id that does not exist, whether reading,
  // deleting or testing.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/destinations/" + id},
           {"DELETE", "/api/v1/destinations/" + id},
           {"POST", "/api/v1/destinations/" + id + "/test"}}) {
    Reply r = Call(method, path, *other_);
    EXPECT_EQ(r.status, 404) << method << " " << path << ": " << r.body;
    EXPECT_EQ(Error(r)["code"], "destination_not_found") << method << " " << path;
  }
  Reply list = Call("GET", "/api/v1/destinations", *other_);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.JSON(), json({{"destinations", json::array()}}));
  // The admin still reads it, which shows the other user's DELETE removed nothing.
  EXPECT_EQ(Call("GET", "/api/v1/destinations/" + id, *admin_).status, 200);
}

TEST_F(SavedDestinationsE2E, DeliveryLaysTheTargetOverTheSavedDestination) {
  const std::string id = Create(*admin_, "for delivery");
  const std::string job = InspectedJob(*admin_);
  ASSERT_FALSE(job.empty());
  struct Case {
    json target;  // null: none sent
    int status;
    std::string message;
  } cases[] = {
      {json{{"table", "1bad"}}, 400, "PostGIS table is required."},
      {json::array({1}), 400, "Destination target configuration is not valid JSON."},
      {json(nullptr), 400, "PostGIS table is required."},
      // A good target passes the overlay; the job itself is not converted.
      {json{{"table", "roads"}}, 409, "The result is not ready for delivery."},
  };
  for (const Case& c : cases) {
    json body = {{"destination_id", id}};
    // A null target means the "configuration" key is omitted altogether, not sent as null.
    if (!c.target.is_null()) body["configuration"] = c.target;
    Reply r = Call("POST", "/api/v1/jobs/" + job + "/destination", *admin_, body.dump());
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    EXPECT_EQ(Error(r)["message"], c.message) << c.target;
  }
  // The other user has a job of their own, so the 404 can only come from the admin's destination.
  const std::string their_job = InspectedJob(*other_);
  Reply foreign = Call("POST", "/api/v1/jobs/" + their_job + "/destination", *other_,
                       json{{"destination_id", id}, {"configuration", {{"table", "roads"}}}}
                           .dump());
  EXPECT_EQ(foreign.status, 404) << foreign.body;
  EXPECT_EQ(Error(foreign)["code"], "destination_not_found");
}

TEST_F(SavedDestinationsE2E, DeleteAnswersNoContent) {
  const std::string id = Create(*admin_, "short-lived");
  Reply gone = Call("DELETE", "/api/v1/destinations/" + id, *admin_);
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.body.empty());
  // A 204 carries neither a body nor a Content-Type header.
  EXPECT_TRUE(gone.Header("Content-Type").empty());
  EXPECT_EQ(Call("GET", "/api/v1/destinations/" + id, *admin_).status, 404);
}

// Runs last (gtest keeps the order of definition): every answer of the
// suite, the server's log and each file of its data directory.
TEST_F(SavedDestinationsE2E, ZzPasswordAppearsNowhereInClear) {
  ASSERT_FALSE(Create(*admin_, "one more").empty());
  // answers_ holds the status line, headers and body of every Call reply since the suite started,
  // including the creates that sent the password.
  EXPECT_EQ(answers_.find(kDbPassword), std::string::npos);
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  EXPECT_EQ(read(LogPath()).find(kDbPassword), std::string::npos);
  int files = 0;
  // Every regular file below data is read as bytes. The count check below makes sure an empty or
  // missing tree cannot pass silently.
  for (const auto& entry : fs::recursive_directory_iterator(*dir_ / "data")) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(read(entry.path()).find(kDbPassword), std::string::npos) << entry.path();
  }
  EXPECT_GT(files, 0);
}

// After every other test: the same data directory under another key must
// not start, since the stored credentials would be lost.
TEST_F(SavedDestinationsE2E, ZzzAnotherKeyStopsTheStart) {
  // The shared server is stopped first so that only one process uses the data directory.
  quarvel_testing::StopServer(pid_);
  auto env = quarvel_testing::ServerEnv(dir_->string(), port_, kAdmin, kFirstPassword);
  // A 64-character key that differs from the one the data was written under.
  env["MIRELO_SECRET_KEY"] = std::string(64, 'a');
  const std::string log = (*dir_ / "wrong-key.log").string();
  pid_t child = quarvel_testing::SpawnServer(QUARVEL_BIN, dir_->string(),
                                             quarvel_testing::EnvLines(env), log);
  int status = 0;
  // The process is waited for rather than polled, because the start must end on its own with exit
  // status 1 and not start serving.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("MIRELO_SECRET_KEY does not decrypt Saved Destination credentials in "
                            "mirelo.db."),
            std::string::npos)
      << text.str();
  // The failure is also logged as a structured entry whose msg names the failing part.
  EXPECT_NE(text.str().find("\"msg\":\"saved destinations\""), std::string::npos) << text.str();
}

}  // namespace
