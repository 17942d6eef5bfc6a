// Test helper: runs tests/fakes/google.py on 127.0.0.1 and talks to its
// control endpoints; a client and an OAuth record pointed at it with a
// guard that lets loopback through. Not part of the library.
#ifndef MIRELO_GDRIVE_TEST_FAKE_GOOGLE_H_
#define MIRELO_GDRIVE_TEST_FAKE_GOOGLE_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "gdrive/client.h"
#include "gdrive/oauth.h"
#include "httpc/client.h"
#include "security/address.h"

namespace mirelo::gdrive::testing {

// The same id and secret are passed to the fake on its command line and set on OAuthClient, so
// both sides share them.
inline constexpr const char* kClientID = "quarvel-test-client.apps.googleusercontent.com";
inline constexpr const char* kClientSecret = "test-client-secret";
// Only set as the OAuth record's redirect address; no code here connects to it.
inline constexpr const char* kRedirect = "https://quarvel.test/auth/google-drive/callback";

inline httpc::DialGuard LoopbackGuard() {
  return [](const ctx::Context&, const std::string&) -> Result<std::vector<security::IP>> {
    return std::vector<security::IP>{security::IP::V4(127, 0, 0, 1)};
  };
}

class FakeGoogle {
 public:
  // Starts python3 on the fake script with the child's standard output on a pipe, then reads that
  // pipe byte by byte up to the first newline. The fake must print "PORT <n>" first; if python3
  // cannot be run the child exits with 127, the pipe closes with no line, and the constructor
  // throws.
  FakeGoogle() {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    const std::string script = std::string(MIRELO_SOURCE_DIR) + "/tests/fakes/google.py";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("python3", "python3", script.c_str(), "--client-id", kClientID,
               "--client-secret", kClientSecret, nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    // rfind at position 0 only matches at the start, so this is a prefix test; the rest of the
    // line becomes the port.
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("fake google did not start");
    base_ = "http://127.0.0.1:" + line.substr(5);
  }
  // SIGTERM followed by waitpid, so the fake's process is reaped when the helper goes away.
  ~FakeGoogle() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  const std::string& base() const { return base_; }

  Client DriveClient() const {
    Client c;
    c.endpoint = base_ + "/drive/v3/";
    c.guard = LoopbackGuard();
    return c;
  }
  OAuth OAuthClient() const {
    OAuth o;
    o.client_id = kClientID;
    o.client_secret = kClientSecret;
    o.redirect_url = kRedirect;
    o.endpoint = {base_ + "/o/oauth2/auth", base_ + "/token", base_ + "/revoke"};
    o.guard = LoopbackGuard();
    return o;
  }

  // Sends one request to the fake with the loopback guard; a body is sent only when given, and an
  // empty reply returns JSON null. A transport failure throws here, and a reply that is not JSON
  // makes nlohmann's parse throw.
  nlohmann::json Call(const std::string& method, const std::string& path,
                      const nlohmann::json& body = nullptr) const {
    httpc::Options o;
    o.guard = LoopbackGuard();
    httpc::Client http(o);
    httpc::Request req;
    req.method = method;
    req.url = base_ + path;
    if (!body.is_null()) req.body = httpc::BytesBody(body.dump());
    auto res = http.Do(ctx::Context::Background(), req);
    if (!res) throw std::runtime_error("fake call failed: " + res.error().Text());
    if (res->body.empty()) return nullptr;
    return nlohmann::json::parse(res->body);
  }
  // Asks the fake's control endpoint to issue an access token and returns its text.
  std::string AccessToken() const {
    return Call("POST", "/_fake/tokens")["access_token"].get<std::string>();
  }
  // Seeds a file; returns its id.
  std::string Seed(const nlohmann::json& spec) const {
    return Call("POST", "/_fake/files", spec)["id"].get<std::string>();
  }
  nlohmann::json Log() const { return Call("GET", "/_fake/log"); }
  nlohmann::json Files() const { return Call("GET", "/_fake/files")["files"]; }
  // The reply is discarded.
  void Configure(const nlohmann::json& cfg) const { Call("POST", "/_fake/config", cfg); }

 private:
  pid_t pid_ = -1;
  std::string base_;
};

}  // namespace mirelo::gdrive::testing

#endif  // MIRELO_GDRIVE_TEST_FAKE_GOOGLE_H_
