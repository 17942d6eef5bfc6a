// Test helper: the S3 stand-in of testdata/fake_s3.py on a loopback port,
// reached through an injected guard that maps every name to 127.0.0.1.
// Used by the tests of objectstore and of the S3 destination; not part of
// the library.
#ifndef MIRELO_OBJECTSTORE_TEST_FAKE_S3_H_
#define MIRELO_OBJECTSTORE_TEST_FAKE_S3_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "httpc/client.h"
#include "objectstore/client.h"
#include "security/address.h"

namespace mirelo::objectstore::testing {

using nlohmann::json;

// The engine settings that let a client reach loopback peers by any name.
inline httpc::Options LoopbackEngine() {
  httpc::Options o;
  o.guard = [](const ctx::Context&, const std::string&)
      -> Result<std::vector<security::IP>> {
    return std::vector<security::IP>{security::IP::V4(127, 0, 0, 1)};
  };
  o.accept_gzip = false;
  o.redirects.follow = false;
  return o;
}

// The stand-in of testdata/fake_s3.py on a loopback port, reached through
// an injected guard that maps every name to 127.0.0.1.
class FakeS3 {
 public:
  FakeS3() {
    int out[2];
    if (::pipe(out) != 0) return;
    std::string script =
        std::string(MIRELO_SOURCE_DIR) + "/src/objectstore/testdata/fake_s3.py";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl("/usr/bin/python3", "python3", script.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~FakeS3() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FakeS3(const FakeS3&) = delete;
  FakeS3& operator=(const FakeS3&) = delete;

  std::string endpoint() const {
    return "http://fake-s3.test:" + std::to_string(port_);
  }

  Client client() const {
    Client c;
    c.http = LoopbackEngine();
    return c;
  }

  Config config(std::string bucket, std::string key) const {
    return {.bucket = std::move(bucket),
            .key = std::move(key),
            .endpoint = endpoint(),
            .region = "us-east-1",
            .access_key = "AK",
            .secret_key = "SK",
            .path_style = true};
  }

  json Log() const {
    httpc::Client engine(client().http.value());
    httpc::Request req;
    req.url = endpoint() + "/_log";
    auto r = engine.Do(ctx::Context::Background(), req);
    return r ? json::parse(r->body) : json::array();
  }

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace mirelo::objectstore::testing

#endif  // MIRELO_OBJECTSTORE_TEST_FAKE_S3_H_
