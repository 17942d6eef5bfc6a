// A private network for end-to-end tests whose peers must look public.
//
// The server's address guard refuses loopback and private addresses, and no
// setting opens it. A test that runs the real program against a local peer
// (a fake service, MapServer, s3rver …) therefore moves its own process into
// a network namespace of its own before it starts anything: `lo` there also
// carries kPublicTestAddress, which lies outside every blocked range, so the
// peer listens on it and the server reaches it through the real guard.
// Host names can be given too: they go into an /etc/hosts seen only inside
// a mount namespace of the same process.
//
// Call EnterPrivateNetwork() while the test process is still single-threaded
// (SetUpTestSuite, before any peer or server is started); every child the
// test starts afterwards inherits the namespace. It needs root or
// unprivileged user namespaces; when neither is there it says why and the
// test should GTEST_SKIP with that text.
#ifndef QUARVEL_TESTS_SUPPORT_PRIVATE_NETWORK_H_
#define QUARVEL_TESTS_SUPPORT_PRIVATE_NETWORK_H_

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "support/shell.h"

namespace quarvel_testing {

// Public by the guard's rules (11.0.0.0/8 is routed address space), never
// reached outside the namespace.
inline constexpr char kPublicTestAddress[] = "11.33.0.1";

namespace private_network_detail {

inline bool WriteAll(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace private_network_detail

// Enters the namespace once per process (later calls return the first
// answer). hosts maps names to addresses for the namespace's /etc/hosts;
// localhost stays. Returns "" on success, else the reason.
inline std::string EnterPrivateNetwork(const std::map<std::string, std::string>& hosts = {}) {
  static std::string result = [&]() -> std::string {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    int flags = CLONE_NEWNET | CLONE_NEWNS;
    if (uid != 0) flags |= CLONE_NEWUSER;
    if (::unshare(flags) != 0) {
      return std::string("cannot enter a private network namespace: ") + std::strerror(errno);
    }
    if (uid != 0) {
      // Become root of the new user namespace, which may configure its
      // network and mounts.
      private_network_detail::WriteAll("/proc/self/setgroups", "deny");
      if (!private_network_detail::WriteAll("/proc/self/uid_map",
                                            "0 " + std::to_string(uid) + " 1") ||
          !private_network_detail::WriteAll("/proc/self/gid_map",
                                            "0 " + std::to_string(gid) + " 1")) {
        return "cannot map the user into the new namespace";
      }
    }
    // Mounts made here must not reach the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("cannot make mounts private: ") + std::strerror(errno);
    }
    int rc = 0;
    const std::string out = Shell(std::string("ip link set lo up 2>&1 && ip addr add ") +
                                      kPublicTestAddress + "/32 dev lo 2>&1",
                                  &rc);
    if (rc != 0) return "cannot configure lo in the namespace: " + out;
    if (!hosts.empty()) {
      char tmpl[] = "/tmp/quarvel-hosts-XXXXXX";
      int fd = ::mkstemp(tmpl);
      if (fd < 0) return "cannot write a hosts file";
      ::close(fd);
      std::ofstream f(tmpl);
      f << "127.0.0.1 localhost\n::1 localhost\n";
      for (const auto& [name, addr] : hosts) f << addr << ' ' << name << '\n';
      f.close();
      if (::mount(tmpl, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        return std::string("cannot bind the hosts file: ") + std::strerror(errno);
      }
      ::unlink(tmpl);  // the mount keeps the file
    }
    return "";
  }();
  return result;
}

}  // namespace quarvel_testing

#endif  // QUARVEL_TESTS_SUPPORT_PRIVATE_NETWORK_H_
