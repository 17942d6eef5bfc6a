// The recording webhook receiver of tests/peers (webhook_receiver.py) run
// as a child of the test: it listens on a free port of 127.0.0.1, answers
// by path ("/status/N", "/echo") and records every request it gets.
#ifndef QUARVEL_TESTS_SUPPORT_WEBHOOK_RECEIVER_H_
#define QUARVEL_TESTS_SUPPORT_WEBHOOK_RECEIVER_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarvel_testing {

class WebhookReceiver {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value of a header, any letter case; empty when absent.
    std::string Header(std::string_view name) const {
      for (const auto& [k, v] : headers) {
        if (SameName(k, name)) return v;
      }
      return "";
    }
    bool HasHeader(std::string_view name) const {
      for (const auto& [k, v] : headers) {
        if (SameName(k, name)) return true;
      }
      return false;
    }
    static bool SameName(std::string_view a, std::string_view b) {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
             });
    }
  };

  // source_dir: the repository root; dir: an empty scratch directory the
  // receiver writes into; host: the address it listens on, in the caller's
  // network namespace.
  WebhookReceiver(const std::string& source_dir, const std::filesystem::path& dir,
                  const std::string& host = "127.0.0.1")
      : dir_(dir) {
    std::filesystem::create_directories(dir_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const std::string script = source_dir + "/tests/peers/webhook_receiver.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), dir_.c_str(), host.c_str(),
              nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 150 && !std::filesystem::exists(dir_ / "port"); ++i) ::usleep(100000);
    std::ifstream(dir_ / "port") >> port_;
  }
  ~WebhookReceiver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;

  int port() const { return port_; }
  // "http://<host>:<port><path>".
  std::string URL(std::string_view path, std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }

  std::vector<Request> Requests() const {
    std::vector<Request> out;
    std::ifstream in(dir_ / "requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      Request r;
      r.method = j.value("method", "");
      r.path = j.value("path", "");
      for (const auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
      r.body = Unbase64(j.value("body", ""));
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  static std::string Unbase64(const std::string& in) {
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int bits = 0;
    unsigned v = 0;
    for (char c : in) {
      size_t d = kAlphabet.find(c);
      if (d == std::string::npos) continue;
      v = v << 6 | static_cast<unsigned>(d);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out += static_cast<char>((v >> bits) & 0xFF);
      }
    }
    return out;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quarvel_testing

#endif  // QUARVEL_TESTS_SUPPORT_WEBHOOK_RECEIVER_H_
