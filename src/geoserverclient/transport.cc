/*
 * Sends one request per call to Do and turns each failure into a coded error worded by a Profile,
 * which supplies the service name, code prefix, message keys and unsafe words. Do builds the URL
 * from the settings' base and the call's path and query, then sets up httpc with default timeouts,
 * the dial guard, the environment proxy and a redirect check pinned to the first host name. Bodies
 * pass through a sink that caps a success body at max_bytes and an error body at 1 MiB. Transport
 * failures go through MapTransportError, and statuses of 400 and above go through ErrorText and
 * MapStatus, unless the profile sets its own mapping.
 */
#include "geoserverclient/transport.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "ctx/context.h"
#include "security/url.h"
#include "strx/ascii.h"

namespace mirelo::publishing {
namespace {

using encerr::Error;
using json = nlohmann::json;

// The details carry {"status": n} only for a positive status, so a zero status leaves the error
// without details.
Error Coded(std::string code, std::string message, int status) {
  if (status > 0) return Error::New(std::move(code), std::move(message), json{{"status", status}});
  return Error::New(std::move(code), std::move(message));
}

// Searches depth first. A string is trimmed. An array yields its first element with text. An
// object yields the profile's message keys in order, and then each member in the JSON object's
// iteration order. For example, {"x":{"ExceptionText":"deep"}} has no top-level key, so the walk
// enters "x" and returns "deep".
std::string FindText(const Profile& p, const json& v) {
  if (v.is_string()) return strx::Trim(v.get<std::string>());
  if (v.is_array()) {
    for (const json& e : v) {
      if (std::string t = FindText(p, e); !t.empty()) return t;
    }
    return "";
  }
  if (!v.is_object()) return "";
  for (const std::string& key : p.message_keys) {
    auto it = v.find(key);
    // A message key whose value is not a string, or is blank, is skipped here, and the member walk
    // below may still reach it.
    if (it != v.end() && it->is_string() && !strx::IsBlank(it->get<std::string>())) {
      return strx::Trim(it->get<std::string>());
    }
  }
  for (const auto& [key, member] : v.items()) {
    if (std::string t = FindText(p, member); !t.empty()) return t;
  }
  return "";
}

// Keeps up to `cap` bytes and notes a longer body.
class CapSink final : public httpc::BodySink {
 public:
  // The sink keeps at most cap bytes. For example, with cap 10, 8 bytes held and a 5-byte chunk,
  // it appends 2 bytes, marks over_ and returns false.
  explicit CapSink(int64_t cap) : cap_(cap) {}
  Result<bool> Write(std::string_view chunk) override {
    if (static_cast<int64_t>(data_.size() + chunk.size()) > cap_) {
      data_.append(chunk.substr(0, static_cast<size_t>(cap_ - static_cast<int64_t>(data_.size()))));
      over_ = true;
      return false;
    }
    data_.append(chunk);
    return true;
  }
  std::string data_;
  bool over_ = false;

 private:
  int64_t cap_;
};

}  // namespace

// The words are matched against the lower-cased text, so the profile's unsafe words must be
// written in lower case to match at all.
std::string UserSafeMessage(const Profile& p, std::string_view text, std::string_view fallback) {
  std::string_view t = strx::TrimSpace(text);
  if (t.empty() || t.front() == '<' || t.front() == '{') return std::string(fallback);
  std::string lower = strx::Lower(t);
  for (const std::string& w : p.unsafe_words) {
    if (lower.find(w) != std::string::npos) return std::string(fallback);
  }
  return std::string(t.substr(0, 240));
}

bool LooksLikeHTML(std::string_view body) {
  std::string lower = strx::Lower(strx::TrimSpace(body));
  return lower.starts_with("<!doctype") || lower.find("<html") != std::string::npos;
}

// A parse failure gives a discarded value instead of throwing, and only a top-level object is
// searched. An array, a bare string or a non-JSON body comes back as the trimmed body.
std::string ErrorText(const Profile& p, std::string_view body) {
  std::string candidate = strx::Trim(body);
  json v = json::parse(body, nullptr, false);
  if (v.is_object()) {
    if (std::string found = FindText(p, v); !found.empty()) return found;
  }
  return candidate;
}

// 401, 403, 404, 408, 502, 503 and 504 always use fixed sentences and ignore the remote text. Only
// 409, 400 and the catch-all below may show it.
Error MapStatus(const Profile& p, int status, std::string_view candidate, std::string_view body) {
  const std::string& s = p.service;
  std::string text = strx::Trim(candidate);
  switch (status) {
    case 401:
      return Coded(p.prefix + "_auth_failed", s + " authentication failed.", status);
    case 403:
      return Coded(p.prefix + "_access_denied", s + " access denied.", status);
    case 404:
      return Coded(p.prefix + "_not_found", "The " + s + " resource was not found.", status);
    case 408:
    case 504:
      return Coded("timeout", "The " + s + " request timed out.", status);
    case 502:
    case 503:
      return Coded(p.UnreachableCode(), s + " is unreachable.", status);
    case 409:
      return Coded(p.conflict_code, UserSafeMessage(p, text, p.conflict_fallback), status);
    case 400:
      return Coded(p.InvalidCode(),
                   UserSafeMessage(p, text, "The " + s + " request is not valid."), status);
    default:
      break;
  }
  const std::string unexpected = s + " returned an unexpected response.";
  // This is tested before HTML, so a 500 HTML page reads "unexpected response" rather than the
  // profile's not_api sentence.
  if (status >= 500) return Coded(p.prefix + "_unexpected", unexpected, status);
  if (LooksLikeHTML(body)) return Coded(p.InvalidCode(), p.not_api, status);
  return Coded(p.prefix + "_unexpected", UserSafeMessage(p, text, unexpected), status);
}

Error MapTransportError(const Profile& p, const Error& err) {
  // Coded errors pass unchanged, for example the redirect refusals raised by Do's check, which
  // keep their own code and message.
  if (auto coded = encerr::As(err)) return *coded;
  const std::string timeout = "The " + p.service + " request timed out.";
  const std::string tls = "Could not establish a TLS connection to " + p.service + ".";
  if (encerr::Is(err, ctx::kDeadlineExceeded) || encerr::Is(err, ctx::kCanceled) ||
      encerr::Is(err, httpc::kTimeout)) {
    return Error::New("timeout", timeout);
  }
  if (encerr::Is(err, httpc::kTLS)) return Error::New(p.UnreachableCode(), tls);
  // Tags are checked first; untagged errors are then sorted by words in their text. TLS words come
  // before timeout words, so "tls: handshake timeout" maps to the TLS sentence. Anything else
  // counts as unreachable.
  std::string lower = strx::Lower(err.Text());
  for (std::string_view w : {"tls:", "certificate", "x509:"}) {
    if (lower.find(w) != std::string::npos) return Error::New(p.UnreachableCode(), tls);
  }
  for (std::string_view w : {"timeout", "deadline exceeded", "timed out"}) {
    if (lower.find(w) != std::string::npos) return Error::New("timeout", timeout);
  }
  return Error::New(p.UnreachableCode(), p.service + " is unreachable.");
}

Result<std::string> RequestURL(const Profile& p, std::string_view base, const Call& call) {
  std::string path = call.path;
  // The base is joined as given, so it is expected to be normalised already; this only supplies a
  // missing "/".
  if (!path.starts_with("/")) path.insert(0, "/");
  auto url = security::ParseURL(std::string(base) + path);
  if (!url || url->host.empty()) {
    return Fail(Error::New(p.InvalidCode(), "The " + p.service + " URL is not valid."));
  }
  // A non-empty query replaces any query in the base, and each pair is added under its name. An
  // empty query leaves the base's query as it stands.
  if (!call.query.empty()) {
    security::QueryValues values;
    for (const auto& [k, v] : call.query) values[k].push_back(v);
    url->raw_query = security::EncodeQuery(values);
    url->force_query = false;
  }
  return url->String();
}

// The user and password are encoded exactly as given, so spaces are kept; the tests rely on this
// with the password " pw ".
httpc::Header BasicAuth(std::string_view user, std::string_view password) {
  std::string pair = std::string(user) + ":" + std::string(password);
  return {"Authorization", "Basic " + codec::Base64Encode(pair)};
}

httpc::Header BearerAuth(std::string_view token) {
  return {"Authorization", "Bearer " + std::string(token)};
}

// Walks the cause chain. Only coded errors with details count, and the status must be stored as an
// integer to match.
bool HasStatus(const Error& err, int status) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (!e->coded() || !e->has_details()) continue;
    auto it = e->details().find("status");
    if (it != e->details().end() && it->is_number_integer() && it->get<int>() == status) {
      return true;
    }
  }
  return false;
}

Result<Answer> Do(const ctx::Context& c, const Profile& p, const Settings& s, const Call& call) {
  MIRELO_ASSIGN_OR_RETURN(std::string target, RequestURL(p, s.base_url, call));
  // The URL is parsed again only to take the first host name, which the redirect check compares
  // against.
  auto first = security::ParseURL(target);
  if (!first) return Fail(Error::New(p.InvalidCode(), "The " + p.service + " URL is not valid."));

  httpc::Options o;
  o.connect_timeout =
      s.connect_timeout.count() > 0 ? s.connect_timeout : std::chrono::milliseconds(10000);
  o.header_timeout =
      s.header_timeout.count() > 0 ? s.header_timeout : std::chrono::milliseconds(30000);
  o.total_timeout = call.timeout;
  o.guard = s.guard ? s.guard : httpc::TrustedGuard();
  o.proxy_from_environment = true;
  o.http2 = true;
  const int limit = s.max_redirects > 0 ? s.max_redirects : 5;
  // One request above the limit is allowed, so the check below refuses first. For example, with
  // limit 5 the caller gets the coded "Too many redirects" error rather than httpc's own cap.
  o.redirects.max_requests = limit + 1;  // the check below refuses first
  const std::string first_host = strx::Lower(first->Hostname());
  const Profile* prof = &p;
  o.redirects.check = [limit, first_host, prof](const ctx::Context&, const security::URL& next,
                                                int requests) -> Status {
    if (requests >= limit) {
      return Fail(Error::New(prof->UnreachableCode(),
                             "Too many redirects from " + prof->service + "."));
    }
    // Only host names are compared, lower-cased, so a redirect to another port or scheme on the
    // same name passes; the credential rules for such hops are httpc's.
    std::string host = strx::Lower(next.Hostname());
    if (!first_host.empty() && host != first_host) {
      return Fail(Error::New(prof->UnreachableCode(),
                             prof->service + " redirected to a different host.",
                             json{{"host", host}}));
    }
    return Ok();
  };

  httpc::Request req;
  req.method = call.method;
  req.url = target;
  // Accept is set first so that the settings' headers can replace it. The call's content type is
  // set last and wins over both.
  req.headers.Set("Accept", "application/json");
  for (const httpc::Header& h : s.headers) req.headers.Set(h.name, h.value);
  if (!call.content_type.empty()) req.headers.Set("Content-Type", call.content_type);
  req.body = call.body;

  const int64_t cap = s.max_bytes > 0 ? s.max_bytes : kDefaultMaxBytes;
  // Error answers are kept to 1 MiB whatever the cap; a success body is
  // read to one byte past the cap to tell an oversize answer.
  class Sink final : public httpc::BodySink {
   public:
    // A caller sink receives the success body as it arrives. ok_ then stays empty and never marks
    // over_, so such a body is not capped.
    Sink(int64_t cap, httpc::BodySink* out) : ok_(cap), err_(kErrorBodyBytes), out_(out) {}
    Result<bool> Begin(int status, const httpc::Headers& headers) override {
      // Error answers never reach the caller's sink; they always go to err_, capped at 1 MiB.
      failed_ = status >= 400;
      if (!failed_ && out_ != nullptr) return out_->Begin(status, headers);
      return true;
    }
    Result<bool> Write(std::string_view chunk) override {
      if (failed_) return err_.Write(chunk);
      return out_ != nullptr ? out_->Write(chunk) : ok_.Write(chunk);
    }
    CapSink ok_;
    CapSink err_;
    httpc::BodySink* out_;
    bool failed_ = false;
  } sink(cap, call.sink);

  httpc::Client client(std::move(o));
  auto resp = client.Do(c, req, &sink);
  if (!resp) {
    return Fail(p.map_transport ? p.map_transport(resp.error())
                                : MapTransportError(p, resp.error()));
  }
  Answer a;
  a.status = resp->status;
  a.headers = resp->headers;
  // An error is judged by status alone, even when the error body overflowed its 1 MiB cap, so
  // download_too_large applies only to success bodies.
  if (a.status >= 400) {
    const std::string& body = sink.err_.data_;
    if (p.map_status) return Fail(p.map_status(a.status, body));
    return Fail(MapStatus(p, a.status, ErrorText(p, body), body));
  }
  if (sink.ok_.over_) {
    return Fail(Error::New("download_too_large",
                           "The " + p.service + " response exceeds the maximum allowed size.",
                           json{{"max_bytes", cap}}));
  }
  a.body = std::move(sink.ok_.data_);
  return a;
}

}  // namespace mirelo::publishing
