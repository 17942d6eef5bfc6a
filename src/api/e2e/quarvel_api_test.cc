// The built program's API broken end to end: sign-in, limits, many connections.
//
// The JSON API of the built `quarvel` program, started as a child process
// on 127.0.0.1 with a temporary data directory and the sandbox GDAL engine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_server.h"
#include "support/http_client.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::steady_clock;

// The server starts with kFirstPassword as the administrator's bootstrap password, given to
// ServerEnv. ChangeFirstPassword then replaces it with kPassword before any test runs.
constexpr char kAdmin[] = "admin";
constexpr char kFirstPassword[] = "first-secret-1";
// The bootstrap administrator must change its password before anything else.
constexpr char kPassword[] = "second-secret-22";

using Reply = quarvel_testing::HttpReply;

// A keep-alive HTTP/1.1 connection.
class Conn : public quarvel_testing::HttpConn {
 public:
  using HttpConn::HttpConn;

  // Milliseconds until the server closed the connection, or -1.
  long ClosedAfter(int limit_ms) {
    // Waits up to limit_ms for the socket to become readable; a timeout or a poll error gives -1.
    // If recv then yields a byte, the server sent data instead of closing, which also gives -1. A
    // recv of 0 (orderly close) or an error counts as closed, and the elapsed time is returned.
    auto start = steady_clock::now();
    pollfd p{fd(), POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0) return -1;
    char c;
    if (::recv(fd(), &c, 1, 0) > 0) return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start)
        .count();
  }
};

// One server serves the whole suite: SetUpTestSuite spawns it and changes the bootstrap password,
// each SetUp skips or checks it, and TearDownTestSuite stops it and deletes its directory. dir_,
// port_ and pid_ are shared by all tests, so each test must leave the admin password at kPassword.
class QuarvelAPITest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the sandbox's gdalinfo, the suite returns early with dir_ still null, which makes
    // SetUp skip every test instead of failing it.
    if (!fs::exists("/var/cache/quarvel/gdal-rootfs/usr/bin/gdalinfo")) return;
    // The process id in the name keeps concurrent runs apart, and the remove_all below clears
    // whatever an earlier run with the same id left behind.
    dir_ = new fs::path(fs::temp_directory_path() / ("quarvel-api-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(dir_->string(), port_, kAdmin, kFirstPassword);
    std::string log = (*dir_ / "server.log").string();
    pid_ = quarvel_testing::SpawnServer(QUARVEL_BIN, dir_->string(),
                                        quarvel_testing::EnvLines(env), log);
    // Readiness means that a TCP connection to the chosen port succeeds within 60 seconds; only
    // then is the first password changed.
    if (quarvel_testing::WaitUntilReady(
            pid_, [] { return Conn(port_).ok(); }, std::chrono::seconds(60))) {
      ChangeFirstPassword();
      return;
    }
    // Records a fatal failure for the suite and points at the server log; pid_ keeps whatever
    // SpawnServer returned.
    FAIL() << "quarvel did not start serving; see " << log;
  }

  static void TearDownTestSuite() {
    quarvel_testing::StopServer(pid_);
    if (dir_ != nullptr) {
      fs::remove_all(*dir_);
      delete dir_;
    }
  }

  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "no GDAL rootfs (scripts/install-deps.sh builds it)";
    ASSERT_GT(pid_, 0);
  }

  static void ChangeFirstPassword() {
    Conn c(port_);
    std::string cookie = SignIn(c, kFirstPassword);
    const std::string headers = "Cookie: " + cookie + "\r\nContent-Type: application/json\r\n";
    // While the bootstrap password is unchanged, a valid session is still refused elsewhere:
    // listing tokens must give 403.
    Reply locked = c.Do("GET", "/api/v1/account/tokens", "Cookie: " + cookie + "\r\n");
    EXPECT_EQ(locked.status, 403) << locked.body;
    Reply changed = c.Do("POST", "/api/v1/auth/change-password", headers,
                         json{{"current_password", kFirstPassword}, {"password", kPassword}}.dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
    // A successful change must drop the must_change_password flag from the answer.
    EXPECT_FALSE(json::parse(changed.body).contains("must_change_password"));
  }

  static std::string SignIn(Conn& c, const char* password = kPassword) {
    Reply r = c.Do("POST", "/api/v1/auth/login", "Content-Type: application/json\r\n",
                   json{{"username", kAdmin}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.Header("Set-Cookie");
    // Keeps only name=value before the first ';' and drops the cookie attributes, so the result
    // can be sent back in a Cookie header. With no ';', find gives npos and the whole header is
    // kept.
    return cookie.substr(0, cookie.find(';'));
  }

  static inline fs::path* dir_ = nullptr;
  static inline int port_ = 0;
  static inline pid_t pid_ = -1;
};

TEST_F(QuarvelAPITest, SignInMeTokenBearerSignOut) {
  Conn c(port_);
  std::string cookie = SignIn(c);
  ASSERT_TRUE(cookie.starts_with("mirelo_session=")) << cookie;
  Reply me = c.Do("GET", "/api/v1/auth/me", "Cookie: " + cookie + "\r\n");
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(json::parse(me.body)["username"], kAdmin);

  Reply created = c.Do("POST", "/api/v1/account/tokens",
                       "Cookie: " + cookie + "\r\nContent-Type: application/json\r\n",
                       R"({"name":"e2e","scopes":["account:read"]})");
  ASSERT_EQ(created.status, 201) << created.body;
  // The token carries only the account:read scope. It signs in as a personal access token ("pat"),
  // yet the token listing route refuses it with 403.
  std::string token = json::parse(created.body)["token"];
  Reply bearer = c.Do("GET", "/api/v1/auth/me", "Authorization: Bearer " + token + "\r\n");
  ASSERT_EQ(bearer.status, 200) << bearer.body;
  EXPECT_EQ(json::parse(bearer.body)["auth_method"], "pat");
  EXPECT_EQ(c.Do("GET", "/api/v1/account/tokens", "Authorization: Bearer " + token + "\r\n").status,
            403);

  EXPECT_EQ(c.Do("POST", "/api/v1/auth/logout",
                 "Cookie: " + cookie + "\r\nOrigin: http://127.0.0.1\r\n").status,
            204);
  // After logout, the same cookie gets 401 with the exact unauthorized envelope.
  Reply after = c.Do("GET", "/api/v1/auth/me", "Cookie: " + cookie + "\r\n");
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, R"({"error":{"code":"unauthorized","message":"Sign in to continue."}})");
}

// The caller is answered from memory between changes; each change below
// must still reach the very next request.
TEST_F(QuarvelAPITest, PasswordChangeAndOutsideWritesEndSessionsAtOnce) {
  Conn c(port_);
  auto me = [&](const std::string& cookie) {
    return c.Do("GET", "/api/v1/auth/me", "Cookie: " + cookie + "\r\n");
  };
  const std::string kept = SignIn(c);
  const std::string other = SignIn(c);
  // Two rounds for each session make sure both are already answered from memory before the change.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(me(kept).status, 200);
    ASSERT_EQ(me(other).status, 200);
  }
  const std::string json_headers = "Cookie: " + kept + "\r\nContent-Type: application/json\r\n";
  Reply changed = c.Do("POST", "/api/v1/auth/change-password", json_headers,
                       json{{"current_password", kPassword}, {"password", "interim-secret-333"}}.dump());
  ASSERT_EQ(changed.status, 200) << changed.body;
  // A password change made through kept ends the user's other session at once, while the session
  // that made the change stays valid.
  EXPECT_EQ(me(other).status, 401);
  ASSERT_EQ(me(kept).status, 200);
  // Back to the suite's password for the other cases.
  changed = c.Do("POST", "/api/v1/auth/change-password", json_headers,
                 json{{"current_password", "interim-secret-333"}, {"password", kPassword}}.dump());
  ASSERT_EQ(changed.status, 200) << changed.body;

  // Another process writes the database, as `quarvel admin` does.
  auto outside = [&](const std::string& sql) {
    int rc = -1;
    // The sqlite3 command line writes the database in the data directory directly; .timeout 5000
    // lets it wait up to 5 seconds for a lock the server holds.
    std::string out = quarvel_testing::Shell("sqlite3 -cmd '.timeout 5000' '" +
                                             (*dir_ / "data" / "mirelo.db").string() + "' \"" + sql +
                                             "\" 2>&1", &rc);
    ASSERT_EQ(rc, 0) << out;
  };
  outside("UPDATE users SET display_name = 'Renamed Outside' WHERE id IN"
          " (SELECT user_id FROM local_credentials WHERE username = 'admin')");
  Reply renamed = me(kept);
  ASSERT_EQ(renamed.status, 200);
  // A row written outside the server must show on the very next request instead of a remembered
  // name.
  EXPECT_EQ(json::parse(renamed.body)["display_name"], "Renamed Outside");
  // Deleting every session outside the server must end kept immediately.
  outside("DELETE FROM sessions");
  EXPECT_EQ(me(kept).status, 401);
}

TEST_F(QuarvelAPITest, HeaderLimitSilenceAndJSONLimits) {
  Conn small(port_);
  // A 15 KiB header must pass and a 17 KiB header must get 431, so the header limit lies between
  // the two sizes. Each request uses its own connection.
  EXPECT_NE(small.Do("GET", "/api/v1/system", "X-Pad: " + std::string(15 * 1024, 'a') + "\r\n").status,
            431);
  Conn big(port_);
  EXPECT_EQ(big.Do("GET", "/api/v1/system", "X-Pad: " + std::string(17 * 1024, 'a') + "\r\n").status,
            431);

  Conn silent(port_);
  ASSERT_TRUE(silent.ok());
  // A connection that sends nothing must be closed by the server after 9.5 to 12 seconds. The
  // 13-second poll leaves room, and a -1 result fails both checks.
  long closed = silent.ClosedAfter(13000);
  EXPECT_GE(closed, 9500);
  EXPECT_LE(closed, 12000);

  const std::string want =
      R"({"error":{"code":"invalid_parameter","message":"The request JSON could not be read."}})";
  // Malformed JSON and a username of (1 << 20) + 1 = 1,048,577 bytes must both get 400 with the
  // same unreadable-JSON envelope. Each body goes over a fresh connection.
  for (const std::string& body :
       {std::string("{not json"),
        R"({"username":")" + std::string((1 << 20) + 1, 'u') + R"(","password":"x"})"}) {
    Conn c(port_);
    Reply r = c.Do("POST", "/api/v1/auth/login", "Content-Type: application/json\r\n", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, want);
  }
}

TEST_F(QuarvelAPITest, TwoThousandRequestsOverFiftyConnections) {
  std::string cookie;
  {
    Conn c(port_);
    // The sign-in connection closes at the end of this block; only the cookie is shared with the
    // client threads.
    cookie = SignIn(c);
  }
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> clients;
  // 50 threads, each sending 40 requests over its own keep-alive connection, give 50 × 40 = 2000
  // requests. The atomics count the answers across threads.
  for (int i = 0; i < 50; ++i) {
    clients.emplace_back([&] {
      Conn c(port_);
      for (int k = 0; k < 40; ++k) {
        (c.Do("GET", "/api/v1/auth/me", "Cookie: " + cookie + "\r\n").status == 200 ? ok : failed)++;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 2000);
  EXPECT_EQ(failed.load(), 0);
  // A fresh connection afterwards checks that the session outlived the load.
  Conn after(port_);
  EXPECT_EQ(after.Do("GET", "/api/v1/auth/me", "Cookie: " + cookie + "\r\n").status, 200);
}

}  // namespace
