// The "http" kind's request: one configured call to a web API (method,
// URL, query, headers, authentication, body), and its download into an
// open file. The STAC and CKAN importers fetch credentialed files with it.
//
// Every host passes the address guard before the request, at connection
// time and at every redirect. On a redirect that changes host or port or
// goes from https to http, the credentials and every configured header are
// dropped. No failure message carries the request's secrets.
#ifndef MIRELO_IMPORTERS_HTTP_H_
#define MIRELO_IMPORTERS_HTTP_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "importers/adapter.h"
#include "importers/download.h"

namespace mirelo::importers {

struct HTTPOptions {
  bool disable = false;
  bool allow_private = false;  // never set by the server
  int64_t max_bytes = 0;       // zero or below: 256 MiB
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds download_timeout{0};  // the whole call; zero or below: 120 s
  std::chrono::milliseconds header_timeout{0};
  int max_redirects = 0;
  security::LookupIP lookup;
  httpc::DialGuard guard;  // tests only
};

// What a download reports, untrimmed.
struct HTTPFetched {
  std::string disposition;
  std::string content_type;
  std::string final_url;
};

// What a test of an HTTP/API source learnt from one real request.
struct HTTPProbe {
  int status_code = 0;
  std::string content_type;  // trimmed
  int64_t size = 0;          // declared length when 1 or more, else bytes read
  std::string filename;      // the name an import would choose
};

class HTTP final : public Adapter {
 public:
  HTTP() = default;
  explicit HTTP(HTTPOptions options) : options_(std::move(options)) {}

  importers::Descriptor Descriptor() const override;
  std::string Kind() const override { return "http"; }
  // Downloads the response into input/ under the name its headers, its
  // URL or its first bytes give, then identifies it. The origin keeps the
  // URL without its query.
  Outcome Materialize(const ctx::Context& c, const Request& req) const override;
  // Sends the configured request once and reads the whole body (within
  // the cap) without keeping it; the status is judged after the body, so
  // an oversized error answer is "download_too_large".
  mirelo::Result<HTTPProbe> Probe(const ctx::Context& c, const HTTPRequest& req) const;

  // Sends the request and writes a 2xx body into fd from its current
  // position (data written before a failure stays; the caller removes the
  // file). Failures: the request's refusals ("invalid_parameter",
  // "invalid_url"), the guard's, "download_failed" "Request failed: HTTP
  // <code> <reason>" {status}, "download_too_large" {max_bytes} and the
  // transport's "url_*" codes, secrets masked.
  mirelo::Result<HTTPFetched> Download(const ctx::Context& c, const HTTPRequest& req,
                                       int fd) const;

  const HTTPOptions& options() const { return options_; }

 private:
  // Builds the request and sends it with a fresh guarded client; transport
  // failures come back through MapHTTPError.
  mirelo::Result<httpc::Response> Send(const ctx::Context& c, const HTTPRequest& req,
                                       httpc::BodySink* sink) const;

  HTTPOptions options_;
};

// The test's success text: "Connected", then the status line,
// Content-Type, size and file name when known.
std::string HTTPProbeMessage(const HTTPProbe* probe);
// "1023 B", "1.5 KB", "10 MB": 1024-based, ties to even.
std::string FormatHTTPSize(int64_t bytes);
// The media type of a Content-Type value, without parameters.
std::string MimeMedia(std::string_view content_type);
// The standard reason phrase of a status, or "".
const char* HTTPReasonPhrase(int status);

// The request URL: the configured query laid over the URL's own (names
// unique ignoring case), a query API key added, written in name order.
mirelo::Result<security::URL> PrepareHTTPURL(const HTTPRequest& req);
// "invalid_parameter" unless a token of 1 to 128 visible ASCII bytes
// without ":" that is not a hop-by-hop or framing header.
Status ValidateHTTPHeaderName(std::string_view name);
// "download_failed" "Request failed: HTTP <code> <reason>" {status}.
encerr::Error HTTPStatusError(int status);
// A transport failure in the request's words, secrets (longer than 3
// bytes) masked.
encerr::Error MapHTTPError(const encerr::Error& err, const std::vector<std::string>& secrets);

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_HTTP_H_
