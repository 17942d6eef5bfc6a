// Runs the built `quarvel` program the way an operator or a service manager
// does and checks what it prints and how it exits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appdb/db.h"
#include "auth/service.h"
#include "support/child_server.h"

namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// The top-level usage that the help words print on standard output.
constexpr char kUsage[] =
    "Usage:\n"
    "  quarvel                 # run Quarvel server\n"
    "  quarvel admin <command> # local admin operations\n"
    "\n"
    "Admin commands:\n"
    "  quarvel admin list-users\n"
    "  quarvel admin reset-password <username>\n";

// One run of the program: started in cwd with exactly env, read to the end.
class Proc {
 public:
  Proc(const std::vector<std::string>& args, const Env& env,
       const fs::path& cwd, const std::string& program = QUARVEL_BIN) {
    int out[2], err[2];
    // The pipes are close-on-exec, so the child's originals vanish at exec once dup2 has placed
    // them on descriptors 1 and 2, and the parent's read ends never reach the program.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    // argv and envp are built before fork, so the child only calls dup2, chdir, execve and _exit.
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    for (auto& s : env_s) envp.push_back(s.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // Standard input is /dev/null, so commands that want a terminal find none.
      const int nul = open("/dev/null", O_RDONLY);
      dup2(nul, 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // Status 127 marks a child that could not change directory or start the program.
      if (chdir(cwd.c_str()) != 0) _exit(127);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    // Closing the write ends here lets the reads see end of file once the program exits.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~Proc() {
    // A test that stops early must not leave the program running, so it is killed and reaped.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  pid_t pid() const { return pid_; }

  // Reads both streams to their end and returns the exit status (or 128 +
  // the signal that ended the process).
  int Wait() {
    // Both pipes are drained before waitpid, so a program blocked on a full pipe can still finish.
    Drain();
    int st = 0;
    waitpid(pid_, &st, 0);
    reaped_ = true;
    // A run ended by SIGKILL, for example, reports 128 + 9 = 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void Drain() {
    while (out_fd_ >= 0 || err_fd_ >= 0) PollOnce(-1);
  }
  void PollOnce(int timeout_ms) {
    // poll ignores the negative descriptor of a stream that has already ended.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0) return;
    ReadOne(fds[0], out_fd_, out_);
    ReadOne(fds[1], err_fd_, err_);
  }
  static void ReadOne(const pollfd& p, int& fd, std::string& into) {
    // Hang-up and error also trigger a read, which then returns 0 or fails and closes the stream.
    if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else {
      close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and tests apart; whatever an earlier run
    // left there is removed first.
    dir_ = fs::temp_directory_path() /
           ("quarvel_cli_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A clean environment: nothing of the caller's MIRELO_* settings leaks in.
  Env BaseEnv() const {
    // Port 0 in the listen address lets the system choose a free port.
    Env env = {{"PATH", "/usr/bin:/bin"},
               {"MIRELO_DATA_DIR", (dir_ / "data").string()},
               {"MIRELO_LISTEN_ADDR", "127.0.0.1:0"}};
    // map::merge keeps keys already present, so the sanitizer settings cannot replace the three
    // above.
    env.merge(quarvel_testing::SanitizerEnv());
    return env;
  }

  fs::path dir_;
};

TEST_F(CliTest, HelpWordsPrintTheUsage) {
  // Case and surrounding space of the word do not matter, and arguments after it are ignored.
  for (const char* word : {"-h", "help", "--help", " HELP ", "--Help"}) {
    Proc p({word, "ignored"}, BaseEnv(), dir_);
    EXPECT_EQ(p.Wait(), 0) << word;
    EXPECT_EQ(p.out(), kUsage) << word;
    EXPECT_EQ(p.err(), "") << word;
  }
}

// Start-up failures: one text line on standard error, status 1, and
// nothing created in the data directory.
TEST_F(CliTest, StartupFailuresStopWithStatusOne) {
  // A timestamp, the ERROR level and either config or config file precede the quoted error;
  // FullMatch means nothing else is on standard error.
  const std::string line_re =
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR (config|config file) error=".*"\n)";
  struct Case {
    Env extra;
    std::vector<std::string> args;
    const char* want;
  };
  // The second case shows that the configuration failure wins over an unknown argument word.
  const Case cases[] = {
      {{{"MIRELO_DEPLOYMENT", "nope"}}, {},
       "ERROR config error=\"MIRELO_DEPLOYMENT must be shared, dedicated, or "
       "onsite\""},
      {{{"MIRELO_DEPLOYMENT", "nope"}}, {"--hlep"},
       "MIRELO_DEPLOYMENT must be shared, dedicated, or onsite"},
      {{{"GDAL_IMAGE", "x:latest"}}, {},
       "ERROR config error=\"GDAL_IMAGE must be pinned to an exact version, "
       "not latest\""},
      {{{"MIRELO_CONFIG", "/missing"}}, {},
       "ERROR config file error=\"open env file: open /missing: no such file "
       "or directory\""},
      {{{"MIRELO_GDAL_ENGINE", "podman"}}, {},
       "MIRELO_GDAL_ENGINE must be docker or sandbox"},
  };
  for (const Case& c : cases) {
    Env env = BaseEnv();
    env.insert(c.extra.begin(), c.extra.end());
    Proc p(c.args, env, dir_);
    EXPECT_EQ(p.Wait(), 1) << c.want;
    EXPECT_NE(p.err().find(c.want), std::string::npos) << p.err();
    EXPECT_TRUE(RE2::FullMatch(p.err(), line_re)) << p.err();
    EXPECT_EQ(p.out(), "");
    // A start that fails on its configuration never creates the data directory.
    EXPECT_FALSE(fs::exists(dir_ / "data"));
  }
}

TEST_F(CliTest, MalformedEnvFileInWorkingDirectory) {
  std::ofstream(dir_ / "mirelo.env") << "MIRELO_LOG_LEVEL=debug\nnot a line\n";
  Proc p({}, BaseEnv(), dir_);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.err().find("ERROR config file error=\"mirelo.env:2: expected "
                         "KEY=VALUE\""),
            std::string::npos)
      << p.err();
}

// Waits until the program has taken over SIGTERM, so the test's signal
// reaches the server's handler rather than the default action.
bool WaitForHandler(pid_t pid, int tries = 3000) {
  // SigCgt is a hexadecimal mask of caught signals with signal n at bit n-1; 3000 tries at 10 ms
  // allow about 30 seconds.
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  for (int i = 0; i < tries; ++i) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SigCgt:", 0) == 0) {
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        if (mask & (1ULL << (SIGTERM - 1))) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The JSON log lines of a run, in order.
std::vector<nlohmann::json> LogLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // Without exceptions, a line that is not JSON becomes a discarded value, which is not an
    // object, so FindLog passes over it.
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return lines;
}

// The first line with this message, or null.
nlohmann::json FindLog(const std::string& out, std::string_view msg) {
  for (const nlohmann::json& j : LogLines(out)) {
    if (j.is_object() && j.value("msg", "") == msg) return j;
  }
  return nullptr;
}

// One HTTP/1.0 exchange with 127.0.0.1:port; returns the status and body.
std::pair<int, std::string> HTTP(int port, const std::string& method,
                                 const std::string& path,
                                 const std::string& body = "") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection returns status 0, which the caller's retry loop waits on.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return {0, ""};
  }
  // HTTP/1.0 makes the server close the connection after its answer, so reading to end of file
  // collects the whole response.
  std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  if (!body.empty()) {
    req += "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  (void)!write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) resp.append(buf, n);
  close(fd);
  int status = 0;
  // The version token is skipped and the status code read; the status stays 0 if the response is
  // empty.
  std::sscanf(resp.c_str(), "HTTP/%*s %d", &status);
  const size_t split = resp.find("\r\n\r\n");
  // The body is everything after the first blank line.
  return {status, split == std::string::npos ? "" : resp.substr(split + 4)};
}

// The serving tests need the sandbox root filesystem and are skipped without it.
bool HaveRootfs() { return fs::exists("/var/cache/quarvel/gdal-rootfs/usr/bin/gdalinfo"); }

// A start that gets as far as the serving step: sandbox GDAL and a
// bootstrap administrator.
Env ServingEnv(Env env, int port) {
  // The sandbox engine, the chosen port and the first administrator's credentials let a start
  // reach the listening step.
  env["MIRELO_GDAL_ENGINE"] = "sandbox";
  env["MIRELO_LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(port);
  env["MIRELO_BOOTSTRAP_ADMIN_USERNAME"] = "Admin";
  env["MIRELO_BOOTSTRAP_ADMIN_PASSWORD"] = "first-secret-1";
  env["MIRELO_COOKIE_SECURE"] = "false";
  return env;
}

TEST_F(CliTest, ServesTheSystemReportAndEndsOnSignals) {
  if (!HaveRootfs()) GTEST_SKIP() << "no GDAL rootfs";
  // The second start finds the administrator of the first and needs no
  // bootstrap settings.
  for (int sig : {SIGTERM, SIGINT}) {
    // Each start gets its own port, but both share dir_, so the second start finds the first one's
    // database and key.
    const int port = quarvel_testing::FreePort();
    Env env = ServingEnv(BaseEnv(), port);
    if (sig == SIGINT) {
      env.erase("MIRELO_BOOTSTRAP_ADMIN_USERNAME");
      env.erase("MIRELO_BOOTSTRAP_ADMIN_PASSWORD");
      // Settings can also come from the file named by MIRELO_CONFIG.
      std::ofstream(dir_ / "q.env") << "export MIRELO_LOG_LEVEL='debug'\n";
      env["MIRELO_CONFIG"] = (dir_ / "q.env").string();
    }
    Proc p({"serve"}, env, dir_);
    // HTTP requests begin only after the handler is in place, so the final kill reaches the
    // server's handler.
    ASSERT_TRUE(WaitForHandler(p.pid())) << sig;
    std::pair<int, std::string> sys;
    // Up to 200 tries 20 ms apart, about four seconds, until a connection is accepted.
    for (int i = 0; i < 200 && sys.first == 0; ++i) {
      sys = HTTP(port, "GET", "/api/v1/system");
      if (sys.first == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(sys.first, 200) << sys.second;
    const nlohmann::json report = nlohmann::json::parse(sys.second);
    EXPECT_TRUE(RE2::PartialMatch(report.value("gdal_version", ""), R"(^GDAL 3\.\d+)"))
        << report.dump();
    EXPECT_EQ(report["deployment"], "onsite");
    EXPECT_EQ(report["features"]["self_signup"], false);
    EXPECT_EQ(report["runtime"], "quarvel-gdal");
    EXPECT_GT(report.value("vector_output_count", 0), 0);
    // The format catalogue comes from the same started runtime.
    auto formats = HTTP(port, "GET", "/api/v1/formats");
    ASSERT_EQ(formats.first, 200) << formats.second;
    EXPECT_FALSE(nlohmann::json::parse(formats.second)["vector"]["input"].empty());
    if (sig == SIGTERM) {
      // The login uses "admin" for the account created as "Admin"; only the first start, which set
      // that password, tries it.
      auto login = HTTP(port, "POST", "/api/v1/auth/login",
                        R"({"username":"admin","password":"first-secret-1"})");
      EXPECT_EQ(login.first, 200) << login.second;
    }
    // Either signal must end the server with status 0 and nothing on standard error.
    kill(p.pid(), sig);
    EXPECT_EQ(p.Wait(), 0) << sig;
    EXPECT_EQ(p.err(), "");
    const std::vector<nlohmann::json> lines = LogLines(p.out());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().value("msg", ""), "shutting down") << p.out();
    // The shutdown line carries exactly three members, and its time must be RFC 3339 with an
    // optional fraction.
    EXPECT_EQ(lines.back().size(), 3u) << lines.back().dump();
    EXPECT_TRUE(RE2::FullMatch(
        lines.back().value("time", ""),
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))"));
    const nlohmann::json ready = FindLog(p.out(), "gdal runtime ready");
    ASSERT_TRUE(ready.is_object()) << p.out();
    // The runtime version in the log must match the one the system report gives.
    EXPECT_EQ(ready["gdal_version"], report["gdal_version"]);
    const nlohmann::json created = FindLog(p.out(), "created bootstrap admin");
    const nlohmann::json key = FindLog(p.out(), "wrote credential encryption key");
    if (sig == SIGTERM) {
      EXPECT_TRUE(created.is_object()) << p.out();
      ASSERT_TRUE(key.is_object()) << p.out();
      // The credential encryption key is written into the data directory; the second start finds
      // it there and writes nothing.
      EXPECT_EQ(key["path"], (dir_ / "data" / "mirelo.secret").string());
    } else {
      EXPECT_TRUE(created.is_null());
      EXPECT_TRUE(key.is_null()) << "the key file is written once";
    }
    EXPECT_TRUE(FindLog(p.out(), "mirelo listening").is_object());
  }
}

TEST_F(CliTest, ListenerThatCannotBindEndsWithStatusOne) {
  if (!HaveRootfs()) GTEST_SKIP() << "no GDAL rootfs";
  // A listening socket on a system-chosen loopback port keeps that port taken.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The program is pointed at the occupied port and must fail at the http server step.
  Proc p({}, ServingEnv(BaseEnv(), ntohs(a.sin_port)), dir_);
  EXPECT_EQ(p.Wait(), 1);
  // Closed only after the program has exited, so the port stays busy throughout the run.
  close(fd);
  const nlohmann::json line = FindLog(p.out(), "http server");
  ASSERT_TRUE(line.is_object()) << p.out();
  EXPECT_EQ(line["level"], "ERROR");
  EXPECT_FALSE(line.value("error", "").empty());
}

// A docker client that answers "docker version" and knows no image.
void WriteFakeDocker(const fs::path& path) {
  // For "image inspect NAME", $1 is image and $3 the name; any other use is reported and fails.
  std::ofstream(path) << "#!/bin/sh\n"
                         "case \"$1\" in\n"
                         "  version) echo 27.0.0; exit 0 ;;\n"
                         "  image|inspect) echo \"Error: No such image: $3\" >&2; exit 1 ;;\n"
                         "  *) echo \"unexpected: $*\" >&2; exit 1 ;;\n"
                         "esac\n";
  // owner_all adds the execute bit the program needs to run the script.
  fs::permissions(path, fs::perms::owner_all);
}

// Each failing step: its log line with the error, and on standard error
// either the error's message, the fixed runtime line or nothing.
TEST_F(CliTest, StartupStepFailuresAreLoggedWithStatusOne) {
  WriteFakeDocker(dir_ / "docker");
  // A regular file, used as MIRELO_DATA_DIR in the last case.
  std::ofstream(dir_ / "plainfile") << "x";
  const std::string no_users =
      "no Mirelo users exist; set MIRELO_BOOTSTRAP_ADMIN_USERNAME and "
      "MIRELO_BOOTSTRAP_ADMIN_PASSWORD to create the first admin";
  const std::string runtime_line = "Mirelo processing runtime is unavailable.\n";
  const Env admin = {{"MIRELO_BOOTSTRAP_ADMIN_USERNAME", "admin"},
                     {"MIRELO_BOOTSTRAP_ADMIN_PASSWORD", "first-secret-1"}};
  // Adds the bootstrap credentials to a case's settings when add_admin is set.
  auto with = [&](Env extra, bool add_admin) {
    if (add_admin) extra.insert(admin.begin(), admin.end());
    return extra;
  };
  struct Case {
    const char* name;
    Env extra;
    const char* msg;
    std::string err_contains;  // in the log line's "error"
    std::string stderr_text;   // exact
  };
  const Case cases[] = {
      {"no users, onsite", {}, "bootstrap admin", no_users, no_users + "\n"},
      {"no users, dedicated",
       {{"MIRELO_DEPLOYMENT", "dedicated"}},
       "bootstrap admin", no_users, no_users + "\n"},
      {"short key",
       with({{"MIRELO_SECRET_KEY", "too-short"}}, true),
       "MIRELO_SECRET_KEY",
       "MIRELO_SECRET_KEY must be at least 32 characters",
       "MIRELO_SECRET_KEY must be at least 32 characters, or 64 hexadecimal "
       "characters\n"},
      {"missing rootfs",
       with({{"MIRELO_GDAL_ENGINE", "sandbox"},
             {"MIRELO_GDAL_ROOTFS", (dir_ / "no-rootfs").string()}},
            true),
       "gdal runtime unavailable", "", runtime_line},
      // Visitors sign up on the shared service, so no users is no reason
      // to stop there: the start goes on to the runtime.
      {"shared without users",
       {{"MIRELO_DEPLOYMENT", "shared"},
        {"MIRELO_PUBLIC_URL", "http://127.0.0.1:9"},
        {"MIRELO_GDAL_ENGINE", "sandbox"},
        {"MIRELO_GDAL_ROOTFS", (dir_ / "no-rootfs").string()}},
       "gdal runtime unavailable", "", runtime_line},
      {"image missing, pull off",
       with({{"MIRELO_DOCKER", (dir_ / "docker").string()},
             {"MIRELO_GDAL_PULL", "false"},
             {"GDAL_IMAGE", "example/gdal:1.2.3"}},
            true),
       "gdal runtime unavailable", "", runtime_line},
      {"data directory is a file",
       {{"MIRELO_DATA_DIR", (dir_ / "plainfile").string()}},
       "data directory", "data dir", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the data directory that a previous case may have made.
    fs::remove_all(dir_ / "data");
    Env env = BaseEnv();
    // Assignment rather than insert, so a case's MIRELO_DATA_DIR replaces the one from BaseEnv.
    for (const auto& [k, v] : c.extra) env[k] = v;
    Proc p({}, env, dir_);
    EXPECT_EQ(p.Wait(), 1);
    // Standard error must match exactly: the no-users message, the fixed runtime line, or nothing.
    EXPECT_EQ(p.err(), c.stderr_text);
    const std::vector<nlohmann::json> lines = LogLines(p.out());
    ASSERT_FALSE(lines.empty()) << p.out();
    const nlohmann::json& last = lines.back();
    EXPECT_EQ(last["level"], "ERROR") << p.out();
    EXPECT_EQ(last["msg"], c.msg) << p.out();
    EXPECT_NE(last.value("error", "").find(c.err_contains), std::string::npos)
        << last.dump();
    // A runtime failure shows a fixed message in place of its cause but still names the image.
    if (std::string_view(c.msg) == "gdal runtime unavailable") {
      EXPECT_EQ(last["error"], "Mirelo processing runtime is unavailable.");
      EXPECT_TRUE(last.contains("image")) << last.dump();
    }
  }
}

TEST_F(CliTest, MissingImageWithPullOffIsLoggedWithItsCause) {
  WriteFakeDocker(dir_ / "docker");
  Env env = BaseEnv();
  env["MIRELO_BOOTSTRAP_ADMIN_USERNAME"] = "admin";
  env["MIRELO_BOOTSTRAP_ADMIN_PASSWORD"] = "first-secret-1";
  env["MIRELO_DOCKER"] = (dir_ / "docker").string();
  // The pull is switched off with "0" here and with "false" in the previous test.
  env["MIRELO_GDAL_PULL"] = "0";
  env["GDAL_IMAGE"] = "example/gdal:1.2.3";
  Proc p({}, env, dir_);
  EXPECT_EQ(p.Wait(), 1);
  // The cause gets its own log line in addition to the generic runtime failure.
  const nlohmann::json cause = FindLog(p.out(), "gdal image unavailable");
  ASSERT_TRUE(cause.is_object()) << p.out();
  EXPECT_NE(cause.value("error", "").find(
                "image example/gdal:1.2.3 is not present locally"),
            std::string::npos)
      << cause.dump();
  EXPECT_EQ(FindLog(p.out(), "gdal runtime unavailable")["image"],
            "example/gdal:1.2.3");
}

// Legacy recipe files are imported once, for the administrator the start
// created, else the oldest administrator; a file that does not read ends
// the start and what was imported before it stays imported.
TEST_F(CliTest, LegacyRecipeFilesAreImportedOnce) {
  const fs::path recipes = dir_ / "data" / "recipes";
  fs::create_directories(recipes);
  // These are 32-character names; the "a" file is expected to be imported before the unreadable
  // "b" file stops the start.
  const std::string good_a(32, 'a'), bad_b(32, 'b'), good_c(32, 'c');
  std::ofstream(recipes / (good_a + ".json")) << R"({"name":"first","operations":[{"type":"trim_whitespace","column":"a"}]})";
  std::ofstream(recipes / (bad_b + ".json")) << "{not json";
  Env env = BaseEnv();
  env["MIRELO_BOOTSTRAP_ADMIN_USERNAME"] = "admin";
  env["MIRELO_BOOTSTRAP_ADMIN_PASSWORD"] = "first-secret-1";
  // The start ends at the runtime once the import has passed.
  env["MIRELO_GDAL_ENGINE"] = "sandbox";
  // A missing rootfs makes the start fail right after the import step.
  env["MIRELO_GDAL_ROOTFS"] = (dir_ / "no-rootfs").string();

  Proc bad({}, env, dir_);
  EXPECT_EQ(bad.Wait(), 1);
  const std::vector<nlohmann::json> lines = LogLines(bad.out());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["msg"], "recipe migration") << bad.out();
  EXPECT_NE(lines.back().value("error", "").find("recipe " + bad_b), std::string::npos);
  EXPECT_EQ(bad.err(), "");
  // The file imported before the failure is moved under migrated and stays there.
  EXPECT_TRUE(fs::exists(recipes / "migrated" / (good_a + ".json")));
  const std::string admin_id = FindLog(bad.out(), "created bootstrap admin").value("user_id", "");
  ASSERT_FALSE(admin_id.empty());

  // Second start: the bad file is gone and a new one is added, while the already migrated file is
  // not read again.
  fs::remove(recipes / (bad_b + ".json"));
  std::ofstream(recipes / (good_c + ".json")) << R"({"name":"second","operations":[{"type":"trim_whitespace","column":"b"}]})";
  Proc later({}, env, dir_);
  EXPECT_EQ(later.Wait(), 1);
  const nlohmann::json migrated = FindLog(later.out(), "migrated JSON recipes");
  ASSERT_TRUE(migrated.is_object()) << later.out();
  // Only the new file is counted, and it goes to the administrator the first start created, since
  // no new one is made.
  EXPECT_EQ(migrated["count"], 1);
  EXPECT_EQ(migrated["owner_user_id"], admin_id);
  EXPECT_EQ(LogLines(later.out()).back()["msg"], "gdal runtime unavailable");

  // Both imports end up in the recipes table, each owned by that administrator.
  auto db = mirelo::appdb::DB::Open((dir_ / "data").string());
  ASSERT_TRUE(db.has_value());
  auto rows = (*db)->Query("SELECT id, owner_user_id FROM recipes ORDER BY id");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& r : *rows) EXPECT_EQ(r.Text(1), admin_id);
}

// The admin usage alone, as RunAdmin prints it for help and for wrong use.
constexpr char kAdminUsage[] =
    "Usage:\n"
    "  quarvel admin list-users\n"
    "  quarvel admin reset-password <username>\n";

class AdminTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // Skipping in SetUp skips the test body too; without root each admin command stops at the
    // privilege check.
    if (geteuid() != 0) GTEST_SKIP() << "the admin commands need root";
  }

  // Two users: the bootstrap administrator (superadmin) and a member.
  void SeedUsers() {
    // Users are written straight into the database under the same data directory before the
    // program runs.
    auto db = mirelo::appdb::DB::Open((dir_ / "data").string());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    auto svc = mirelo::auth::Service::New((*db)->SQL(), {});
    ASSERT_TRUE(svc.has_value());
    ASSERT_TRUE((*svc)->BootstrapAdmin({"Admin", "first-secret-1", "The Admin"},
                                       false, nullptr));
    mirelo::auth::CreateUserInput bob;
    bob.username = "bob";
    bob.password = "bobs-secret-1";
    bob.role = "member";
    ASSERT_TRUE((*svc)->CreateUser(bob).has_value());
  }

  // Opens the database afresh on each call, so it sees what the program wrote; must_change is
  // filled only when the login succeeds.
  bool SignsIn(const std::string& user, const std::string& password,
               bool* must_change = nullptr) {
    auto db = mirelo::appdb::DB::Open((dir_ / "data").string());
    if (!db) return false;
    auto svc = mirelo::auth::Service::New((*db)->SQL(), {});
    if (!svc) return false;
    auto login = (*svc)->Login(user, password);
    if (login && must_change) *must_change = login->principal.must_change_password;
    return login.has_value();
  }
};

TEST_F(AdminTest, ListUsersPrintsTheAlignedTable) {
  SeedUsers();
  for (const char* word : {"list-users", " LIST-USERS "}) {
    Proc p({"admin", word, "ignored"}, BaseEnv(), dir_);
    EXPECT_EQ(p.Wait(), 0) << p.err();
    EXPECT_EQ(p.err(), "");
    // Columns are as wide as their widest cell plus two, so ROLE is 8 for "member" and
    // ACCOUNT_KIND is 14; the last column is unpadded.
    EXPECT_EQ(p.out(),
              "USERNAME  ROLE    ACCOUNT_KIND  ACCOUNT_STATUS  DISABLED  "
              "SUPERADMIN  MUST_CHANGE_PASSWORD\n"
              "Admin     admin   installation  active          false     "
              "true        true\n"
              "bob       member  installation  active          false     "
              "false       false\n")
        << p.out();
  }
}

TEST_F(AdminTest, FreshDataDirectoryGetsAnEmptyMigratedDatabase) {
  // A fresh data directory yields a new database and a table holding only the header.
  Proc p({"admin", "list-users"}, BaseEnv(), dir_);
  EXPECT_EQ(p.Wait(), 0) << p.err();
  EXPECT_EQ(p.out(),
            "USERNAME  ROLE  ACCOUNT_KIND  ACCOUNT_STATUS  DISABLED  "
            "SUPERADMIN  MUST_CHANGE_PASSWORD\n");
  EXPECT_TRUE(fs::exists(dir_ / "data" / "mirelo.db"));
}

TEST_F(AdminTest, WrongUseAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // A bare admin and an unknown word print the usage on standard error with status 2; the unknown
  // word is quoted as given.
  const Case cases[] = {
      {{"admin"}, 2, "", kAdminUsage},
      {{"admin", "HELP"}, 0, kAdminUsage, ""},
      {{"admin", " Bogus "}, 2, "",
       std::string("unknown admin command \" Bogus \"\n") + kAdminUsage},
      {{"admin", "reset-password"}, 2, "",
       "usage: quarvel admin reset-password <username>\n"},
      {{"admin", "reset-password", "a", "b"}, 2, "",
       "usage: quarvel admin reset-password <username>\n"},
  };
  for (const Case& c : cases) {
    Proc p(c.args, BaseEnv(), dir_);
    EXPECT_EQ(p.Wait(), c.status) << c.args.back();
    EXPECT_EQ(p.out(), c.out) << c.args.back();
    EXPECT_EQ(p.err(), c.err) << c.args.back();
    // The database is opened before the command word is read.
    EXPECT_TRUE(fs::exists(dir_ / "data" / "mirelo.db"));
  }
}

TEST_F(AdminTest, OtherUsersAreRefusedBeforeAnythingIsTouched) {
  for (const char* word : {"list-users", "help"}) {
    // setpriv drops to an unprivileged user and then runs the program, which must refuse before
    // reading anything, even for help.
    Proc p({"--reuid=nobody", "--regid=nogroup", "--clear-groups", QUARVEL_BIN,
            "admin", word},
           BaseEnv(), dir_, "/usr/bin/setpriv");
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "quarvel admin must run as root (sudo quarvel admin ...)\n");
    // The absent data directory shows that the refusal came before the database was opened.
    EXPECT_FALSE(fs::exists(dir_ / "data"));
  }
}

TEST_F(AdminTest, OnlyTheFixedEnvironmentFilesAreRead) {
  // MIRELO_CONFIG names a file the server would read; the commands do not.
  std::ofstream(dir_ / "other.env") << "MIRELO_DATA_DIR=" << (dir_ / "elsewhere").string() << "\n";
  std::ofstream(dir_ / "mirelo.env") << "MIRELO_DATA_DIR=" << (dir_ / "fromfile").string() << "\n";
  Env env = BaseEnv();
  env.erase("MIRELO_DATA_DIR");
  env["MIRELO_CONFIG"] = (dir_ / "other.env").string();
  Proc p({"admin", "list-users"}, env, dir_);
  EXPECT_EQ(p.Wait(), 0) << p.err();
  // mirelo.env in the working directory set the data directory, and the file named by
  // MIRELO_CONFIG was never read.
  EXPECT_TRUE(fs::exists(dir_ / "fromfile" / "mirelo.db"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(AdminTest, DatabaseCreatedAsRootBelongsToTheDirectoryOwner) {
  fs::create_directories(dir_ / "data");
  // The directory is given to a non-root owner, 65534, before the root run.
  ASSERT_EQ(chown((dir_ / "data").c_str(), 65534, 65534), 0);
  Proc p({"admin", "list-users"}, BaseEnv(), dir_);
  EXPECT_EQ(p.Wait(), 0) << p.err();
  for (const char* name : {"mirelo.db", "mirelo.db-wal", "mirelo.db-shm"}) {
    struct stat st;
    // SQLite may remove the write-ahead files on close, so absent files are skipped.
    if (lstat((dir_ / "data" / name).c_str(), &st) != 0) continue;
    EXPECT_EQ(st.st_uid, 65534u) << name;
    EXPECT_EQ(st.st_gid, 65534u) << name;
  }
  // The service user can open and write it.
  if (fs::exists("/usr/bin/sqlite3")) {
    // Creating and dropping a table as the unprivileged user shows that the handed-over files are
    // writable.
    Proc again({"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                "/usr/bin/sqlite3", (dir_ / "data" / "mirelo.db").string(),
                "CREATE TABLE probe(x); DROP TABLE probe;"},
               BaseEnv(), dir_, "/usr/bin/setpriv");
    EXPECT_EQ(again.Wait(), 0) << again.err();
  }
}

// A run of the program on a pseudo-terminal: standard input and output
// are the terminal, standard error a pipe. Each step waits for a prompt
// and then types a line.
struct PtyRun {
  int status = -1;
  std::string terminal;  // what the terminal showed, "\r\n" as "\n"
  std::string err;
};

// forkpty makes the pseudo-terminal the child's standard streams; standard error is then moved to
// a pipe, so error text stays apart from the terminal.
PtyRun RunOnPty(const std::vector<std::string>& args, const Env& env,
                const fs::path& cwd,
                const std::vector<std::pair<std::string, std::string>>& steps) {
  PtyRun run;
  int errp[2];
  if (pipe2(errp, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> argv_s = {QUARVEL_BIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  for (auto& s : env_s) envp.push_back(s.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    dup2(errp[1], 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(errp[1]);
  std::string seen;
  size_t step = 0, from = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (step < steps.size()) {
      // The search starts after the previous prompt, so each step answers a new prompt only once.
      const size_t at = seen.find(steps[step].first, from);
      if (at != std::string::npos) {
        from = at + steps[step].first.size();
        // The answer ends in a line feed, which ends ReadHidden's line.
        const std::string line = steps[step].second + "\n";
        (void)!write(master, line.data(), line.size());
        ++step;
        continue;
      }
    }
    // A 30-second deadline bounds a run whose prompts never appear.
    if (std::chrono::steady_clock::now() > deadline) break;
    pollfd pfd = {master, POLLIN, 0};
    if (poll(&pfd, 1, 200) <= 0) continue;
    char buf[1024];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has closed the terminal
    seen.append(buf, n);
  }
  char buf[1024];
  ssize_t n;
  while ((n = read(errp[0], buf, sizeof buf)) > 0) run.err.append(buf, n);
  close(errp[0]);
  close(master);
  int st = 0;
  waitpid(pid, &st, 0);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // The terminal turns each line feed into carriage return and line feed; dropping '\r' lets
  // comparisons use plain "\n".
  for (char c : seen) {
    if (c != '\r') run.terminal += c;
  }
  return run;
}

TEST_F(AdminTest, ResetPasswordOnATerminal) {
  SeedUsers();
  // Each prompt is followed by the line end ReadHidden writes, since the typed line is not echoed.
  const std::string prompts = "New password: \nRepeat new password: \n";
  struct Case {
    const char* name;
    std::string first, second;
    int status;
    std::string out_after_prompts, err;
  };
  const Case cases[] = {
      {"different entries", "brand-new-pass-1", "brand-new-pass-2", 1, "",
       "passwords do not match\n"},
      {"refused by the accounts service", "short", "short", 1, "",
       "Password must be at least 10 characters.\n"},
      {"success", "brand-new-pass-1", "brand-new-pass-1", 0,
       "password updated for ADMIN\nuser must change password at next sign-in\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is given with spaces and in capitals; the success message shows it trimmed.
    PtyRun r = RunOnPty({"admin", "reset-password", " ADMIN "}, BaseEnv(), dir_,
                        {{"New password: ", c.first},
                         {"Repeat new password: ", c.second}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.terminal, prompts + c.out_after_prompts);
    EXPECT_EQ(r.err, c.err);
    // Nothing typed is shown.
    EXPECT_EQ(r.terminal.find(c.first), std::string::npos);
    if (c.status != 0) {
      // After a failed reset the first password must still work.
      EXPECT_TRUE(SignsIn("admin", "first-secret-1")) << "a failed reset changes nothing";
    }
  }
  bool must_change = false;
  // The successful reset replaced the password and set the must-change flag.
  EXPECT_TRUE(SignsIn("admin", "brand-new-pass-1", &must_change));
  EXPECT_TRUE(must_change);
  EXPECT_FALSE(SignsIn("admin", "first-secret-1"));

  // An unknown username fails with the accounts service's message alone.
  PtyRun unknown = RunOnPty({"admin", "reset-password", "nobody-here"}, BaseEnv(),
                            dir_, {{"New password: ", "brand-new-pass-1"},
                                   {"Repeat new password: ", "brand-new-pass-1"}});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "The username could not be found.\n");
}

TEST_F(AdminTest, ResetPasswordNeedsATerminal) {
  SeedUsers();
  // Standard input is /dev/null rather than a terminal, so the prompt is followed by a line end
  // and a read password error, and the password stays as it was.
  Proc p({"admin", "reset-password", "admin"}, BaseEnv(), dir_);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.out(), "New password: \n");
  EXPECT_NE(p.err().find("read password: "), std::string::npos) << p.err();
  EXPECT_TRUE(SignsIn("admin", "first-secret-1"));
}
}  // namespace
