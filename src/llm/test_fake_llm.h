// Test helper: the chat-completions fake (tests/fakes/llm.py) on 127.0.0.1,
// its rules and its request log. Used by the tests of llm and the packages
// above it; not part of the library.
#ifndef MIRELO_LLM_TEST_FAKE_LLM_H_
#define MIRELO_LLM_TEST_FAKE_LLM_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "ctx/context.h"
#include "httpc/client.h"

namespace mirelo::llm::testing {

class FakeLLM {
 public:
  explicit FakeLLM(std::string api_key = "sk-test-key-0123456789") : key_(std::move(api_key)) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    const std::string script = std::string(MIRELO_SOURCE_DIR) + "/tests/fakes/llm.py";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("python3", "python3", script.c_str(), "127.0.0.1", "0", key_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (std::sscanf(line.c_str(), "%d", &port_) != 1) {
      throw std::runtime_error("llm fake did not start: " + line);
    }
    httpc::Options o;
    o.guard = httpc::TrustedGuard();
    control_ = std::make_unique<httpc::Client>(std::move(o));
  }
  ~FakeLLM() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FakeLLM(const FakeLLM&) = delete;
  FakeLLM& operator=(const FakeLLM&) = delete;

  const std::string& key() const { return key_; }
  int port() const { return port_; }
  // The base URL a client is configured with.
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  // Replaces the answer rules (see the fake's documentation).
  void SetRules(const nlohmann::json& rules) { Post("/_rules", rules.dump()); }
  // One rule answering every request with content.
  void Answer(const std::string& content) {
    SetRules(nlohmann::json::array({{{"match", ""}, {"content", content}}}));
  }
  void Reset() { Post("/_reset", "{}"); }
  // The model requests received, oldest first.
  nlohmann::json Log() const {
    httpc::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/_log";
    auto res = control_->Do(ctx::Context::Background(), req);
    if (!res) throw std::runtime_error("fake log: " + res.error().Text());
    return nlohmann::json::parse(res->body);
  }

 private:
  void Post(const std::string& path, std::string body) const {
    httpc::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.headers.Set("Content-Type", "application/json");
    req.body = httpc::BytesBody(std::move(body));
    auto res = control_->Do(ctx::Context::Background(), req);
    if (!res || res->status != 200) throw std::runtime_error("fake control failed: " + path);
  }

  std::string key_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::unique_ptr<httpc::Client> control_;
};

}  // namespace mirelo::llm::testing

#endif  // MIRELO_LLM_TEST_FAKE_LLM_H_
