// A raw HTTP/1.1 client over 127.0.0.1 for the tests that talk to a real
// listener: requests are written byte for byte, so a test can also send
// what no well-behaved client would.
#ifndef QUARVEL_TESTS_SUPPORT_HTTP_CLIENT_H_
#define QUARVEL_TESTS_SUPPORT_HTTP_CLIENT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quarvel_testing {

// One response: its head (status line and header fields, without the blank
// line) and body. A status of 0 means none arrived.
struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;

  // The value of the first header field called name (any case), or "".
  std::string Header(std::string name) const {
    std::string h = head;
    for (auto* s : {&h, &name}) {
      for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::size_t at = h.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    std::size_t start = at + name.size() + 3;
    std::string v = head.substr(start, head.find("\r\n", start) - start);
    v.erase(0, v.find_first_not_of(' '));
    return v;
  }

  // The body as JSON; a discarded value when it is not JSON.
  nlohmann::json JSON() const { return nlohmann::json::parse(body, nullptr, false); }
};

// A request as it goes on the wire, with Host and, when there is a body or
// the method is POST, Content-Length; headers are complete "Name: v\r\n" lines.
inline std::string HttpRequest(const std::string& method, const std::string& path,
                               const std::string& headers = "", const std::string& body = "") {
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
  if (!body.empty() || method == "POST") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return out + "\r\n" + body;
}

// A keep-alive connection to 127.0.0.1:port. A read gives up after
// read_timeout_ms without new bytes.
class HttpConn {
 public:
  explicit HttpConn(int port, int read_timeout_ms = 15000) : read_timeout_ms_(read_timeout_ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;
  ~HttpConn() { ::close(fd_); }

  bool ok() const { return ok_; }
  int fd() const { return fd_; }

  bool Send(std::string_view rest) {
    while (!rest.empty()) {
      ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends HttpRequest(method, path, headers, body) and reads the response.
  HttpReply Do(const std::string& method, const std::string& path,
               const std::string& headers = "", const std::string& body = "") {
    if (!Send(HttpRequest(method, path, headers, body))) return {};
    return Read();
  }

  // Reads one response; the answer to a HEAD request has no body whatever
  // its Content-Length says. timeout_ms < 0 takes the connection's.
  HttpReply Read(bool head_request = false, int timeout_ms = -1) {
    if (timeout_ms < 0) timeout_ms = read_timeout_ms_;
    HttpReply r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(timeout_ms)) return r;
    }
    r.head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    r.status = r.head.size() > 9 ? std::atoi(r.head.c_str() + 9) : 0;
    std::string len = r.Header("Content-Length");
    std::size_t want = head_request || len.empty() ? 0 : std::stoul(len);
    while (buf_.size() < want) {
      if (!Fill(timeout_ms)) return {};
    }
    r.body = buf_.substr(0, want);
    buf_.erase(0, want);
    return r;
  }

 protected:
  // Appends what arrives within timeout_ms; false on time-out or close.
  bool Fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

 private:
  int read_timeout_ms_;
  int fd_;
  bool ok_ = false;
  std::string buf_;
};

}  // namespace quarvel_testing

#endif  // QUARVEL_TESTS_SUPPORT_HTTP_CLIENT_H_
