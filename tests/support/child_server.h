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

#include <cstdio>
#include <string>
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
