/*
 * Carries out the Google OAuth 2.0 calls: it builds the consent URL, posts authorization-code and
 * refresh-token grants, and revokes tokens. Each call uses a fresh HTTP client that does not
 * follow redirects and has a 30-second total timeout. Exchange and Refresh go through TokenRequest
 * unless the OAuth value holds a replacement function, then trim the token and map any error under
 * a label naming the step. SafeReturnTo and HasControl reduce a browser-supplied path to a local
 * path or "/".
 */
#include "gdrive/oauth.h"

#include <string.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "gdrive/client.h"
#include "gdrive/errors.h"
#include "security/url.h"
#include "strx/ascii.h"

namespace mirelo::gdrive {
namespace {

using encerr::Error;
using nlohmann::json;

constexpr std::string_view kGoogleAuthURL = "https://accounts.google.com/o/oauth2/auth";
constexpr std::string_view kGoogleTokenURL = "https://oauth2.googleapis.com/token";
constexpr std::string_view kGoogleRevokeURL = "https://oauth2.googleapis.com/revoke";
constexpr std::chrono::milliseconds kOAuthTimeout{30000};
constexpr size_t kMaxTokenAnswer = 1 << 20;
constexpr size_t kMaxRevokeAnswer = 65536;

// explicit_bzero overwrites the bytes in place and is not optimised away, so the secret is erased
// from this buffer before clear() empties it.
void WipeString(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// A custom endpoint is used only when auth_url is non-blank; then all three URLs come from it,
// trimmed. With a blank auth_url, Google's three URLs are used even if token_url or revoke_url was
// set.
Endpoint EndpointOf(const OAuth& o) {
  if (!strx::IsBlank(o.endpoint.auth_url)) {
    Endpoint e = o.endpoint;
    e.auth_url = strx::Trim(e.auth_url);
    e.token_url = strx::Trim(e.token_url);
    e.revoke_url = strx::Trim(e.revoke_url);
    return e;
  }
  return {std::string(kGoogleAuthURL), std::string(kGoogleTokenURL),
          std::string(kGoogleRevokeURL)};
}

httpc::Client HTTPOf(const OAuth& o) {
  httpc::Options opts;
  opts.guard = GoogleGuard(o.guard);
  opts.total_timeout = kOAuthTimeout;
  // Because redirects are not followed, a 3xx answer reaches the caller's status checks unchanged.
  opts.redirects.follow = false;
  opts.user_agent = "quarvel";
  return httpc::Client(opts);
}

// Posts one grant to the token endpoint and reads the token out of its
// answer; a refusal carries Google's body for the mapping.
Result<Token> TokenRequest(const ctx::Context& c, const OAuth& o, security::QueryValues form) {
  form["client_id"] = {strx::Trim(o.client_id)};
  form["client_secret"] = {strx::Trim(o.client_secret)};
  std::string body = security::EncodeQuery(form);
  for (auto& [k, values] : form) {
    for (std::string& v : values) WipeString(v);
  }
  httpc::Request req;
  req.method = "POST";
  req.url = EndpointOf(o).token_url;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  req.body = httpc::BytesBody(std::move(body));
  httpc::StringSink sink(kMaxTokenAnswer);
  MIRELO_ASSIGN_OR_RETURN(httpc::Response res, HTTPOf(o).Do(c, req, &sink));
  if (res.status < 200 || res.status > 299) {
    return Fail(TokenEndpointFailure(res.status, sink.data()));
  }
  // Parsing with exceptions off gives a discarded value on malformed JSON instead of throwing;
  // valid JSON that is not an object, such as an array, is refused as well.
  json doc = json::parse(sink.data(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail(Error("oauth2: cannot parse token answer"));
  }
  Token t;
  if (auto it = doc.find("access_token"); it != doc.end() && it->is_string()) {
    t.access_token = strx::Trim(it->get<std::string>());
  }
  if (t.access_token.empty()) return Fail(Error("oauth2: server response missing access_token"));
  if (auto it = doc.find("refresh_token"); it != doc.end() && it->is_string()) {
    t.refresh_token = strx::Trim(it->get<std::string>());
  }
  // Only a positive numeric expires_in sets expiry, truncated: 3599.9 gives now plus 3599 seconds.
  // Zero, negative or string values leave the epoch, which HasExpiry reads as no lifetime.
  if (auto it = doc.find("expires_in"); it != doc.end() && it->is_number() &&
                                        it->get<double>() > 0) {
    t.expiry = std::chrono::system_clock::now() +
               std::chrono::seconds(static_cast<int64_t>(it->get<double>()));
  }
  if (auto it = doc.find("scope"); it != doc.end() && it->is_string()) {
    t.scopes = strx::Trim(it->get<std::string>());
  }
  return t;
}

// True for any byte below 32 or equal to 127; bytes of 128 and above, as in UTF-8 text, pass.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto u = static_cast<unsigned char>(ch);
    return u < 32 || u == 127;
  });
}

}  // namespace

void Token::Clear() {
  WipeString(access_token);
  WipeString(refresh_token);
}

bool OAuth::Configured() const {
  return !strx::IsBlank(client_id) && !strx::IsBlank(client_secret) &&
         !strx::IsBlank(redirect_url);
}

Result<std::string> OAuth::AuthCodeURL(std::string_view state) const {
  if (!Configured()) return Fail(NotConfigured());
  std::string s(strx::TrimSpace(state));
  if (s.empty()) {
    return Fail(Error::New("gdrive_invalid_state", "Google Drive authorization state is missing."));
  }
  security::QueryValues q = {
      {"access_type", {"offline"}},
      {"client_id", {strx::Trim(client_id)}},
      {"prompt", {"consent"}},
      {"redirect_uri", {strx::Trim(redirect_url)}},
      {"response_type", {"code"}},
      {"scope", {std::string(kDriveScope)}},
      {"state", {s}},
  };
  const std::string base = EndpointOf(*this).auth_url;
  return base + (base.find('?') == std::string::npos ? "?" : "&") + security::EncodeQuery(q);
}

Result<Token> OAuth::Exchange(const ctx::Context& c, std::string_view code) const {
  if (!Configured()) return Fail(NotConfigured());
  std::string trimmed(strx::TrimSpace(code));
  if (trimmed.empty()) return Fail(AuthDenied());
  // exchange_fn, when set, replaces the HTTP request and receives the trimmed code; otherwise the
  // code is posted with the redirect_uri that AuthCodeURL put in the consent URL.
  Result<Token> t = exchange_fn
                        ? exchange_fn(c, trimmed)
                        : TokenRequest(c, *this,
                                       {{"grant_type", {"authorization_code"}},
                                        {"code", {trimmed}},
                                        {"redirect_uri", {strx::Trim(redirect_url)}}});
  WipeString(trimmed);
  if (!t) return Fail(MapOAuthError(t.error(), "exchange"));
  // Trimmed again because a result from exchange_fn never passed through TokenRequest's trimming.
  t->access_token = strx::Trim(t->access_token);
  t->refresh_token = strx::Trim(t->refresh_token);
  t->scopes = strx::Trim(t->scopes);
  return t;
}

Result<Token> OAuth::Refresh(const ctx::Context& c, std::string_view refresh_token) const {
  if (!Configured()) return Fail(NotConfigured());
  std::string given(strx::TrimSpace(refresh_token));
  if (given.empty()) return Fail(AuthExpired());
  Result<Token> t = refresh_fn ? refresh_fn(c, given)
                               : TokenRequest(c, *this,
                                              {{"grant_type", {"refresh_token"}},
                                               {"refresh_token", {given}}});
  if (!t) {
    WipeString(given);
    return Fail(MapOAuthError(t.error(), "refresh"));
  }
  t->access_token = strx::Trim(t->access_token);
  t->refresh_token = strx::Trim(t->refresh_token);
  t->scopes = strx::Trim(t->scopes);
  // Google may omit refresh_token on a refresh; the non-blank token passed in is copied into the
  // result before being wiped, so a successful refresh always carries one.
  if (t->refresh_token.empty()) t->refresh_token = given;
  WipeString(given);
  return t;
}

Status OAuth::Revoke(const ctx::Context& c, std::string_view token) const {
  std::string t(strx::TrimSpace(token));
  // A blank token succeeds without any request, and no client configuration is needed.
  if (t.empty()) return Ok();
  if (revoke_fn) {
    Status st = revoke_fn(c, t);
    WipeString(t);
    return st;
  }
  httpc::Request req;
  req.method = "POST";
  req.url = EndpointOf(*this).revoke_url;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = httpc::BytesBody("token=" + security::QueryEscape(t));
  WipeString(t);
  httpc::StringSink sink(kMaxRevokeAnswer);
  auto res = HTTPOf(*this).Do(c, req, &sink);
  if (!res) {
    // An error matching httpc::kBadRequest becomes an internal error; every other transport error
    // goes through MapOAuthError.
    if (encerr::Is(res.error(), httpc::kBadRequest)) return Fail(encerr::WrapInternal());
    return Fail(MapOAuthError(res.error(), "revoke"));
  }
  // Any status below 400, and 400 itself, counts as revoked; 401 or 503 become gdrive_unreachable
  // with the status in details.
  if (res->status < 400 || res->status == 400) return Ok();
  return Fail(Error::New("gdrive_unreachable", "Google Drive is unavailable.",
                         json{{"status", res->status}}));
}

Result<std::string> NewState() {
  auto hex = codec::RandomHex(32);
  if (!hex) return Fail(encerr::WrapInternal());
  return hex;
}

std::string SafeReturnTo(std::string_view value) {
  const std::string_view v = strx::TrimSpace(value);
  auto acceptable = [](std::string_view p) {
    return p.starts_with("/") && !p.starts_with("//") && p.find('\\') == std::string_view::npos;
  };
  if (!acceptable(v) || v.find("://") != std::string_view::npos ||
      v.find_first_of("\r\n") != std::string_view::npos) {
    return "/";
  }
  auto parsed = security::ParseURL(v);
  if (!parsed || !parsed->scheme.empty() || !parsed->host.empty() || parsed->user) return "/";
  // The decoded path is checked again because decoding can create what the raw text lacked:
  // "/%2Fevil.example" becomes "//evil.example" and fails, and "/a%09b" gains a tab.
  std::string path = parsed->path.empty() ? "/" : parsed->path;
  if (!acceptable(path) || HasControl(path)) return "/";
  return path;
}

}  // namespace mirelo::gdrive
