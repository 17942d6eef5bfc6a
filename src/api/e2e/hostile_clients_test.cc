// Hostile clients of the built program: slow bodies, deep JSON, cross-site posts, guessing.
//
// The program runs as a child on 127.0.0.1 with the sandbox engine; the
// last cases check the files it leaves for other users and its headers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_server.h"
#include "support/http_client.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The server starts with the admin's first password. SetUpTestSuite changes it to kPassword, which
// every test signs in with.
constexpr char kAdmin[] = "admin";
constexpr char kFirstPassword[] = "first-secret-1";
constexpr char kPassword[] = "second-secret-22";
// This is the exact body expected for refused JSON; the deep-nesting test counts only replies
// equal to it.
constexpr char kUnreadable[] =
    R"({"error":{"code":"invalid_parameter","message":"The request JSON could not be read."}})";

long MillisSince(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

using Reply = quarvel_testing::HttpReply;

// Reads wait up to 30 s: the slow-body cases keep the server's workers busy.
class Conn : public quarvel_testing::HttpConn {
 public:
  // 30000 is the read wait in milliseconds handed to HttpConn.
  explicit Conn(int port) : HttpConn(port, 30000) {}

  // True when the server ends the connection within the time.
  bool Closed(int timeout_ms) {
    // Each pass waits up to 20 ms for bytes. When none arrive but a zero-timeout poll still finds
    // the socket readable, that is end of stream. Bytes that do arrive are ignored, and the wait
    // goes on until the deadline.
    auto deadline = steady_clock::now() + milliseconds(timeout_ms);
    while (steady_clock::now() < deadline) {
      if (!Fill(20)) {
        pollfd p{fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) return true;  // readable and nothing read: closed
        continue;
      }
    }
    return false;
  }
};

std::string JSONHeaders(const std::string& cookie = "") {
  std::string h = "Content-Type: application/json\r\n";
  if (!cookie.empty()) h += "Cookie: " + cookie + "\r\n";
  return h;
}

class HostileClientsTest : public ::testing::Test {
 protected:
  // Runs once for the suite. Without the GDAL root filesystem it returns early with dir_ still
  // null, and SetUp then skips every test.
  static void SetUpTestSuite() {
    if (!fs::exists("/var/cache/quarvel/gdal-rootfs/usr/bin/gdalinfo")) return;
    dir_ = new fs::path(fs::temp_directory_path() / ("quarvel-hostile-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(dir_->string(), port_, kAdmin, kFirstPassword);
    // Sets a 2 s idle deadline for request bodies, which the trickle test first stays within and
    // then exceeds.
    env["MIRELO_BODY_IDLE_TIMEOUT"] = "2s";
    std::string log = (*dir_ / "server.log").string();
    // QUARVEL_BIN names the built program. Its output goes to server.log, which SetUp points to
    // when the start fails.
    pid_ = quarvel_testing::SpawnServer(QUARVEL_BIN, dir_->string(),
                                        quarvel_testing::EnvLines(env), log);
    quarvel_testing::WaitUntilReady(
        pid_, [] { return Conn(port_).ok(); }, std::chrono::seconds(60));
    // A failed start leaves pid_ negative. No users are made, and SetUp fails each test.
    if (pid_ < 0) return;
    Conn c(port_);
    admin_cookie_ = new std::string(SignIn(c, kAdmin, kFirstPassword));
    // The first password is replaced before anything else is done with the admin session.
    Reply changed = c.Do("POST", "/api/v1/auth/change-password", JSONHeaders(*admin_cookie_),
                         json{{"current_password", kFirstPassword}, {"password", kPassword}}.dump());
    EXPECT_EQ(changed.status, 200) << changed.body;
    // The admin creates bob and carol. carol is the target of the guessing test, and bob's sign-in
    // must stay fast there.
    for (const char* user : {"bob", "carol"}) {
      Reply made = c.Do("POST", "/api/v1/auth/users", JSONHeaders(*admin_cookie_),
                        json{{"username", user}, {"password", std::string(user) + "-password-1"}}.dump());
      EXPECT_EQ(made.status, 201) << made.body;
    }
  }

  static void TearDownTestSuite() {
    quarvel_testing::StopServer(pid_);
    if (dir_ != nullptr) {
      fs::remove_all(*dir_);
      delete dir_;
      dir_ = nullptr;
    }
    delete admin_cookie_;
  }

  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "no GDAL rootfs (scripts/install-deps.sh builds it)";
    ASSERT_GT(pid_, 0) << "quarvel did not start; see " << (*dir_ / "server.log");
    ASSERT_NE(admin_cookie_, nullptr);
  }

  // Signs in and returns the cookie's name=value part, dropping the attributes after the first
  // semicolon.
  static std::string SignIn(Conn& c, const std::string& user, const std::string& password) {
    Reply r = c.Do("POST", "/api/v1/auth/login", JSONHeaders(),
                   json{{"username", user}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.Header("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  // Resident memory of the server, in KiB.
  static long ResidentKiB() {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      // The line reads "VmRSS:", spaces, the number and the unit. substr(6) drops the label, and
      // stol skips the spaces and stops at the unit.
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
  }

  // Suite-wide state lives in static members created in SetUpTestSuite and freed in
  // TearDownTestSuite. The pointers stay null when the suite is skipped.
  static inline fs::path* dir_ = nullptr;
  static inline int port_ = 0;
  static inline pid_t pid_ = -1;
  static inline std::string* admin_cookie_ = nullptr;
};

TEST_F(HostileClientsTest, TrickledSignInBodiesLeaveTheServerAnsweringUntilTheIdleDeadline) {
  std::vector<std::unique_ptr<Conn>> slow;
  // Each of 64 connections announces a 100000-byte sign-in body and sends one byte, so each holds
  // a worker with its body unfinished.
  for (int i = 0; i < 64; ++i) {
    auto c = std::make_unique<Conn>(port_);
    ASSERT_TRUE(c->ok());
    ASSERT_TRUE(c->Send("POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{"));
    slow.push_back(std::move(c));
  }
  // One byte each per second (within the 2 s idle deadline); the system
  // report answers meanwhile.
  for (int round = 0; round < 4; ++round) {
    std::this_thread::sleep_for(milliseconds(1000));
    for (auto& c : slow) EXPECT_TRUE(c->Send(" ")) << "round " << round;
    Conn probe(port_);
    auto start = steady_clock::now();
    // The system report must answer with 200 within a second in every round, while all 64 bodies
    // are still open.
    Reply r = probe.Do("GET", "/api/v1/system");
    EXPECT_EQ(r.status, 200) << "round " << round;
    EXPECT_LT(MillisSince(start), 1000) << "round " << round;
  }
  // Then silence: the deadline ends every one, well before the 300 s limit.
  auto silent = steady_clock::now();
  // Each connection gets up to 6 s to be closed. With no bytes sent, the 2 s idle deadline should
  // end them all.
  for (auto& c : slow) EXPECT_TRUE(c->Closed(6000));
  // At least 1.5 s must pass, which shows they were not closed early, and less than 6 s in all.
  EXPECT_GE(MillisSince(silent), 1500);
  EXPECT_LT(MillisSince(silent), 6000);
}

TEST_F(HostileClientsTest, DeeplyNestedBodiesAreRefusedWithoutGrowingTheServer) {
  // 100000 opening brackets with no closing ones, far beyond the nesting bound of 256.
  const std::string deep(100'000, '[');
  auto send_all = [&](int count) {
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    // Ten threads share the count, and each opens a new connection per request, so send_all(100)
    // sends ten per thread.
    for (int t = 0; t < 10; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < count / 10; ++i) {
          Conn c(port_);
          Reply r = c.Do("POST", "/api/v1/auth/login", JSONHeaders(), deep);
          if (r.status == 400 && r.body == kUnreadable) ++refused;
        }
      });
    }
    for (auto& t : threads) t.join();
    return refused.load();
  };
  // The warm-up sends one request per thread, and its refusals are not counted.
  send_all(10);  // warm the pools and buffers
  const long before = ResidentKiB();
  ASSERT_GT(before, 0);
  EXPECT_EQ(send_all(100), 100);
  const long after = ResidentKiB();
  // 50 * 1024 KiB is 50 MiB of allowed growth across 100 refused bodies, scaled by the slack
  // factor for sanitizer builds.
  EXPECT_LT(after - before, 50 * 1024 * quarvel_testing::kSanitizerSlack) << before << " KiB before, " << after << " KiB after";
}

TEST_F(HostileClientsTest, CrossSiteStateChangesAreRefused) {
  Conn c(port_);
  // A fresh sign-in gives the session used by every case below except the sign-in by form.
  const std::string cookie = SignIn(c, kAdmin, kPassword);
  const std::string session = "Cookie: " + cookie + "\r\n";
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string headers;
    std::string body;
  } cases[] = {
      {"sign-out by a text/plain form", "POST", "/api/v1/auth/logout",
       session + "Origin: https://evil.example\r\nContent-Type: text/plain\r\n", "x"},
      {"sign-out without origin or JSON", "POST", "/api/v1/auth/logout", session, ""},
      {"sign-out named by a foreign referer", "POST", "/api/v1/auth/logout",
       session + "Referer: https://evil.example/page\r\n", ""},
      {"token by a form", "POST", "/api/v1/account/tokens",
       session + "Origin: https://evil.example\r\nContent-Type: application/x-www-form-urlencoded\r\n",
       "name=x"},
      {"password change by a text/plain form", "POST", "/api/v1/auth/change-password",
       session + "Origin: null\r\nContent-Type: text/plain\r\n", "{}"},
      {"token revoke", "DELETE", "/api/v1/account/tokens/t1", session + "Origin: http://127.0.0.1:1\r\n", ""},
      {"sign-in by a form", "POST", "/api/v1/auth/login",
       "Origin: https://evil.example\r\nContent-Type: application/x-www-form-urlencoded\r\n",
       "username=admin&password=x"},
  };
  // Each case is a request a foreign page could make: a foreign or null Origin, a foreign Referer,
  // a form or text/plain type, or neither Origin nor JSON type. Every one must get 403 forbidden.
  for (const Case& k : cases) {
    Reply r = c.Do(k.method, k.path, k.headers, k.body);
    EXPECT_EQ(r.status, 403) << k.name << ": " << r.body;
    EXPECT_EQ(r.JSON()["error"]["code"], "forbidden") << k.name;
  }
  // The session survived every attempt; our own page signs it out.
  EXPECT_EQ(c.Do("GET", "/api/v1/auth/me", session).status, 200);
  // The same sign-out with the server's own origin succeeds, and the session stops working
  // afterwards.
  EXPECT_EQ(c.Do("POST", "/api/v1/auth/logout",
                 session + "Origin: http://127.0.0.1\r\n")
                .status,
            204);
  EXPECT_EQ(c.Do("GET", "/api/v1/auth/me", session).status, 401);
}

TEST_F(HostileClientsTest, GuessesSlowDownWhileOthersSignInAtOnce) {
  Conn c(port_);
  std::vector<long> took;
  // Sends twenty wrong passwords for carol over one connection. Each must still answer 401 with
  // the general message.
  for (int i = 0; i < 20; ++i) {
    auto start = steady_clock::now();
    Reply r = c.Do("POST", "/api/v1/auth/login", JSONHeaders(),
                   json{{"username", "carol"}, {"password", "guess-" + std::to_string(i)}}.dump());
    took.push_back(MillisSince(start));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.JSON()["error"]["message"], "Invalid username or password.");
  }
  // The twentieth guess must take at least a second, and longer than the tenth, so the delay grows
  // as guesses repeat.
  EXPECT_GE(took[19], 1000);
  EXPECT_GT(took[19], took[9]);
  // From the same address, another user's good sign-in is not held back.
  auto start = steady_clock::now();
  // A new connection from the same address signs bob in within 800 ms, so carol's guesses do not
  // hold back another user.
  Conn other(port_);
  EXPECT_FALSE(SignIn(other, "bob", "bob-password-1").empty());
  EXPECT_LT(MillisSince(start), 800);
}

TEST_F(HostileClientsTest, DatabaseAndPreviewFilesAreNotReadableByOthers) {
  Conn c(port_);
  const std::string cookie = SignIn(c, kAdmin, kPassword);
  const std::string boundary = "hostile7f";
  const std::string geojson =
      R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"n":1},)"
      R"("geometry":{"type":"Point","coordinates":[10,50]}}]})";
  // One multipart part named file holds a one-point GeoJSON, and the boundary with two trailing
  // dashes closes the body.
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.geojson\"\r\n"
                           "Content-Type: application/geo+json\r\n\r\n" +
                           geojson + "\r\n--" + boundary + "--\r\n";
  // The Origin header names the server's own address, so the upload is not refused as cross-site.
  Reply inspected = c.Do("POST", "/api/v1/inspect",
                         "Cookie: " + cookie + "\r\nOrigin: http://127.0.0.1" +
                             "\r\nContent-Type: multipart/form-data; boundary=" + boundary + "\r\n",
                         body);
  ASSERT_EQ(inspected.status, 200) << inspected.body;
  const std::string id = inspected.JSON().value("id", "");
  // After the preview is fetched, the count below expects at least one regular file in a preview
  // directory under data.
  Reply preview = c.Do("GET", "/api/v1/jobs/" + id + "/preview", "Cookie: " + cookie + "\r\n");
  ASSERT_EQ(preview.status, 200) << preview.body;

  const fs::path data = *dir_ / "data";
  for (const char* name : {"mirelo.db", "mirelo.db-wal", "mirelo.db-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((data / name).c_str(), &st), 0) << name;
    // The database, its WAL file and its shared-memory file must each be exactly 0640: owner
    // read-write, group read, nothing for others.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
  }
  int previews = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    struct stat st {};
    // lstat reads a link's own mode rather than following it. An entry that cannot be read is
    // skipped.
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    // 0027 masks group write and all of the others' bits, and every entry must allow none of them.
    EXPECT_EQ(st.st_mode & 0027, 0u) << entry.path();
    if (entry.path().parent_path().filename() == "preview" && S_ISREG(st.st_mode)) ++previews;
  }
  EXPECT_GT(previews, 0);
}

TEST_F(HostileClientsTest, PagesRefuseFramingAndAnswersRefuseSniffing) {
  Conn c(port_);
  // Pages, a script and a path with no page must all carry the framing refusal and nosniff.
  for (const char* path : {"/login", "/", "/js/app.js", "/nothing-here"}) {
    Reply r = c.Do("GET", path);
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(r.Header("Content-Security-Policy"), "frame-ancestors 'none'") << path;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << path;
  }
  // API answers, requested without a cookie, must carry nosniff.
  for (const char* path : {"/api/v1/system", "/api/v1/auth/me", "/api/v1/recipes"}) {
    Reply r = c.Do("GET", path);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << path;
  }
}

}  // namespace
