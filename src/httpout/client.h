// The outbound HTTP client of webhook deliveries, Job notifications and the
// webhook test: one request with a bounded deadline to a user-configured
// endpoint, vetted by the lighter address guard on every connection and
// redirect, with None, Basic or Bearer authentication and custom headers,
// reading at most a small snippet of the answer. Every failure is a coded
// error in which the caller's secrets are masked.
#ifndef MIRELO_HTTPOUT_CLIENT_H_
#define MIRELO_HTTPOUT_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.h"
#include "encerr/result.h"
#include "httpc/body.h"
#include "httpc/client.h"
#include "security/guard.h"

namespace mirelo::httpout {

struct Header {
  std::string name;
  std::string value;
};

struct Auth {
  std::string type;      // none, basic or bearer in any letter case, or empty
  std::string username;  // basic
  std::string secret;    // the password of basic, the token of bearer
  std::vector<Header> headers;
  // Texts to mask in errors: the secret, the username, each header value.
  std::vector<std::string> Secrets() const;
};

struct OutboundRequest {
  std::string method;  // trimmed and upper-cased; empty means POST
  std::string url;
  // Read while sending (pass the reading end of a pipe for large bodies).
  std::shared_ptr<httpc::BodySource> body;
  std::string content_type;
  int64_t content_length = 0;  // zero or below: unknown, streamed
  Auth auth;
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds timeout{0};  // zero or below: the client's
};

// The answer of a call that reached the endpoint, whatever its status.
struct Result {
  int status_code = 0;
  std::chrono::nanoseconds duration{
      0};               // from sending until the snippet was read
  std::string snippet;  // start of the body, valid UTF-8
};

// Fields at zero (or below) take their defaults. A plain value: Do may run
// on many threads at once, each call with connections of its own.
struct Client {
  std::chrono::milliseconds timeout{0};          // 120 s: the whole call
  std::chrono::milliseconds connect_timeout{0};  // 10 s: each attempt, and TLS
  std::chrono::milliseconds header_timeout{0};  // 30 s: waiting for the headers
  int max_redirects = 0;                        // 5: requests in one call
  int64_t max_response = 0;                     // 8192: snippet bytes
  security::LookupIP lookup;                    // empty: system resolver
  // A prepared engine configuration used instead of the guarded default
  // (its guard, time-outs and trust roots apply); the redirect check below
  // is installed only when it has none of its own.
  std::optional<httpc::Options> http;

  std::chrono::milliseconds TimeoutOrDefault() const;
  std::chrono::milliseconds ConnectTimeoutOrDefault() const;
  std::chrono::milliseconds HeaderTimeoutOrDefault() const;
  int MaxRedirectsOrDefault() const;
  int64_t MaxResponseOrDefault() const;

  // Sends the request. A 404 or 500 answer is a Result; callers decide which
  // statuses count as success (StatusError).
  mirelo::Result<Result> Do(const ctx::Context& c,
                            const OutboundRequest& req) const;
};

// A client like the default one, but the endpoint and every redirect must
// pass the strict guard of data URLs: for deployments where strangers
// choose the endpoints and must not reach internal services.
Client PublicOnlyClient(std::chrono::milliseconds timeout,
                        security::LookupIP lookup = nullptr);

// Checks a header name users save: 1 to 128 printable ASCII bytes without
// space or ':' ("A header name is not valid."), and none of the reserved
// names ("That header cannot be set.", details `header`).
Status ValidateHeaderName(std::string_view name);

// The coded error for a refused status; the body is masked and clipped into
// details `detail` beside `status`.
encerr::Error StatusError(int status, std::string_view body,
                          const std::vector<std::string>& secrets);

// The coded error for a transport failure, secrets masked; nullopt for none.
std::optional<encerr::Error> MapError(
    const std::optional<encerr::Error>& failure,
    const std::vector<std::string>& secrets);

// Each secret of 4 bytes or more replaced by "***", in list order.
std::string RedactText(std::string_view text,
                       const std::vector<std::string>& secrets);

}  // namespace mirelo::httpout

#endif  // MIRELO_HTTPOUT_CLIENT_H_
