/*
 * Sends one outbound request for a caller and turns failures into coded, user-facing errors.
 * Client::Do parses the URL, normalises the method, and builds headers from fixed defaults,
 * ApplyAuth and the caller's headers minus reserved names. It then takes transport options either
 * from the client's own http options or from trusted-guard defaults, and adds a redirect check if
 * none is set. The response body goes into a size-capped sink and is returned with the status and
 * elapsed time; transport failures pass through MapError, which masks the auth secrets.
 * PublicOnlyClient prebuilds options with the strict guard and a public-address redirect check,
 * and StatusError turns a status and body into a coded error.
 */
#include "httpout/client.h"

#include <array>
#include <nlohmann/json.hpp>

#include "encerr/error.h"
#include "encerr/quote.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::httpout {
namespace {

using encerr::Error;
using std::chrono::milliseconds;

// Names that the caller's extra headers may not set; Do skips them silently, while
// ValidateHeaderName rejects them with an error.
constexpr std::array<std::string_view, 13> kReservedHeaders = {
    "host",
    "content-length",
    "transfer-encoding",
    "connection",
    "keep-alive",
    "upgrade",
    "te",
    "trailer",
    "proxy-authorization",
    "proxy-authenticate",
    "authorization",
    "content-type",
    "cookie"};

bool BlockedHeader(std::string_view name) {
  std::string n = strx::Lower(strx::TrimSpace(name));
  for (auto r : kReservedHeaders) {
    if (r == n) return true;
  }
  return false;
}

bool Contains(const std::string& text, std::string_view needle) {
  return text.find(needle) != std::string::npos;
}

// Invalid UTF-8 sequences dropped, so a character cut at the limit
// disappears.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [rune, len] = strx::DecodeRune(s, i);
    // A replacement rune of length 1 marks a byte that did not decode; a real U+FFFD takes three
    // bytes and is kept.
    if (!(rune == 0xFFFD && len == 1)) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// Trimmed; longer than 240 bytes: the first 240 bytes (backed off to a
// character boundary, so the detail stays valid UTF-8) and "…".
std::string Clip(std::string_view s) {
  s = strx::TrimSpace(s);
  constexpr size_t kMax = 240;
  if (s.size() <= kMax) return std::string(s);
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "…";
}

// Masks secrets in the message and in each string-valued detail; numbers and other detail values
// are left unchanged.
void Redact(Error& err, const std::vector<std::string>& secrets) {
  err.set_message(RedactText(err.message(), secrets));
  if (!err.has_details()) return;
  nlohmann::json details = err.details();
  for (auto& [key, value] : details.items()) {
    if (value.is_string())
      value = RedactText(value.get<std::string>(), secrets);
  }
  err.set_details(details);
}

Error New(const char* code, const char* message) {
  return Error::New(code, message);
}

// Only letters, digits and the listed punctuation are allowed; an empty string fails.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                  std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

Status ApplyAuth(httpc::Headers& headers, const Auth& auth) {
  std::string type = strx::Lower(strx::TrimSpace(auth.type));
  // The type is matched trimmed and case-insensitively; empty or "none" sets no Authorization
  // header, and any other unknown type fails.
  if (type == "basic") {
    if (strx::TrimSpace(auth.username).empty()) {
      return Fail(New("invalid_parameter",
                      "A username is required for Basic authentication."));
    }
    static constexpr char kB64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = auth.username + ":" + auth.secret, out;
    // Standard base64 with '=' padding, turning each group of three input bytes into four
    // characters: a 4-byte input such as "ab:c" gives eight characters ending in "==".
    for (size_t i = 0; i < in.size(); i += 3) {
      uint32_t n = static_cast<unsigned char>(in[i]) << 16;
      if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
      if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
      out.push_back(kB64[(n >> 18) & 63]);
      out.push_back(kB64[(n >> 12) & 63]);
      out.push_back(i + 1 < in.size() ? kB64[(n >> 6) & 63] : '=');
      out.push_back(i + 2 < in.size() ? kB64[n & 63] : '=');
    }
    // Only the username must be non-blank; an empty secret still produces a header.
    headers.Set("Authorization", "Basic " + out);
  } else if (type == "bearer") {
    std::string_view token = strx::TrimSpace(auth.secret);
    if (token.empty())
      return Fail(New("invalid_parameter", "A bearer token is required."));
    headers.Set("Authorization", "Bearer " + std::string(token));
  } else if (!type.empty() && type != "none") {
    return Fail(Error::New("invalid_parameter",
                           "Authentication must be None, Basic, or Bearer.",
                           {{"auth_type", auth.type}}));
  }
  // Extra auth headers with a blank name or value are skipped; the rest must pass
  // ValidateHeaderName, so a reserved name such as Authorization fails the whole request instead
  // of being dropped.
  for (const Header& h : auth.headers) {
    std::string_view name = strx::TrimSpace(h.name);
    if (name.empty() || strx::TrimSpace(h.value).empty()) continue;
    MIRELO_RETURN_IF_ERROR(ValidateHeaderName(name));
    headers.Set(httpc::CanonicalHeaderName(name), h.value);
  }
  return Ok();
}

}  // namespace

// Order is secret, username, then each auth header value; empty or short entries stay in the list
// and are skipped later by RedactText.
std::vector<std::string> Auth::Secrets() const {
  std::vector<std::string> out = {secret, username};
  for (const Header& h : headers) out.push_back(h.value);
  return out;
}

// A zero or negative field picks its default (120 s total, 10 s connect, 30 s headers, 5
// redirects, 8192 response bytes), so max_redirects cannot ask for zero redirects.
milliseconds Client::TimeoutOrDefault() const {
  return timeout.count() > 0 ? timeout : milliseconds(120000);
}
milliseconds Client::ConnectTimeoutOrDefault() const {
  return connect_timeout.count() > 0 ? connect_timeout : milliseconds(10000);
}
milliseconds Client::HeaderTimeoutOrDefault() const {
  return header_timeout.count() > 0 ? header_timeout : milliseconds(30000);
}
int Client::MaxRedirectsOrDefault() const {
  return max_redirects > 0 ? max_redirects : 5;
}
int64_t Client::MaxResponseOrDefault() const {
  return max_response > 0 ? max_response : 8192;
}

mirelo::Result<Result> Client::Do(const ctx::Context& parent,
                                  const OutboundRequest& req) const {
  MIRELO_ASSIGN_OR_RETURN(security::URL url,
                          security::ParseOutboundURL(req.url));
  std::string method = strx::Upper(strx::TrimSpace(req.method));
  if (method.empty()) method = "POST";
  // A positive per-request timeout takes precedence over the client's timeout.
  milliseconds deadline =
      req.timeout.count() > 0 ? req.timeout : TimeoutOrDefault();
  ctx::Context c = parent.WithTimeout(deadline);
  // An invalid method is reported with the same invalid_url error as a bad URL.
  if (!IsToken(method))
    return Fail(New("invalid_url", "The URL is not valid."));

  httpc::Request hreq;
  hreq.method = method;
  hreq.url = url.String();
  hreq.body = req.body;
  // A length of zero or less is passed to the transport as -1.
  hreq.content_length = req.content_length > 0 ? req.content_length : -1;
  hreq.headers.Set("User-Agent", "Quarvel/1.0");
  hreq.headers.Set("Accept", "*/*");
  if (!req.content_type.empty())
    hreq.headers.Set("Content-Type", req.content_type);
  MIRELO_RETURN_IF_ERROR(ApplyAuth(hreq.headers, req.auth));
  // Caller headers are set after the defaults and the auth headers; reserved names and empty
  // values are skipped without error.
  for (const auto& [raw_name, value] : req.headers) {
    std::string_view name = strx::TrimSpace(raw_name);
    if (name.empty() || value.empty() || BlockedHeader(name)) continue;
    hreq.headers.Set(httpc::CanonicalHeaderName(name), value);
  }
  // Collected once so that every error path below masks the same values.
  std::vector<std::string> secrets = req.auth.Secrets();

  httpc::Options opt;
  // A set http is copied whole, so the client's timeouts and trusted-guard defaults do not apply
  // to it; only the redirect check (when empty) and the sensitive header names below are added.
  if (http) {
    opt = *http;
  } else {
    opt.connect_timeout = ConnectTimeoutOrDefault();
    opt.header_timeout = HeaderTimeoutOrDefault();
    opt.guard = httpc::TrustedGuard(lookup);
    opt.accept_gzip = true;
    opt.http2 = true;
    opt.proxy_from_environment = false;
  }
  // An existing check is kept, as with PublicOnlyClient, so its public-only check is not replaced
  // by this trusted one.
  if (!opt.redirects.check) {
    int limit = MaxRedirectsOrDefault();
    security::LookupIP lk = lookup;
    opt.redirects.check = [limit, lk](const ctx::Context& rc,
                                      const security::URL& next,
                                      int requests_so_far) -> Status {
      if (requests_so_far >= limit) {
        return Fail(New("url_redirect_not_allowed", "Too many redirects."));
      }
      auto refused = [] {
        return Fail(New("url_redirect_not_allowed",
                        "The redirect target is not allowed."));
      };
      // The next URL is re-parsed with the same outbound rules, and its host must resolve through
      // ResolveTrustedIPs using the same lookup; failing either step refuses the hop.
      auto parsed = security::ParseOutboundURL(next.String());
      if (!parsed) return refused();
      if (!security::ResolveTrustedIPs(rc, parsed->Hostname(), lk))
        return refused();
      return Ok();
    };
  }
  // The user's secret headers do not follow a redirect to another origin.
  for (const Header& h : req.auth.headers) {
    std::string_view name = strx::TrimSpace(h.name);
    if (!name.empty()) opt.redirects.sensitive_headers.emplace_back(name);
  }

  // Captures the body up to MaxResponseOrDefault bytes, 8192 by default.
  httpc::StringSink snippet(MaxResponseOrDefault());
  auto start = ctx::Clock::now();
  auto resp = httpc::Client(opt).Do(c, hreq, &snippet);
  if (!resp) {
    // A bad-request failure from the transport becomes invalid_url; every other failure goes
    // through MapError.
    if (encerr::Is(resp.error(), httpc::kBadRequest)) {
      return Fail(New("invalid_url", "The URL is not valid."));
    }
    return Fail(*MapError(resp.error(), secrets));
  }
  Result out;
  out.status_code = resp->status;
  out.snippet = ValidUTF8(snippet.data());
  // Measured around the whole transport call, including the body capture into the sink.
  out.duration = ctx::Clock::now() - start;
  return out;
}

// Builds the options up front and stores them in http, so Do copies them and keeps this redirect
// check; the timeouts come from a fresh client, so they are always the 10 s and 30 s defaults.
Client PublicOnlyClient(milliseconds timeout, security::LookupIP lookup) {
  Client client;
  client.timeout = timeout;
  client.lookup = lookup;
  httpc::Options opt;
  opt.connect_timeout = client.ConnectTimeoutOrDefault();
  opt.header_timeout = client.HeaderTimeoutOrDefault();
  opt.guard = httpc::StrictGuard(lookup);
  opt.accept_gzip = true;
  opt.http2 = true;
  opt.proxy_from_environment = false;
  const int limit = client.MaxRedirectsOrDefault();
  opt.redirects.check = [limit, lookup](const ctx::Context& rc, const security::URL& next,
                                        int requests_so_far) -> Status {
    if (requests_so_far >= limit) {
      return Fail(New("url_redirect_not_allowed", "Too many redirects."));
    }
    auto parsed = security::ParseOutboundURL(next.String());
    // Unlike the check in Do, the next host must resolve through ResolvePublicIPs.
    if (!parsed || !security::ResolvePublicIPs(rc, parsed->Hostname(), lookup)) {
      return Fail(New("url_redirect_not_allowed", "The redirect target is not allowed."));
    }
    return Ok();
  };
  client.http = std::move(opt);
  return client;
}

// The trimmed name must be 1 to 128 bytes of visible ASCII without ':' and must not be reserved;
// in the reserved case the name is added to the error details.
Status ValidateHeaderName(std::string_view raw) {
  std::string_view name = strx::TrimSpace(raw);
  bool ok = !name.empty() && name.size() <= 128;
  for (unsigned char c : name) {
    if (c < 0x21 || c >= 0x7F || c == ':') ok = false;
  }
  if (!ok) return Fail(New("invalid_parameter", "A header name is not valid."));
  if (BlockedHeader(name)) {
    return Fail(Error::New("invalid_parameter", "That header cannot be set.",
                           {{"header", std::string(name)}}));
  }
  return Ok();
}

std::string RedactText(std::string_view text,
                       const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const auto& s : secrets) {
    // Secrets under 4 bytes are never masked, so empty or short values do not blank out text.
    // Example: the secret "abcd" turns "xabcdyabcd" into "x***y***"; secrets are applied in order,
    // each to the previous result.
    if (s.size() < 4) continue;
    std::string next;
    size_t pos = 0;
    while (true) {
      size_t hit = out.find(s, pos);
      if (hit == std::string::npos) break;
      next.append(out, pos, hit - pos);
      next += "***";
      pos = hit + s.size();
    }
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

Error StatusError(int status, std::string_view body,
                  const std::vector<std::string>& secrets) {
  std::string masked = RedactText(body, secrets);
  // The status is always in the details; "detail" is added only when the masked body is non-empty,
  // clipped to 240 bytes.
  nlohmann::json details = {{"status", status}};
  if (!masked.empty()) details["detail"] = Clip(masked);
  const char* code = "webhook_failed";
  const char* message = "The webhook rejected the request.";
  // 401 and 403 change both the code and the message; 404, 429, 5xx and anything below 400 (such
  // as 200 or 302) change only the message; other 4xx codes such as 400 keep the default.
  if (status == 401 || status == 403) {
    code = "webhook_auth_failed";
    message = "Authentication was rejected by the webhook.";
  } else if (status == 404) {
    message = "The webhook endpoint was not found.";
  } else if (status == 429) {
    message = "The webhook rejected the request (too many requests).";
  } else if (status >= 500) {
    message = "The webhook returned a server error.";
  } else if (status < 400) {
    message = "The webhook returned an unexpected status.";
  }
  return Error::New(code, message, details);
}

std::optional<Error> MapError(const std::optional<Error>& failure,
                              const std::vector<std::string>& secrets) {
  if (!failure) return std::nullopt;
  const Error& err = *failure;
  // An already-coded error is returned after masking; errors mapped by the rules carry only the
  // fixed code and message from the table, with none of the original text.
  if (auto coded = encerr::As(err)) {
    Redact(*coded, secrets);
    return coded;
  }
  // First match wins. A rule matches when the failure carries one of its
  // tags or its text holds one of its needles; kBoth rules need both.
  enum Match { kEither, kBoth };
  struct Rule {
    std::vector<std::string_view> tags;
    std::vector<std::string_view> needles;
    Match match;
    const char* code;
    const char* message;
  };
  // Built on the first call and shared by all later calls.
  static const std::vector<Rule>* rules = new std::vector<Rule>{
      {{ctx::kDeadlineExceeded},
       {"timeout", "deadline"},
       kEither,
       "url_timeout",
       "The request timed out."},
      {{ctx::kCanceled},
       {},
       kEither,
       "url_timeout",
       "The request was cancelled."},
      {{httpc::kTLS},
       {"tls", "x509", "certificate"},
       kEither,
       "webhook_unreachable",
       "TLS negotiation failed."},
      {{httpc::kDNS},
       {},
       kEither,
       "webhook_unreachable",
       "The hostname could not be resolved."},
      {{httpc::kDial},
       {"refused"},
       kBoth,
       "webhook_unreachable",
       "The connection was refused."},
      {{httpc::kDial, httpc::kNet},
       {"reset"},
       kBoth,
       "webhook_unreachable",
       "The connection was reset."},
      {{},
       {"redirect"},
       kEither,
       "url_redirect_not_allowed",
       "The redirect target is not allowed."},
  };
  // Needles are matched against the lower-cased error text.
  std::string text = strx::Lower(err.Text());
  for (const Rule& r : *rules) {
    bool tagged = false, said = false;
    for (auto t : r.tags) tagged = tagged || encerr::Is(err, t);
    for (auto n : r.needles) said = said || Contains(text, n);
    // Example: a failure tagged kNet with text "connection reset by peer" misses the first four
    // rules and the kDial-only refused rule, then matches the reset rule by tag and needle; order
    // matters, so "timeout" in the text wins over a TLS tag.
    if (r.match == kBoth ? (tagged && said) : (tagged || said))
      return New(r.code, r.message);
  }
  // Fallback used when no rule matched.
  return New("webhook_unreachable", "The URL could not be reached.");
}

}  // namespace mirelo::httpout
