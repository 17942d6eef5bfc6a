// Test helper: runs one of the Python fakes of tests/fakes on loopback and
// reads its test hooks. Used by the tests of the publishing clients and
// their callers; not part of the library.
#ifndef MIRELO_GEOSERVERCLIENT_FAKE_PEER_H_
#define MIRELO_GEOSERVERCLIENT_FAKE_PEER_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ctx/context.h"
#include "httpc/client.h"

namespace mirelo::publishing::testing {

class FakePeer {
 public:
  // script: the file name under tests/fakes.
  FakePeer(const std::string& script, const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    std::string path = std::string(MIRELO_SOURCE_DIR) + "/tests/fakes/" + script;
    std::vector<std::string> argv = {"python3", path};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execvp("python3", raw.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (!line.starts_with("PORT ")) throw std::runtime_error("fake did not start: " + line);
    port_ = std::atoi(line.c_str() + 5);
  }
  ~FakePeer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  int port() const { return port_; }
  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // A test hook's JSON answer.
  nlohmann::json Hook(const std::string& path) const {
    httpc::Options o;
    o.guard = httpc::TrustedGuard();
    httpc::Client client(o);
    httpc::Request req;
    req.url = URL(path);
    auto resp = client.Do(ctx::Context::Background(), req);
    if (!resp) throw std::runtime_error("hook failed");
    return nlohmann::json::parse(resp->body);
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace mirelo::publishing::testing

#endif  // MIRELO_GEOSERVERCLIENT_FAKE_PEER_H_
