/*
 * Sends one outbound HTTP call for a public-data source and turns its result or failure into that
 * source's wording. Transport::Do parses the URL, checks the host through the dial guard and adds
 * credentials only when host and port match the configured root. The body is read through
 * CappedSink, so an oversized answer is refused. Each call builds a fresh client whose redirect
 * check repeats the limit and guard checks, and the client is told which header and query names
 * carry credentials. MapFetchError and the secret helpers keep credential values out of returned
 * errors.
 */
#include "publicdata/transport.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "dataset/origin.h"
#include "redact/redact.h"
#include "strx/ascii.h"

namespace mirelo::publicdata {
namespace {

using encerr::Error;

Error RedirectRefused() {
  return Error::New("url_redirect_not_allowed", "The redirect target is not allowed.");
}

Error Unreachable() { return Error::New("url_unreachable", "The URL could not be reached."); }

// Keeps a 2xx or any other answer's body up to the cap and notes a declared
// or actual length beyond it.
class CappedSink final : public httpc::BodySink {
 public:
  explicit CappedSink(int64_t cap) : cap_(cap) {}
  // The status argument is ignored, so the cap applies to error answers too. A Content-Length that
  // parses to a number above the cap refuses the body before any of it is read; one that does not
  // parse is left to Write.
  mirelo::Result<bool> Begin(int, const httpc::Headers& headers) override {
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
  mirelo::Result<bool> Write(std::string_view chunk) override {
    // A chunk that would take the body past the cap is refused whole, and data_ keeps what came
    // before it.
    if (static_cast<int64_t>(data_.size() + chunk.size()) > cap_) {
      over_ = true;
      return false;
    }
    data_.append(chunk);
    return true;
  }
  bool over() const { return over_; }
  std::string& data() { return data_; }

 private:
  int64_t cap_;
  std::string data_;
  bool over_ = false;
};

// The views point into secrets, so the vector must not outlive it.
std::vector<std::string_view> Views(std::span<const std::string> secrets) {
  std::vector<std::string_view> out;
  for (const auto& s : secrets) out.push_back(s);
  return out;
}

}  // namespace

Error Sentence::Make() const { return Error::New(code, message); }

bool SameHost(const security::URL& a, const security::URL& b) {
  return strx::EqualFold(a.Hostname(), b.Hostname()) && a.Port() == b.Port();
}

bool CredentialsFollow(const security::URL& first, const security::URL& next) {
  return SameHost(first, next) && httpc::KeepsCredentials(first, next);
}

bool LooksLikeHTML(std::string_view body) {
  std::string lower = strx::Lower(strx::TrimSpace(body));
  return lower.starts_with("<!doctype html") || lower.starts_with("<html");
}

bool LooksLikeJSON(std::string_view body) {
  std::string_view t = strx::TrimSpace(body);
  return !t.empty() && (t.front() == '{' || t.front() == '[');
}

bool HasSecret(std::string_view text, std::span<const std::string> secrets, bool fold) {
  std::string lower = fold ? strx::Lower(text) : std::string(text);
  for (const auto& s : secrets) {
    // Secrets no longer than redact::kShortSecret are skipped, so an empty or very short password
    // never matches. With fold, both sides are lowercased.
    if (s.size() <= redact::kShortSecret) continue;
    if (lower.find(fold ? strx::Lower(s) : s) != std::string::npos) return true;
  }
  return false;
}

std::string MaskSecrets(std::string_view text, std::span<const std::string> secrets) {
  auto views = Views(secrets);
  return redact::Redact(text, views);
}

// Rules are tried in order and a status of 0 matches any code, so a 0 rule hides every rule after
// it; with no match a default Sentence is returned.
const Sentence& StatusSentence(int status, std::span<const StatusRule> rules) {
  for (const StatusRule& r : rules) {
    if (r.status == status || r.status == 0) return r.sentence;
  }
  static const Sentence kNone;
  return kNone;
}

Transport::Transport(Settings settings, Wording wording, Credentials credentials)
    : settings_(std::move(settings)),
      wording_(std::move(wording)),
      credentials_(std::move(credentials)) {}

// A max_bytes of zero or less falls back to kDefaultMaxBytes.
int64_t Transport::cap() const {
  return settings_.max_bytes > 0 ? settings_.max_bytes : kDefaultMaxBytes;
}

Result<security::URL> Transport::ParseURL(std::string_view text) const {
  auto parsed = security::ParseOutboundURL(strx::TrimSpace(text));
  if (!parsed) {
    // Only the invalid_url code is rewritten into this source's wording; other parse errors pass
    // through.
    if (encerr::HasCode(parsed.error(), "invalid_url")) return Fail(wording_.invalid_url.Make());
    return Fail(parsed.error());
  }
  return parsed;
}

httpc::DialGuard Transport::Guard() const {
  // With private addresses allowed, a literal IP is used without lookup, and names go through
  // settings_.lookup or the system resolver; any failure or empty answer becomes url_unreachable.
  if (settings_.allow_private) {
    security::LookupIP lookup = settings_.lookup;
    return [lookup](const ctx::Context& c,
                    const std::string& host) -> mirelo::Result<std::vector<security::IP>> {
      if (auto ip = security::IP::Parse(host)) return std::vector<security::IP>{*ip};
      auto ips = lookup ? lookup(c, host) : security::SystemLookup(c, host);
      if (!ips || ips->empty()) return Fail(Unreachable());
      return ips;
    };
  }
  // Otherwise the configured guard, or the strict one, decides. Its errors pass unchanged, and
  // only an empty list becomes url_unreachable.
  httpc::DialGuard inner = settings_.guard ? settings_.guard : httpc::StrictGuard(settings_.lookup);
  return [inner](const ctx::Context& c,
                 const std::string& host) -> mirelo::Result<std::vector<security::IP>> {
    auto ips = inner(c, host);
    if (ips && ips->empty()) return Fail(Unreachable());
    return ips;
  };
}

// Zero settings take defaults: 10 s to connect, 30 s for headers and 5 redirects. Proxies from the
// environment are not used.
httpc::Client Transport::HTTPClient() const {
  httpc::Options o;
  o.connect_timeout = settings_.connect_timeout.count() > 0 ? settings_.connect_timeout
                                                            : std::chrono::milliseconds(10000);
  o.header_timeout = settings_.header_timeout.count() > 0 ? settings_.header_timeout
                                                          : std::chrono::milliseconds(30000);
  o.guard = Guard();
  o.proxy_from_environment = false;
  o.http2 = true;
  int limit = settings_.max_redirects > 0 ? settings_.max_redirects : 5;
  o.redirects.max_requests = limit;
  httpc::DialGuard guard = o.guard;
  bool allow_private = settings_.allow_private;
  o.redirects.check = [limit, guard, allow_private](const ctx::Context& c,
                                                    const security::URL& next,
                                                    int requests) -> Status {
    // With the default limit of 5, a check called with requests at 5 or more refuses the redirect.
    if (requests >= limit) {
      return Fail(Error::New("url_redirect_not_allowed", "Too many redirects."));
    }
    auto target = security::ParseOutboundURL(next.String());
    if (!target) return Fail(RedirectRefused());
    // Each redirect target is re-parsed with the outbound rules. With private addresses allowed no
    // host check follows; otherwise a guard refusal becomes the redirect wording and other guard
    // errors pass as they are.
    if (allow_private) return Ok();
    auto ips = guard(c, target->Hostname());
    if (ips) return Ok();
    if (encerr::HasCode(ips.error(), "url_not_allowed")) return Fail(RedirectRefused());
    return Fail(ips.error());
  };
  // The names of every credential header and query parameter are handed to the client, so a
  // redirect that does not keep credentials can drop them.
  for (const auto& h : credentials_.headers) o.redirects.sensitive_headers.push_back(h.name);
  for (const auto& [name, value] : credentials_.query) o.redirects.sensitive_query.push_back(name);
  o.redirects.keeps_credentials = CredentialsFollow;
  return httpc::Client(std::move(o));
}

Result<Answer> Transport::Do(const ctx::Context& c, const Call& call) const {
  MIRELO_ASSIGN_OR_RETURN(security::URL url, ParseURL(call.url));
  // The first host is checked here, before any request is built, so a refused host fails early.
  if (!settings_.allow_private) {
    auto ips = Guard()(c, url.Hostname());
    if (!ips) return Fail(ips.error());
  }

  // Credentials belong to the configured root alone; links a remote
  // document names get bare requests.
  bool credentialed = false;
  // Credentials go out only when the root parses, has a host, and matches url in host (ignoring
  // case) and port; an unparsable or hostless root sends every call bare.
  if (auto root = security::ParseURL(strx::TrimSpace(settings_.root)); root && !root->host.empty()) {
    credentialed = SameHost(*root, url);
  }
  if (credentialed && !credentials_.query.empty()) {
    security::QueryValues values = security::ParseQuery(url.raw_query);
    // A configured parameter replaces any same-named one already in the URL instead of adding a
    // second value.
    for (const auto& [name, value] : credentials_.query) values[name] = {value};
    url.raw_query = security::EncodeQuery(values);
  }

  httpc::Request req;
  req.method = call.method.empty() ? "GET" : call.method;
  req.url = url.String();
  req.headers.Set("User-Agent", kUserAgent);
  req.headers.Set("Accept", call.accept.empty() ? kDefaultAccept : call.accept);
  if (!call.body.empty()) {
    req.headers.Set("Content-Type", call.content_type);
    req.body = httpc::BytesBody(call.body);
  }
  if (credentialed) {
    for (const auto& h : credentials_.headers) req.headers.Set(h.name, h.value);
  }

  CappedSink sink(cap());
  auto resp = HTTPClient().Do(c, req, &sink);
  if (!resp) {
    if (encerr::Is(resp.error(), httpc::kBadRequest)) return Fail(wording_.invalid_url.Make());
    return Fail(MapFetchError(resp.error()));
  }
  // Checked after a successful response: a refused body is reported as too large with the cap as
  // max_bytes, even when the status was an error.
  if (sink.over()) {
    return Fail(Error::New(wording_.too_large.code, wording_.too_large.message,
                           {{"max_bytes", cap()}}));
  }
  Answer out;
  out.status = resp->status;
  out.body = std::move(sink.data());
  out.content_type = resp->headers.Get("Content-Type").value_or("");
  // Falls back to the request URL when the client reports none.
  out.final_url = resp->url.empty() ? req.url : resp->url;
  return out;
}

// Coded errors keep their code but get secrets masked in the message and the url detail redacted;
// other errors are classified from their lowercased text.
Error Transport::MapFetchError(const Error& err) const {
  const auto& secrets = credentials_.secrets;
  if (auto coded = encerr::As(err)) {
    Error out = *coded;
    out.set_message(MaskSecrets(out.message(), secrets));
    if (out.has_details() && out.details().contains("url") && out.details()["url"].is_string()) {
      out.SetDetail("url", dataset::RedactURL(out.details()["url"].get<std::string>()));
    }
    return out;
  }
  std::string text = strx::Lower(err.Text());
  // An uncoded error whose text contains a secret becomes the plain unreachable wording, so none
  // of its text is returned.
  if (HasSecret(text, secrets, true)) return wording_.unreachable.Make();
  // A time-out is recognised by the deadline error or by "timeout" or "deadline" in the text;
  // "redirect" in the text maps to the refusal wording.
  if (encerr::Is(err, ctx::kDeadlineExceeded) || text.find("timeout") != std::string::npos ||
      text.find("deadline") != std::string::npos) {
    return wording_.timeout.Make();
  }
  if (text.find("redirect") != std::string::npos) return RedirectRefused();
  return wording_.unreachable.Make();
}

}  // namespace mirelo::publicdata
