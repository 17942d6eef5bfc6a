/*
 * Builds, sends and downloads the outbound requests of the HTTP importer. PrepareHTTPURL merges
 * the configured query parameters, and an API key sent in the query, into the URL.
 * BuildHTTPRequest adds the method, the body, the configured headers and the authentication
 * header. Send runs the request on a public client that rechecks redirect targets and treats the
 * configured headers as sensitive on redirects, and turns transport errors into coded errors with
 * the password and username masked. Download wraps Send with a timeout and a CappedFileSink
 * writing to a descriptor, and reports a non-2xx status or an oversized body as an error.
 */
#include "importers/http.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "redact/redact.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

using encerr::Error;

Error InvalidParameter(std::string message) {
  return Error::New("invalid_parameter", std::move(message));
}

Error TooLargeDownload(int64_t cap) {
  return Error::New("download_too_large", "The remote file exceeds the maximum allowed size.",
                    {{"max_bytes", cap}});
}

// The views point into secrets, which outlives the call.
std::string Masked(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string_view> views(secrets.begin(), secrets.end());
  return redact::Redact(text, views);
}

// An unlisted code gives an empty string, which HTTPStatusError replaces with Error.
const char* ReasonPhrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 407: return "Proxy Authentication Required";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 414: return "Request URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    default: return "";
  }
}

// Streams a body into a descriptor under a cap; exactly the cap passes.
class CappedFileSink final : public httpc::BodySink {
 public:
  // The sink writes to fd but never closes it; the caller keeps ownership.
  CappedFileSink(int fd, int64_t cap) : fd_(fd), cap_(cap) {}
  // A non-2xx status refuses the body without setting over_, so Download reports the status
  // instead. A declared Content-Length above the cap is refused before any byte is written: with
  // cap 100, a declared 101 sets over_. A length that does not parse is ignored, and the running
  // count in Write decides.
  mirelo::Result<bool> Begin(int status, const httpc::Headers& headers) override {
    status_ = status;
    if (status < 200 || status > 299) return false;
    if (auto length = headers.Get("Content-Length")) {
      char* end = nullptr;
      long long declared = std::strtoll(length->c_str(), &end, 10);
      if (end != length->c_str() && declared > cap_) {
        over_ = true;
        return false;
      }
    }
    return true;
  }
  // The cap is checked before writing, so a chunk that would cross it writes nothing. With cap 100
  // and 90 bytes written, a 10-byte chunk passes and an 11-byte chunk is refused. Short writes
  // loop on the rest, and EINTR retries.
  mirelo::Result<bool> Write(std::string_view chunk) override {
    if (n_ + static_cast<int64_t>(chunk.size()) > cap_) {
      over_ = true;
      return false;
    }
    while (!chunk.empty()) {
      ssize_t w = ::write(fd_, chunk.data(), chunk.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(Error("write download: " + std::string(std::strerror(errno))));
      }
      n_ += w;
      chunk.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
  bool over() const { return over_; }

 private:
  int fd_;
  int64_t cap_;
  int64_t n_ = 0;
  int status_ = 0;
  bool over_ = false;
};

struct Built {
  httpc::Request request;
  std::vector<std::string> configured_headers;  // dropped on a redirect off the origin
};

// The type is matched trimmed and in any case, and empty means none. Basic needs a username but
// accepts an empty password. The password field carries the bearer token and the API key. A query
// API key adds no header, since PrepareHTTPURL already put it in the URL. A header API key, the
// default when api_key_in is empty, is checked like a configured header, and its canonical name
// joins secret_headers.
Status ApplyHTTPAuth(httpc::Headers& headers, const HTTPRequest& req,
                     std::vector<std::string>* secret_headers) {
  std::string type = strx::Lower(strx::TrimSpace(req.auth_type));
  if (type.empty() || type == "none") return Ok();
  if (type == "basic") {
    if (strx::IsBlank(req.username)) {
      return Fail(InvalidParameter("A username is required for Basic authentication."));
    }
    headers.Set("Authorization",
                "Basic " + codec::Base64Encode(req.username + ":" + req.password));
    return Ok();
  }
  if (type == "bearer") {
    if (strx::IsBlank(req.password)) return Fail(InvalidParameter("A bearer token is required."));
    // Trimmed before validation, so surrounding spaces never reach the header.
    std::string token = strx::Trim(req.password);
    MIRELO_RETURN_IF_ERROR(httpc::ValidateHeader("Authorization", token));
    headers.Set("Authorization", "Bearer " + token);
    return Ok();
  }
  if (type != "api_key") {
    return Fail(Error::New("invalid_parameter",
                           "Authentication must be None, Bearer Token, API Key, or Basic "
                           "Authentication.",
                           {{"auth_type", req.auth_type}}));
  }
  std::string name = strx::Trim(req.api_key_name);
  if (name.empty()) return Fail(InvalidParameter("An API key name is required."));
  if (strx::IsBlank(req.password)) return Fail(InvalidParameter("An API key is required."));
  std::string in = strx::Lower(strx::TrimSpace(req.api_key_in));
  if (in == "query") return Ok();
  if (!in.empty() && in != "header") {
    return Fail(Error::New("invalid_parameter",
                           "API key must be sent in a header or query parameter.",
                           {{"api_key_in", req.api_key_in}}));
  }
  if (strx::EqualFold(name, "Authorization")) {
    return Fail(InvalidParameter(
        "Do not set Authorization in headers. Use Bearer Token authentication instead."));
  }
  MIRELO_RETURN_IF_ERROR(ValidateHTTPHeaderName(name));
  MIRELO_RETURN_IF_ERROR(httpc::ValidateHeader(name, req.password));
  std::string canonical = httpc::CanonicalHeaderName(name);
  headers.Set(canonical, req.password);
  secret_headers->push_back(canonical);
  return Ok();
}

// A body is built only for POST; other methods ignore the body fields. A blank JSON body sends no
// body and no Content-Type, while a non-blank one must parse as JSON. Form keys are trimmed, blank
// ones are skipped, and a repeated key keeps its last value.
mirelo::Result<Built> BuildHTTPRequest(const HTTPRequest& req) {
  MIRELO_ASSIGN_OR_RETURN(security::URL url, PrepareHTTPURL(req));
  Built out;
  httpc::Request& r = out.request;
  r.method = strx::Upper(strx::TrimSpace(req.method));
  if (r.method.empty()) r.method = "GET";
  r.url = url.String();
  std::string content_type;
  if (r.method == "POST") {
    std::string body_type = strx::Lower(strx::TrimSpace(req.body_type));
    if (body_type.empty() || body_type == "json") {
      std::string body = strx::Trim(req.json_body);
      if (!body.empty()) {
        if (!nlohmann::json::accept(body)) {
          return Fail(InvalidParameter("The JSON request body is not valid."));
        }
        r.body = httpc::BytesBody(body);
        content_type = "application/json";
      }
    } else if (body_type == "form") {
      security::QueryValues form;
      for (const auto& p : req.form) {
        std::string key = strx::Trim(p.key);
        if (!key.empty()) form[key] = {p.value};
      }
      r.body = httpc::BytesBody(security::EncodeQuery(form));
      content_type = "application/x-www-form-urlencoded";
    } else {
      return Fail(Error::New("invalid_parameter", "Body type must be JSON or Form.",
                             {{"body_type", req.body_type}}));
    }
  }
  r.headers.Set("User-Agent", "Quarvel/1.0");
  r.headers.Set("Accept", "*/*");
  if (!content_type.empty()) r.headers.Set("Content-Type", content_type);
  for (const auto& p : req.headers) {
    std::string name = strx::Trim(p.key);
    if (name.empty()) continue;
    if (strx::EqualFold(name, "Authorization")) {
      return Fail(InvalidParameter(
          "Do not set Authorization in headers. Use Authentication instead."));
    }
    MIRELO_RETURN_IF_ERROR(ValidateHTTPHeaderName(name));
    MIRELO_RETURN_IF_ERROR(httpc::ValidateHeader(name, p.value));
    std::string canonical = httpc::CanonicalHeaderName(name);
    r.headers.Set(canonical, p.value);
    out.configured_headers.push_back(canonical);
  }
  // Authentication comes last and appends any API key header name to configured_headers.
  MIRELO_RETURN_IF_ERROR(ApplyHTTPAuth(r.headers, req, &out.configured_headers));
  return out;
}

}  // namespace

// Configured parameters overwrite same-named ones already in the URL. Two configured names that
// differ only in case, such as id and ID, are refused. A query API key may replace a parameter
// already in the URL, but not one configured here. The merged values are encoded back into
// raw_query.
mirelo::Result<security::URL> PrepareHTTPURL(const HTTPRequest& req) {
  MIRELO_ASSIGN_OR_RETURN(security::URL url, security::ParseOutboundURL(req.url));
  security::QueryValues values = security::ParseQuery(url.raw_query);
  std::vector<std::string> seen;
  for (const auto& p : req.query) {
    std::string key = strx::Trim(p.key);
    if (key.empty()) continue;
    std::string lower = strx::Lower(key);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) {
      return Fail(Error::New("invalid_parameter", "Query parameter names must be unique.",
                             {{"key", key}}));
    }
    seen.push_back(lower);
    values[key] = {p.value};
  }
  if (strx::Lower(strx::TrimSpace(req.auth_type)) == "api_key" &&
      strx::EqualFold(strx::TrimSpace(req.api_key_in), "query")) {
    std::string name = strx::Trim(req.api_key_name);
    if (name.empty()) return Fail(InvalidParameter("An API key name is required."));
    if (std::find(seen.begin(), seen.end(), strx::Lower(name)) != seen.end()) {
      return Fail(Error::New(
          "invalid_parameter",
          "That query parameter is already set. Do not duplicate the API key parameter.",
          {{"key", name}}));
    }
    values[name] = {req.password};
  }
  url.raw_query = security::EncodeQuery(values);
  url.force_query = false;
  return url;
}

// A trimmed name of 1 to 128 bytes with no space, control byte or colon passes the first check.
// The listed names, compared in lower case, govern the connection, message framing, host or
// cookies, and are refused.
Status ValidateHTTPHeaderName(std::string_view raw) {
  std::string_view name = strx::TrimSpace(raw);
  bool ok = !name.empty() && name.size() <= 128;
  for (unsigned char c : name) ok = ok && c >= 33 && c <= 127 && c != ':';
  if (!ok) return Fail(InvalidParameter("A header name is not valid."));
  static constexpr std::string_view kRefused[] = {
      "te", "host", "cookie", "trailer", "upgrade", "connection", "keep-alive", "content-length",
      "transfer-encoding", "proxy-authenticate", "proxy-authorization"};
  std::string lower = strx::Lower(name);
  for (std::string_view r : kRefused) {
    if (lower == r) {
      return Fail(Error::New("invalid_parameter", "That header cannot be set.",
                             {{"header", std::string(name)}}));
    }
  }
  return Ok();
}

// A 404 gives Request failed: HTTP 404 Not Found, and an unlisted status ends in Error.
Error HTTPStatusError(int status) {
  const char* reason = ReasonPhrase(status);
  std::string text = "Request failed: HTTP " + std::to_string(status) + " " +
                     (*reason != '\0' ? reason : "Error");
  return Error::New("download_failed", std::move(text), {{"status", status}});
}

// An already coded error keeps its code, and only its message is masked. Any other error is
// classified by kind and by words in its lower-cased text, in the order written, so a text naming
// both a timeout and TLS maps to url_timeout. A cancellation also uses url_timeout, and anything
// unmatched stays url_unreachable.
Error MapHTTPError(const Error& err, const std::vector<std::string>& secrets) {
  if (auto coded = encerr::As(err)) {
    Error out = *coded;
    out.set_message(Masked(out.message(), secrets));
    return out;
  }
  std::string text = strx::Lower(err.Text());
  auto has = [&](std::string_view w) { return text.find(w) != std::string::npos; };
  std::string code = "url_unreachable", message = "The URL could not be reached.";
  if (encerr::Is(err, ctx::kDeadlineExceeded) || has("timeout") || has("deadline")) {
    code = "url_timeout";
    message = "The request timed out.";
  } else if (encerr::Is(err, ctx::kCanceled)) {
    code = "url_timeout";
    message = "The request was cancelled.";
  } else if (encerr::Is(err, httpc::kTLS) || has("tls") || has("x509") || has("certificate")) {
    message = "TLS certificate verification failed.";
  } else if (encerr::Is(err, httpc::kDNS)) {
    message = "The hostname could not be resolved.";
  } else if (encerr::Is(err, httpc::kDial) && has("refused")) {
    message = "The connection was refused.";
  } else if (has("reset")) {
    message = "The connection was reset.";
  } else if (has("redirect")) {
    code = "url_redirect_not_allowed";
    message = "The redirect target is not allowed.";
  }
  return Error::New(code, Masked(message, secrets));
}

mirelo::Result<httpc::Response> HTTP::Send(const ctx::Context& c, const HTTPRequest& req,
                                           httpc::BodySink* sink) const {
  // Masked from the messages of mapped errors.
  const std::vector<std::string> secrets = {req.password, req.username};
  MIRELO_ASSIGN_OR_RETURN(Built built, BuildHTTPRequest(req));

  PublicClientSettings s;
  s.allow_private = options_.allow_private;
  s.connect_timeout = options_.connect_timeout;
  s.header_timeout = options_.header_timeout;
  s.max_redirects = options_.max_redirects;
  s.lookup = options_.lookup;
  s.guard = options_.guard;
  httpc::DialGuard guard = PublicGuard(s);
  bool allow_private = options_.allow_private;
  // Checks a redirect target. A target that does not parse as an outbound URL is refused. With
  // private addresses allowed, nothing more is checked. Otherwise the guard resolves the host:
  // url_not_allowed becomes the redirect refusal, and any other lookup error is returned as it is.
  s.validator = [guard, allow_private](const ctx::Context& cc, const security::URL& next) -> Status {
    auto target = security::ParseOutboundURL(next.String());
    auto refused = [] {
      return Error::New("url_redirect_not_allowed", "The redirect target is not allowed.");
    };
    if (!target) return Fail(refused());
    if (allow_private) return Ok();
    auto ips = guard(cc, target->Hostname());
    if (ips) return Ok();
    if (encerr::HasCode(ips.error(), "url_not_allowed")) return Fail(refused());
    return Fail(ips.error());
  };
  httpc::Options o = NewPublicHTTPClient(s).options();
  // The configured header names, including an API key header, are marked sensitive for the
  // client's redirect handling.
  for (const auto& name : built.configured_headers) o.redirects.sensitive_headers.push_back(name);
  httpc::Client client(std::move(o));

  auto resp = client.Do(c, built.request, sink);
  if (!resp) {
    // A request the client rejects as malformed is reported as an invalid URL, with a fixed
    // message.
    if (encerr::Is(resp.error(), httpc::kBadRequest)) {
      return Fail(Error::New("invalid_url", "The URL is not valid."));
    }
    return Fail(MapHTTPError(resp.error(), secrets));
  }
  return resp;
}

mirelo::Result<HTTPFetched> HTTP::Download(const ctx::Context& parent, const HTTPRequest& req,
                                           int fd) const {
  // A zero or negative download_timeout falls back to 120000 ms, two minutes.
  auto timeout = options_.download_timeout.count() > 0 ? options_.download_timeout
                                                       : std::chrono::milliseconds(120000);
  ctx::Context c = parent.WithTimeout(timeout);
  // Likewise, a cap of zero or less falls back to kDefaultMaxBytes.
  int64_t cap = options_.max_bytes > 0 ? options_.max_bytes : kDefaultMaxBytes;
  CappedFileSink sink(fd, cap);
  MIRELO_ASSIGN_OR_RETURN(httpc::Response resp, Send(c, req, &sink));
  // The status is checked first, so an error response is reported by its status and never as too
  // large.
  if (resp.status < 200 || resp.status > 299) return Fail(HTTPStatusError(resp.status));
  if (sink.over()) return Fail(TooLargeDownload(cap));
  // Headers that are missing give empty strings.
  return HTTPFetched{resp.headers.Get("Content-Disposition").value_or(""),
                     resp.headers.Get("Content-Type").value_or(""), resp.url};
}

// The same table as ReasonPhrase, with an empty string for unlisted codes.
const char* HTTPReasonPhrase(int status) { return ReasonPhrase(status); }

}  // namespace mirelo::importers
