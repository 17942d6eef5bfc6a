// Helpers of the tests that run the built `quarvel` program as a child
// process on 127.0.0.1.
#ifndef QUARVEL_TESTS_SUPPORT_CHILD_SERVER_H_
#define QUARVEL_TESTS_SUPPORT_CHILD_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quarvel_testing {

// A TCP port of 127.0.0.1 that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Starts bin in dir with exactly the environment env ("KEY=VALUE" each),
// its standard output and error going to log; returns the child's pid.
inline pid_t SpawnServer(const char* bin, const std::string& dir,
                         std::vector<std::string> env, const std::string& log) {
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    FILE* out = std::fopen(log.c_str(), "w");
    if (out == nullptr) ::_exit(126);
    ::dup2(::fileno(out), 1);
    ::dup2(::fileno(out), 2);
    char* argv[] = {const_cast<char*>(bin), nullptr};
    ::execve(bin, argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

// How many times the time and memory bounds of these tests stretch: the
// sanitized program runs two to three times slower, and AddressSanitizer
// holds freed memory in quarantine before it is used again.
#ifdef __SANITIZE_ADDRESS__
inline constexpr int kSanitizerSlack = 3;
#else
inline constexpr int kSanitizerSlack = 1;
#endif

// The sanitizer settings of this process (ASAN_OPTIONS and the like), for
// the environment of a program it starts: in a sanitizer build the program
// is instrumented too, and its reports must reach the same files.
inline std::map<std::string, std::string> SanitizerEnv() {
  std::map<std::string, std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

// The settings every test server starts with: home and data directory
// under dir, 127.0.0.1:port, the sandbox GDAL engine, a bootstrap
// administrator, and session cookies over plain HTTP.
inline std::map<std::string, std::string> ServerEnv(const std::string& dir, int port,
                                                    const std::string& admin,
                                                    const std::string& password) {
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", dir},
      {"MIRELO_DATA_DIR", dir + "/data"},
      {"MIRELO_LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)},
      {"MIRELO_GDAL_ENGINE", "sandbox"},
      {"MIRELO_BOOTSTRAP_ADMIN_USERNAME", admin},
      {"MIRELO_BOOTSTRAP_ADMIN_PASSWORD", password},
      {"MIRELO_COOKIE_SECURE", "false"},
  };
  env.merge(SanitizerEnv());
  return env;
}

// env as the "KEY=VALUE" lines SpawnServer takes.
inline std::vector<std::string> EnvLines(const std::map<std::string, std::string>& env) {
  std::vector<std::string> lines;
  for (const auto& [k, v] : env) lines.push_back(k + "=" + v);
  return lines;
}

// Asks ready() every interval until it says yes (true) or timeout passes
// (false). When the child ends first, pid becomes -1 and the answer is false.
template <typename Ready>
bool WaitUntilReady(pid_t& pid, Ready ready, std::chrono::milliseconds timeout,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(100)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    std::this_thread::sleep_for(interval);
  }
  return false;
}

// Ends a child started by SpawnServer (SIGTERM) and waits for it.
inline void StopServer(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace quarvel_testing

#endif  // QUARVEL_TESTS_SUPPORT_CHILD_SERVER_H_
