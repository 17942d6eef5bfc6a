// Client: the one HTTP client engine of the server.
//
// Every connection goes through a guard: before each request (the first and
// every redirect) the guard resolves the host and returns the addresses that
// may be dialled; the engine connects only to those, in order, with a
// connect time-out per attempt, and never shares a connection between calls.
// Redirects are followed by hand under the client's RedirectPolicy, so each
// hop is vetted again and credentials are dropped when the origin changes.
//
// Failures are plain errors tagged with one of the kinds below (matched with
// encerr::Is), or the coded error of a guard or redirect check unchanged, or
// the context's own error (ctx::kDeadlineExceeded / ctx::kCanceled) when the
// call's context ended. Failure texts never carry the URL.
//
// A Client holds only settings; Do may run on many threads at once.
#ifndef MIRELO_HTTPC_CLIENT_H_
#define MIRELO_HTTPC_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.h"
#include "encerr/result.h"
#include "httpc/body.h"
#include "security/address.h"
#include "security/guard.h"
#include "security/url.h"

namespace mirelo::httpc {

// Failure kinds (error tags).
inline constexpr std::string_view kTimeout =
    "timeout";  // connect, header, stall
inline constexpr std::string_view kDial =
    "dial";                                      // a connection attempt failed
inline constexpr std::string_view kTLS = "tls";  // handshake or certificate
inline constexpr std::string_view kDNS = "dns";  // name resolution
inline constexpr std::string_view kNet = "net";  // reset, EOF, protocol errors
inline constexpr std::string_view kRedirect =
    "redirect";  // a redirect was refused
inline constexpr std::string_view kTooLarge =
    "too_large";  // body above max_response_bytes
inline constexpr std::string_view kBadRequest =
    "bad_request";  // the request cannot be formed

struct Header {
  std::string name;
  std::string value;
};

// Header fields in order; names compare without regard to letter case.
class Headers {
 public:
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  // The first value, or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<Header>& list() const { return list_; }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<Header> list_;
};

// "content-type" -> "Content-Type".
std::string CanonicalHeaderName(std::string_view name);
// Header names are RFC 9110 tokens; values may not hold CR, LF or NUL.
// Failures: "invalid_parameter" "A header name is not valid." /
// "A header value is not valid." (details `header`).
Status ValidateHeader(std::string_view name, std::string_view value);

// True when credentials may follow a redirect from one URL to the next:
// the same host and port, or the https upgrade of the same host on the
// default ports (http:80 to https:443).
bool KeepsCredentials(const security::URL& from, const security::URL& to);

// Resolves a host (no port, no brackets) into the addresses that may be
// dialled, or refuses it (usually with a coded error).
using DialGuard = std::function<Result<std::vector<security::IP>>(
    const ctx::Context&, const std::string& host)>;
// The strict guard (data sources, services) and the lighter guard
// (notification targets) over a lookup (empty: the system resolver).
DialGuard StrictGuard(security::LookupIP lookup = nullptr);
DialGuard TrustedGuard(security::LookupIP lookup = nullptr);

struct RedirectPolicy {
  bool follow = true;
  // Requests allowed in one call, the first included: 5 follows 4 redirects.
  int max_requests = 5;
  // Decides each redirect before it is followed, given the requests made so
  // far. Unset: refuse ("stopped after N redirects", kRedirect) at the limit.
  std::function<Status(const ctx::Context&, const security::URL& next,
                       int requests_so_far)>
      check;
  // Dropped when a redirect changes host or port or goes from https to
  // http; an http -> https upgrade of the same host on default ports keeps
  // them. Clients add the names of their own secret headers.
  std::vector<std::string> sensitive_headers = {
      "Authorization", "Proxy-Authorization", "Cookie"};
  // Replaces KeepsCredentials(previous hop, next) when set; it is given the
  // chain's first URL, for clients whose credentials belong to one origin.
  std::function<bool(const security::URL& first, const security::URL& next)>
      keeps_credentials;
  // Query parameters removed from the next URL (the rest re-encoded in name
  // order) whenever the sensitive headers are dropped.
  std::vector<std::string> sensitive_query;
};

struct Options {
  // Each TCP connection attempt, and the TLS handshake.
  std::chrono::milliseconds connect_timeout{10000};
  // From the end of sending the request to the status line.
  std::chrono::milliseconds header_timeout{30000};
  // Longest pause while the response body arrives; zero: none.
  std::chrono::milliseconds idle_timeout{0};
  // The whole call, redirects and body included; zero: only the context's.
  std::chrono::milliseconds total_timeout{0};
  // Required: without a guard every request is refused.
  DialGuard guard;
  RedirectPolicy redirects;
  // Off: environment proxy variables are ignored. On, connections to the
  // proxy are made by curl and only the target's name is vetted.
  bool proxy_from_environment = false;
  // Trusted roots replacing the system bundle (tests): PEM text or a file.
  std::string ca_pem;
  std::string ca_file;
  bool http2 = true;
  // Ask for gzip when the request names no Accept-Encoding; the body is
  // then decoded before it reaches the sink and the byte cap.
  bool accept_gzip = true;
  // Sent when the request has no User-Agent.
  std::string user_agent;
  // Above zero: a longer decoded body fails with kTooLarge.
  int64_t max_response_bytes = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::shared_ptr<BodySource> body;  // none: no body
  // Bytes of the body; below zero: body->Size(), else unknown (chunked).
  int64_t content_length = -1;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string url;         // of the final request
  int requests = 0;        // requests made, redirects included
  int http_version = 0;    // of the final answer: 10, 11, 20 or 30
  std::string body;        // when Do was given no sink
  bool truncated = false;  // the sink stopped reading early
};

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&);
  Client& operator=(const Client&);

  // Sends the request and delivers the final answer's body to sink (into
  // Response::body when sink is null). Any status is a Response; only
  // transport failures, refusals and time-outs are errors.
  Result<Response> Do(const ctx::Context& c, const Request& req,
                      BodySink* sink = nullptr) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

}  // namespace mirelo::httpc

#endif  // MIRELO_HTTPC_CLIENT_H_
