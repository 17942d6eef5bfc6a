// Test helpers: a loopback HTTP/HTTPS peer (testdata/peer.py) with a test CA
// made by openssl, a listener that never completes connections, and a name
// table for injected lookups. Used by the tests of httpc and the clients
// built on it; not part of the library.
#ifndef MIRELO_HTTPC_TEST_PEER_H_
#define MIRELO_HTTPC_TEST_PEER_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "security/guard.h"

namespace mirelo::httpc::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts the peer with a fresh CA and server certificate (for localhost,
// peer.test, other.test, hook.test and 127.0.0.1); stops it on destruction.
class Peer {
 public:
  Peer() {
    dir_ = std::filesystem::temp_directory_path() /
           ("quarvel-peer-" + std::to_string(::getpid()) + "-" +
            std::to_string(rand()));
    std::filesystem::create_directories(dir_);
    std::string d = dir_.string();
    std::ofstream(d + "/ext.cnf")
        << "subjectAltName=DNS:localhost,DNS:peer.test,DNS:other.test,DNS:hook."
           "test,IP:127.0.0.1\n";
    const std::string ec =
        "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    Run("openssl req -x509 " + ec + "-keyout " + d + "/ca.key -out " + d +
        "/ca.pem -days 2 -subj /CN=QuarvelTestCA -addext "
        "basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign");
    Run("openssl req " + ec + "-keyout " + d + "/srv.key -out " + d +
        "/srv.csr -subj /CN=localhost");
    Run("openssl x509 -req -in " + d + "/srv.csr -CA " + d + "/ca.pem -CAkey " +
        d + "/ca.key -CAcreateserial -out " + d + "/srv.pem -days 2 -extfile " +
        d + "/ext.cnf");
    ca_pem_ = ReadFile(d + "/ca.pem");

    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    std::string script =
        std::string(MIRELO_SOURCE_DIR) + "/src/httpc/testdata/peer.py";
    std::string cert = d + "/srv.pem", key = d + "/srv.key";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("python3", "python3", script.c_str(), cert.c_str(), key.c_str(),
               nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (std::sscanf(line.c_str(), "%d %d", &plain_port_, &tls_port_) != 2) {
      throw std::runtime_error("peer did not start: " + line);
    }
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The directory holding the server key pair (srv.pem, srv.key).
  std::string dir() const { return dir_.string(); }
  int plain_port() const { return plain_port_; }
  int tls_port() const { return tls_port_; }
  const std::string& ca_pem() const { return ca_pem_; }
  // "http://<host>:<plain port><path>"
  std::string Plain(const std::string& path,
                    const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(plain_port_) + path;
  }
  std::string TLS(const std::string& path,
                  const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(tls_port_) + path;
  }

 private:
  static void Run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("command failed: " + cmd);
    }
  }
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int plain_port_ = 0;
  int tls_port_ = 0;
  std::string ca_pem_;
};

// A loopback listener whose accept queue is kept full, so further
// connection attempts hang until the client's connect time-out.
class Blackhole {
 public:
  Blackhole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 0);
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Fill the queue until an attempt no longer completes.
    for (int i = 0; i < 16; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(fd);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) == 0) break;
    }
  }
  ~Blackhole() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  Blackhole(const Blackhole&) = delete;
  Blackhole& operator=(const Blackhole&) = delete;
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A loopback listener that never accepts: connections complete in the
// kernel, but nothing is ever read or written.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An injected lookup over a fixed table; other names fail like an unknown
// host.
inline security::LookupIP TableLookup(
    std::map<std::string, std::vector<std::string>> names) {
  return [names = std::move(names)](
             const ctx::Context&,
             const std::string& host) -> Result<std::vector<security::IP>> {
    auto it = names.find(host);
    if (it == names.end()) {
      return Fail(
          encerr::Error::Tagged("dns", "lookup " + host + ": no such host"));
    }
    std::vector<security::IP> out;
    for (const auto& s : it->second) out.push_back(*security::IP::Parse(s));
    return out;
  };
}

}  // namespace mirelo::httpc::testing

#endif  // MIRELO_HTTPC_TEST_PEER_H_
