// Google Drive through the HTTP API of the running server against the
// Google fake (tests/fakes/google.py): consent, the callback's outcomes, the
// connection list, listings, imports, a delivery through the resumable
// upload, a rotated refresh token, disconnecting, and the start-up key
// check. The fake listens on the namespace's public test address, so the
// server reaches it through its real address guard.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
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
using quarvel_testing::Shell;

// The bootstrap password. The suite setup changes it to kPassword before any test signs in again.
constexpr char kAdmin[] = "admin";
constexpr char kFirstPassword[] = "first-Passw0rd-1";
constexpr char kPassword[] = "second-Passw0rd-2";
// The same client pair is given to the fake on its command line and to the server through its
// environment.
constexpr char kClientID[] = "quarvel-test-client.apps.googleusercontent.com";
constexpr char kClientSecret[] = "test-client-secret";

// Forks and executes bin with the single argument arg and exactly the given environment. The child
// works in dir, and its stdout and stderr go to log. The child exits with 126 if the chdir or
// opening the log fails, and with 127 if execve returns.
pid_t SpawnWithArg(const char* bin, const std::string& arg, const std::string& dir,
                   std::vector<std::string> env, const std::string& log) {
  std::vector<char*> envp;
  // env is taken by value and not changed after this, so the data() pointers stay valid in the
  // parent and in the forked child.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    FILE* out = std::fopen(log.c_str(), "w");
    if (out == nullptr) ::_exit(126);
    ::dup2(::fileno(out), 1);
    ::dup2(::fileno(out), 2);
    char* argv[] = {const_cast<char*>(bin), const_cast<char*>(arg.c_str()), nullptr};
    ::execve(bin, argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

std::string B64File(const fs::path& p) {
  // -w0 writes one unwrapped line, so the result compares directly with the fake's content_b64
  // strings.
  return Shell("base64 -w0 " + p.string());
}

// The query value of key in a URL or path.
std::string QueryValue(const std::string& url, const std::string& key) {
  std::smatch m;
  // The value comes back still percent-encoded and ends at the next & or #. For
  // "?a=1&state=ab&x=2" and key "state" it is "ab". A missing key gives "".
  if (!std::regex_search(url, m, std::regex("[?&]" + key + "=([^&#]*)"))) return "";
  return m[1];
}

class GDriveE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A non-empty reason means the private network could not be entered. Every test then skips
    // with that reason.
    if (std::string why = quarvel_testing::EnterPrivateNetwork(); !why.empty()) {
      skip_ = new std::string(why);
      return;
    }
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("quarvel-gdrive-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    // The fake must be running first, because its base URL is the argument the server is started
    // with.
    StartFake();
    port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(dir_->string(), port_, kAdmin, kFirstPassword);
    env["MIRELO_GOOGLE_CLIENT_ID"] = kClientID;
    env["MIRELO_GOOGLE_CLIENT_SECRET"] = kClientSecret;
    // The public URL decides the redirect_uri that the consent test expects in the Google URL.
    env["MIRELO_PUBLIC_URL"] = "http://127.0.0.1:" + std::to_string(port_);
    log_ = new std::string((*dir_ / "server.log").string());
    pid_ = SpawnWithArg(GDRIVE_SERVER_BIN, fake_base_, dir_->string(),
                        quarvel_testing::EnvLines(env), *log_);
    if (!quarvel_testing::WaitUntilReady(
            pid_, [] { return HttpConn(port_).ok(); }, std::chrono::seconds(60))) {
      FAIL() << "server did not start; see " << *log_;
    }
    HttpConn c(port_);
    // This first session exists only to change the password. The session stored in cookie_ is made
    // with the new password.
    std::string first = SignIn(kFirstPassword);
    HttpReply changed =
        c.Do("POST", "/api/v1/auth/change-password", Headers(first),
             json{{"current_password", kFirstPassword}, {"password", kPassword}}.dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
    cookie_ = new std::string(SignIn(kPassword));
  }

  static void TearDownTestSuite() {
    quarvel_testing::StopServer(pid_);
    quarvel_testing::StopServer(fake_pid_);
    if (dir_ != nullptr) fs::remove_all(*dir_);
  }

  void SetUp() override {
    if (skip_ != nullptr) GTEST_SKIP() << *skip_;
    ASSERT_GT(pid_, 0);
  }

  // Starts the fake with its stdout on a pipe. Reads one byte at a time until the first newline,
  // which must be "PORT <n>". substr(5) keeps the text after "PORT ". If the fake exits early,
  // read returns 0 and the prefix assertion fails.
  static void StartFake() {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string script = std::string(QUARVEL_SOURCE_DIR) + "/tests/fakes/google.py";
    fake_pid_ = ::fork();
    if (fake_pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("python3", "python3", script.c_str(), "--host",
               quarvel_testing::kPublicTestAddress, "--client-id", kClientID,
               "--client-secret", kClientSecret, nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
    fake_base_ = std::string("http://") + quarvel_testing::kPublicTestAddress + ":" +
                 line.substr(5);
  }

  static std::string SignIn(const char* password) {
    HttpConn c(port_);
    HttpReply r = c.Do("POST", "/api/v1/auth/login", "Content-Type: application/json\r\n",
                       json{{"username", kAdmin}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.Header("Set-Cookie");
    // Keeps only name=value, the part before the first ';', dropping the cookie's attributes.
    return cookie.substr(0, cookie.find(';'));
  }
  static std::string Headers(const std::string& cookie) {
    std::string h = "Content-Type: application/json\r\n";
    // An empty cookie sends no Cookie header at all, which is a request from nobody signed in.
    if (!cookie.empty()) h = "Cookie: " + cookie + "\r\n" + h;
    return h;
  }
  static HttpReply Call(const std::string& method, const std::string& path,
                        const std::string& body = "", const std::string& cookie = "-") {
    HttpConn c(port_, 120000);
    return c.Do(method, path, Headers(cookie == "-" ? *cookie_ : cookie), body);
  }
  static json Fake(const std::string& method, const std::string& path,
                   const json& body = nullptr) {
    // The JSON reaches curl through a quoted heredoc, so the shell expands nothing inside it. A
    // reply that cannot be parsed becomes a discarded json value instead of throwing.
    const std::string data = body.is_null() ? "" : " --data-binary @- <<'EOF'\n" +
                                                       body.dump() + "\nEOF";
    return json::parse(Shell("curl -s -X " + method + " " + fake_base_ + path + data), nullptr,
                       false);
  }
  static std::string Seed(const json& spec) {
    fs::path f = *dir_ / "seed.json";
    std::ofstream(f) << spec.dump();
    // The spec goes through a file, not the command line, because some specs carry megabytes of
    // base64 content. The returned id is the fake's file id.
    return json::parse(Shell("curl -s -X POST --data-binary @" + f.string() + " " + fake_base_ +
                             "/_fake/files"))["id"];
  }

  // Starts a consent as the session of cookie and returns the consent URL.
  static std::string StartConsent(const std::string& return_to,
                                  const std::string& cookie = "-") {
    // return_to is put into the query as given, so callers percent-encode anything that needs it.
    HttpReply r = Call("GET", "/api/v1/gdrive/oauth/start?return_to=" + return_to, "", cookie);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON().value("url", "");
  }
  // The fake's consent: the redirect back to our callback.
  static std::string Consent(const std::string& url) {
    // curl does not follow the redirect. -D - prints the headers, and the Location header is the
    // fake's redirect back to our callback.
    std::string head = Shell("curl -s -o /dev/null -D - '" + url + "'");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(head, m, std::regex("[Ll]ocation: (\\S+)"))) << head;
    return m[1];
  }
  // The callback's redirect target for a callback path and session.
  static std::string Callback(const std::string& path_and_query,
                              const std::string& cookie = "-") {
    HttpReply r = Call("GET", path_and_query, "", cookie);
    EXPECT_EQ(r.status, 302) << r.body;
    return r.Header("Location");
  }
  static std::string CallbackPath(const std::string& url) {
    // Removes the scheme and host, so the path can be requested on the server's own port. A URL
    // without this path makes substr throw std::out_of_range.
    return url.substr(url.find("/auth/google-drive/callback"));
  }
  static std::string DB(const std::string& sql) {
    // The SQL sits inside double quotes on the shell line. The output keeps sqlite3's trailing
    // newline, as in the "0\n" count.
    return Shell("sqlite3 " + (*dir_ / "data" / "mirelo.db").string() + " \"" + sql + "\"");
  }

  static inline std::string* skip_ = nullptr;
  static inline fs::path* dir_ = nullptr;
  static inline std::string* log_ = nullptr;
  static inline std::string* cookie_ = nullptr;
  static inline std::string fake_base_;
  static inline int port_ = 0;
  static inline pid_t pid_ = -1;
  static inline pid_t fake_pid_ = -1;
};

TEST_F(GDriveE2ETest, CallbackOutcomes) {
  // Without a browser session.
  std::string url = StartConsent("/jobs");
  // The empty cookie means no browser session. The redirect then goes to the root, not to the
  // /jobs return path.
  EXPECT_EQ(Callback(CallbackPath(Consent(url)), ""), "/?gdrive_error=not_signed_in");

  // Google's refusal keeps the state; a later callback without a code
  // consumes it and goes back to its return path.
  url = StartConsent("/jobs/x");
  const std::string state = QueryValue(url, "state");
  EXPECT_EQ(Callback("/auth/google-drive/callback?error=access_denied&state=" + state),
            "/?gdrive_error=denied");
  // A callback with neither code nor error consumes the state and goes back to the /jobs/x return
  // path saved with it.
  EXPECT_EQ(Callback("/auth/google-drive/callback?state=" + state),
            "/jobs/x?gdrive_error=denied");
  // The state was consumed by the previous callback, so even a code with it is refused.
  EXPECT_EQ(Callback("/auth/google-drive/callback?code=x&state=" + state),
            "/?gdrive_error=invalid_state");

  // Another session of the same user.
  url = StartConsent("/jobs");
  const std::string other = SignIn(kPassword);
  EXPECT_EQ(Callback(CallbackPath(Consent(url)), other), "/?gdrive_error=invalid_state");

  // An expired state.
  url = StartConsent("/jobs");
  // Moving expires_at into the past is enough to make the next callback treat the state as
  // invalid.
  DB("UPDATE gdrive_oauth_states SET expires_at = '2001-01-01T00:00:00Z' WHERE state = '" +
     QueryValue(url, "state") + "'");
  EXPECT_EQ(Callback(CallbackPath(Consent(url))), "/?gdrive_error=invalid_state");

  // A code Google refuses, and an answer without a refresh token.
  url = StartConsent("/jobs");
  // A code the fake does not recognise fails the token exchange. The failure still returns to the
  // /jobs path of its valid state.
  EXPECT_EQ(Callback("/auth/google-drive/callback?code=4/0Abogus&state=" +
                     QueryValue(url, "state")),
            "/jobs?gdrive_error=failed");
  Fake("POST", "/_fake/config", {{"omit_refresh", true}});
  url = StartConsent("/jobs");
  EXPECT_EQ(Callback(CallbackPath(Consent(url))), "/jobs?gdrive_error=failed");
  // The setting is reset before the next tests, since the fake keeps its configuration between
  // requests.
  Fake("POST", "/_fake/config", {{"omit_refresh", false}});
  // None of the outcomes above may leave a saved connection behind.
  EXPECT_EQ(DB("SELECT COUNT(*) FROM gdrive_connections"), "0\n");

  // Nobody signed in may not start one either.
  HttpReply r = Call("GET", "/api/v1/gdrive/oauth/start", "", "");
  EXPECT_EQ(r.status, 401);
}

TEST_F(GDriveE2ETest, ConnectBrowseImportDeliverAndDisconnect) {
  const std::string folder =
      Seed({{"name", "Exports"}, {"mimeType", "application/vnd.google-apps.folder"}});
  const std::string sheet =
      Seed({{"name", "Budget"}, {"mimeType", "application/vnd.google-apps.spreadsheet"}});
  json points = {{"type", "FeatureCollection"}, {"features", json::array()}};
  // Ten points, p0 to p9, at (i, i). The JSON has no single quotes, so it fits inside the
  // single-quoted printf argument.
  for (int i = 0; i < 10; ++i) {
    points["features"].push_back({{"type", "Feature"},
                                  {"properties", {{"name", "p" + std::to_string(i)}}},
                                  {"geometry", {{"type", "Point"}, {"coordinates", {i, i}}}}});
  }
  const std::string roads = Seed({{"name", "roads.geojson"},
                                  {"mimeType", "application/geo+json"},
                                  {"content_b64", Shell("printf %s '" + points.dump() +
                                                        "' | base64 -w0")}});

  // Start: the consent URL Google is sent.
  const std::string url = StartConsent("/jobs%3Ftab%3D1");
  EXPECT_EQ(QueryValue(url, "access_type"), "offline");
  EXPECT_EQ(QueryValue(url, "prompt"), "consent");
  // The values are compared still percent-encoded, exactly as QueryValue returns them.
  EXPECT_EQ(QueryValue(url, "scope"), "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive");
  EXPECT_EQ(QueryValue(url, "client_id"), kClientID);
  EXPECT_EQ(QueryValue(url, "redirect_uri"),
            "http%3A%2F%2F127.0.0.1%3A" + std::to_string(port_) +
                "%2Fauth%2Fgoogle-drive%2Fcallback");
  // The state must be exactly 64 lowercase hex characters.
  EXPECT_TRUE(std::regex_match(QueryValue(url, "state"), std::regex("[0-9a-f]{64}")));

  // The fake's consent and our callback.
  EXPECT_EQ(Callback(CallbackPath(Consent(url))), "/jobs?gdrive=connected");
  HttpReply listed = Call("GET", "/api/v1/gdrive/connections");
  ASSERT_EQ(listed.status, 200);
  json conns = listed.JSON();
  EXPECT_EQ(conns["configured"], true);
  ASSERT_EQ(conns["connections"].size(), 1u);
  const json conn = conns["connections"][0];
  const std::string cid = conn["id"];
  EXPECT_EQ(conn["email"], "Ada@Example.com");
  EXPECT_EQ(conn["google_account_id"], "perm-123");
  // Neither prefix may appear in the listing body, so no token text reaches the client.
  EXPECT_EQ(listed.body.find("1//"), std::string::npos);
  EXPECT_EQ(listed.body.find("ya29."), std::string::npos);
  const std::string sealed = DB("SELECT secrets_ciphertext FROM gdrive_connections");
  // rfind at position 0 is a starts-with test for the mirelo1: prefix.
  EXPECT_EQ(sealed.rfind("mirelo1:", 0), 0u) << sealed;
  const json issued = Fake("GET", "/_fake/log")["refresh_tokens"];
  ASSERT_EQ(issued.size(), 1u);
  const std::string refresh = issued[0];
  // grep -F over mirelo.db and every file beside it whose name starts with mirelo.db counts lines
  // that hold the raw refresh token. "0\n" means it appears nowhere in plain form.
  EXPECT_EQ(Shell("cat " + (*dir_ / "data").string() + "/mirelo.db* | grep -c -F -- '" +
                  refresh + "'"),
            "0\n");
  // The consent also made one saved source and destination.
  EXPECT_NE(Call("GET", "/api/v1/sources").body.find(cid), std::string::npos);
  EXPECT_NE(Call("GET", "/api/v1/destinations").body.find(cid), std::string::npos);

  // The root: folders first, the Sheet flagged with its reason.
  HttpReply root = Call("POST", "/api/v1/import/gdrive/list", json{{"connection_id", cid}}.dump());
  ASSERT_EQ(root.status, 200) << root.body;
  json page = root.JSON();
  EXPECT_EQ(page["parent_id"], "root");
  // The root holds the seeded folder, the Sheet and roads.geojson, with the folder listed first.
  ASSERT_EQ(page["items"].size(), 3u) << root.body;
  EXPECT_EQ(page["items"][0]["name"], "Exports");
  EXPECT_EQ(page["items"][0]["folder"], true);
  EXPECT_EQ(page["items"][1]["name"], "Budget");
  EXPECT_EQ(page["items"][1]["unsupported"], true);
  EXPECT_EQ(page["items"][1]["reason"],
            "Google Sheets cannot be imported. Export as CSV or another downloadable format "
            "first.");
  HttpReply dests = Call("POST", "/api/v1/destinations/gdrive/list",
                         json{{"connection_id", cid}, {"folders_only", false}}.dump());
  ASSERT_EQ(dests.status, 200) << dests.body;
  EXPECT_EQ(dests.JSON()["items"].size(), 1u);

  // An import by file id, inspected.
  HttpReply imported = Call("POST", "/api/v1/import/gdrive",
                            json{{"connection_id", cid}, {"file_id", roads}}.dump());
  ASSERT_EQ(imported.status, 200) << imported.body;
  json job = imported.JSON();
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["origin"]["kind"], "gdrive");
  EXPECT_EQ(job["origin"]["account"], "Ada@Example.com");
  EXPECT_EQ(job["origin"]["key"], roads);
  EXPECT_EQ(job["origin"]["dataset"], "roads.geojson");

  HttpReply refused = Call("POST", "/api/v1/import/gdrive",
                           json{{"connection_id", cid}, {"file_id", sheet}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.JSON()["error"]["code"], "gdrive_unsupported") << refused.body;
  EXPECT_EQ(refused.JSON()["error"]["details"]["name"], "Budget");

  // A result above one upload chunk: imported, converted, delivered.
  json big = {{"type", "FeatureCollection"}, {"features", json::array()}};
  const std::string filler(200, 'w');
  // 40000 features, each with a 200-character note, give a result above 8,388,608 bytes, the size
  // checked after download. i % 180 keeps the longitudes within range.
  for (int i = 0; i < 40000; ++i) {
    big["features"].push_back({{"type", "Feature"},
                               {"properties", {{"n", i}, {"note", filler}}},
                               {"geometry", {{"type", "Point"}, {"coordinates", {i % 180, 0}}}}});
  }
  const fs::path big_file = *dir_ / "big.geojson";
  std::ofstream(big_file) << big.dump();
  const std::string big_id = Seed({{"name", "big.geojson"}, {"content_b64", B64File(big_file)}});
  HttpReply big_job = Call("POST", "/api/v1/import/gdrive",
                           json{{"connection_id", cid}, {"file_id", big_id}}.dump());
  ASSERT_EQ(big_job.status, 200) << big_job.body;
  const std::string job_id = big_job.JSON()["id"];
  HttpReply converted = Call("POST", "/api/v1/convert",
                             json{{"job_id", job_id}, {"output_format", "GeoJSON"}}.dump());
  ASSERT_EQ(converted.status, 200) << converted.body;
  // Google rotates the refresh token on this delivery.
  Fake("POST", "/_fake/config", {{"rotate_refresh", true}});
  HttpReply delivered =
      Call("POST", "/api/v1/jobs/" + job_id + "/destination",
           json{{"type", "gdrive"},
                {"configuration", {{"connection_id", cid}, {"folder_id", folder}}}}
               .dump());
  ASSERT_EQ(delivered.status, 200) << delivered.body;
  json delivery = delivered.JSON()["delivery"];
  EXPECT_EQ(delivery["type"], "gdrive");
  const std::string file_id = delivery["key"];
  Fake("POST", "/_fake/config", {{"rotate_refresh", false}});
  EXPECT_NE(DB("SELECT secrets_ciphertext FROM gdrive_connections"), sealed);

  const fs::path out = *dir_ / "result.geojson";
  // The converted result is downloaded so its bytes can be compared with what the fake stored.
  Shell("curl -s -H 'Cookie: " + *cookie_ + "' -o " + out.string() + " http://127.0.0.1:" +
        std::to_string(port_) + "/api/v1/jobs/" + job_id + "/download");
  ASSERT_GT(fs::file_size(out), 8u * 1024 * 1024);
  bool found = false;
  const json stored = Fake("GET", "/_fake/files");
  for (const json& f : stored["files"]) {
    if (f["id"] != file_id) continue;
    found = true;
    // The uploaded file must sit in the chosen folder, must have gone through the resumable
    // upload, and must match the download byte for byte.
    EXPECT_EQ(f["parents"], json::array({folder}));
    EXPECT_EQ(f["upload"], "resumable");
    EXPECT_EQ(f["content_b64"], B64File(out));
  }
  EXPECT_TRUE(found);
  // The rotated token is the one in use: the next listing works, and the
  // old token is gone at Google.
  EXPECT_EQ(Call("POST", "/api/v1/import/gdrive/list", json{{"connection_id", cid}}.dump()).status,
            200);

  // A server started with another key refuses to start. The saved source
  // and destination are checked before the connections, so they go first.
  DB("DELETE FROM sources; DELETE FROM destinations;");
  {
    auto env = quarvel_testing::ServerEnv(dir_->string(), quarvel_testing::FreePort(), kAdmin,
                                          kFirstPassword);
    // A 64-character key that differs from the one the suite's server sealed the credentials with.
    env["MIRELO_SECRET_KEY"] = std::string(64, 'a');
    const std::string log = (*dir_ / "wrong-key.log").string();
    pid_t p = SpawnWithArg(GDRIVE_SERVER_BIN, fake_base_, dir_->string(),
                           quarvel_testing::EnvLines(env), log);
    int status = 0;
    ::waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_NE(quarvel_testing::ReadFile(log).find(
                  "MIRELO_SECRET_KEY does not decrypt Google Drive credentials in mirelo.db"),
              std::string::npos);
  }

  // Disconnect: revoked at Google, then the connection is gone for good.
  HttpReply gone = Call("DELETE", "/api/v1/gdrive/connections/" + cid);
  EXPECT_EQ(gone.status, 204) << gone.body;
  // Disconnecting revokes the token at the fake exactly once before the connection is removed.
  EXPECT_EQ(Fake("GET", "/_fake/log")["revoked"].size(), 1u);
  HttpReply after = Call("POST", "/api/v1/import/gdrive/list", json{{"connection_id", cid}}.dump());
  // The connection id is no longer usable, and the error is reported as gdrive_auth_expired.
  EXPECT_EQ(after.status, 400);
  EXPECT_EQ(after.JSON()["error"]["code"], "gdrive_auth_expired") << after.body;

  // No token in the server's log.
  const std::string server_log = quarvel_testing::ReadFile(*log_);
  EXPECT_EQ(server_log.find("ya29."), std::string::npos);
  EXPECT_EQ(server_log.find(refresh), std::string::npos);
}

// An installation without a Google client.
TEST(GDriveUnconfiguredE2ETest, RoutesAnswerNotConfigured) {
  const fs::path dir = fs::temp_directory_path() /
                       ("quarvel-gdrive-off-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const int port = quarvel_testing::FreePort();
  auto env = quarvel_testing::ServerEnv(dir.string(), port, kAdmin, kFirstPassword);
  const std::string log = (dir / "server.log").string();
  pid_t pid = quarvel_testing::SpawnServer(QUARVEL_BIN, dir.string(),
                                           quarvel_testing::EnvLines(env), log);
  ASSERT_TRUE(quarvel_testing::WaitUntilReady(
      pid, [&] { return HttpConn(port).ok(); }, std::chrono::seconds(60)))
      << log;
  HttpConn c(port);
  HttpReply login = c.Do("POST", "/api/v1/auth/login", "Content-Type: application/json\r\n",
                         json{{"username", kAdmin}, {"password", kFirstPassword}}.dump());
  std::string cookie = login.Header("Set-Cookie");
  // The Set-Cookie value is turned into a complete Cookie header line that the later requests
  // reuse.
  cookie = "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
  // As in the suite setup, the password is changed first. Each request uses a new HttpConn.
  HttpConn c1(port);
  HttpReply changed =
      c1.Do("POST", "/api/v1/auth/change-password", cookie + "Content-Type: application/json\r\n",
            json{{"current_password", kFirstPassword}, {"password", kPassword}}.dump());
  ASSERT_EQ(changed.status, 200) << changed.body;
  HttpConn c2(port);
  HttpReply list = c2.Do("GET", "/api/v1/gdrive/connections", cookie);
  EXPECT_EQ(list.status, 200) << list.body;
  // The whole body must be exactly configured false with an empty list, with no other fields.
  EXPECT_EQ(list.JSON(), (json{{"configured", false}, {"connections", json::array()}}));
  HttpConn c3(port);
  HttpReply start = c3.Do("GET", "/api/v1/gdrive/oauth/start", cookie);
  EXPECT_EQ(start.status, 400);
  EXPECT_EQ(start.JSON()["error"]["code"], "gdrive_not_configured");
  HttpConn c4(port);
  HttpReply cb = c4.Do("GET", "/auth/google-drive/callback?code=x&state=y", cookie);
  EXPECT_EQ(cb.status, 302);
  // Without a client configured, the callback redirects with missing_config, even for a signed-in
  // session and with a code and state present.
  EXPECT_EQ(cb.Header("Location"), "/?gdrive_error=missing_config");
  quarvel_testing::StopServer(pid);
  fs::remove_all(dir);
}

}  // namespace
