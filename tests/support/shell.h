// Small process and file helpers of the end-to-end tests.
#ifndef QUARVEL_TESTS_SUPPORT_SHELL_H_
#define QUARVEL_TESTS_SUPPORT_SHELL_H_

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quarvel_testing {

// Runs a command line through /bin/sh (arguments are test-made paths) and
// returns its standard output; *rc receives the exit status, or -1 when
// the command did not exit normally.
inline std::string Shell(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (rc != nullptr) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// The whole file, or "" when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quarvel_testing

#endif  // QUARVEL_TESTS_SUPPORT_SHELL_H_
