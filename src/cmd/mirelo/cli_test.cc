// Runs the built `quarvel` program the way an operator or a service manager
// does and checks what it prints and how it exits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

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
       const fs::path& cwd) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> argv_s = {QUARVEL_BIN};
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
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~Proc() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  pid_t pid() const { return pid_; }

  // Reads both streams to their end and returns the exit status (or 128 +
  // the signal that ended the process).
  int Wait() {
    Drain();
    int st = 0;
    waitpid(pid_, &st, 0);
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void Drain() {
    while (out_fd_ >= 0 || err_fd_ >= 0) PollOnce(-1);
  }
  void PollOnce(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0) return;
    ReadOne(fds[0], out_fd_, out_);
    ReadOne(fds[1], err_fd_, err_);
  }
  static void ReadOne(const pollfd& p, int& fd, std::string& into) {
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
    dir_ = fs::temp_directory_path() /
           ("quarvel_cli_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A clean environment: nothing of the caller's MIRELO_* settings leaks in.
  Env BaseEnv() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"MIRELO_DATA_DIR", (dir_ / "data").string()},
            {"MIRELO_LISTEN_ADDR", "127.0.0.1:0"}};
  }

  fs::path dir_;
};

TEST_F(CliTest, HelpWordsPrintTheUsage) {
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
  const std::string line_re =
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR (config|config file) error=".*"\n)";
  struct Case {
    Env extra;
    std::vector<std::string> args;
    const char* want;
  };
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
bool WaitForHandler(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  for (int i = 0; i < 500; ++i) {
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

TEST_F(CliTest, SignalsEndTheRunWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    Env env = BaseEnv();
    // Settings can also come from the file named by MIRELO_CONFIG.
    std::ofstream(dir_ / "q.env") << "export MIRELO_LOG_LEVEL='debug'\n";
    env["MIRELO_CONFIG"] = (dir_ / "q.env").string();
    Proc p({"serve"}, env, dir_);
    ASSERT_TRUE(WaitForHandler(p.pid()));
    kill(p.pid(), sig);
    EXPECT_EQ(p.Wait(), 0) << sig;
    EXPECT_TRUE(RE2::FullMatch(
        p.out(),
        R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)","level":"INFO","msg":"shutting down"\}\n)re"))
        << p.out();
    EXPECT_EQ(p.err(), "");
  }
}

TEST_F(CliTest, AdminIsHandedOver) {
  Proc p({"ADMIN", "list-users"}, BaseEnv(), dir_);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.out(), "");
  EXPECT_NE(p.err().find("quarvel admin"), std::string::npos);
}

}  // namespace
