// The transport of the public-data readers: documents fetched from
// endpoints a user typed in, under the address guard, with credentials
// that belong to one configured root.
//
// Every request is screened three times: its host before anything is sent,
// the addresses actually dialled, and every redirect target. Credentials go
// only to the configured root's host and port (ports compared as written)
// and are dropped from a redirect that leaves the first request's host and
// port or goes from https to http, so links a remote document names never
// carry them elsewhere. Bodies are capped, redirect chains bounded, and
// every failure becomes a coded error in the reader's own words, with no
// credential of 4 bytes or more in its message and no raw transport text.
//
// A Transport holds settings only; Do may run on many threads at once.
#ifndef MIRELO_PUBLICDATA_TRANSPORT_H_
#define MIRELO_PUBLICDATA_TRANSPORT_H_

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/context.h"
#include "encerr/result.h"
#include "httpc/client.h"
#include "security/guard.h"
#include "security/url.h"

namespace mirelo::publicdata {

inline constexpr int64_t kDefaultMaxBytes = 8388608;  // 8 MiB
inline constexpr std::string_view kUserAgent = "Quarvel/1.0";
inline constexpr std::string_view kDefaultAccept = "application/json, application/geo+json, */*";

// One coded failure: a code and the sentence shown with it.
struct Sentence {
  std::string code;
  std::string message;
  encerr::Error Make() const;
};

// A reader's codes and sentences for the failures the transport raises
// itself; the shared codes ("url_not_allowed", "url_unreachable",
// "url_redirect_not_allowed") stay as they are.
struct Wording {
  Sentence invalid_url;  // a URL that fails the outbound check
  Sentence too_large;    // given the details {"max_bytes": cap}
  Sentence timeout;
  Sentence unreachable;
};

// What a reader's authentication puts on requests to the root.
struct Credentials {
  std::vector<httpc::Header> headers;
  // Query parameters set on the request URL (replacing values of the same
  // name; the query is then written in name order).
  std::vector<std::pair<std::string, std::string>> query;
  // Values that never reach a message.
  std::vector<std::string> secrets;
};

// A reader's sign-in settings, the same for every public-data reader that
// offers Basic, bearer or API-key access.
struct Auth {
  std::string type;  // "none" or blank, "basic", "bearer", "api_key"
  std::string username;
  std::string password;      // the password, bearer token or API key
  std::string api_key_name;  // blank in header mode: "X-API-Key"
  std::string api_key_in;    // "header" (also blank) or "query"
};

// The headers or query parameters that carry auth, with the values to keep
// out of messages; refuses incomplete settings and header names or values
// that would split the header block.
Result<Credentials> CredentialsFor(const Auth& auth);

struct Settings {
  // The configured root: credentials go only to its host and port.
  std::string root;
  // Skip the address guard everywhere. Never set by the server.
  bool allow_private = false;
  int64_t max_bytes = 0;                         // zero or below: 8 MiB
  std::chrono::milliseconds connect_timeout{0};  // zero or below: 10 s
  std::chrono::milliseconds header_timeout{0};   // zero or below: 30 s
  int max_redirects = 0;                         // requests per chain; zero or below: 5
  security::LookupIP lookup;                     // empty: the system resolver
  // Replaces the strict guard over lookup. Set only by tests, to let a
  // loopback peer count as public.
  httpc::DialGuard guard;
};

struct Call {
  std::string method = "GET";
  std::string url;     // absolute
  std::string accept;  // empty: kDefaultAccept
  std::string body;    // sent, with content_type, when not empty
  std::string content_type = "application/json";
};

// An answer of any status.
struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
  std::string final_url;  // of the request that produced the answer
};

class Transport {
 public:
  Transport(Settings settings, Wording wording, Credentials credentials);

  // ParseOutboundURL of the text; any refusal is the reader's invalid_url.
  Result<security::URL> ParseURL(std::string_view text) const;
  // Checks, sends and reads one request. Failures: invalid_url, the
  // guard's codes (before sending, at dialling, at redirects: "Too many
  // redirects." / "The redirect target is not allowed."), too_large
  // {max_bytes} (a declared length or a body above the cap; exactly the
  // cap passes) and MapFetchError's.
  Result<Answer> Do(const ctx::Context& c, const Call& call) const;
  // A coded error in the chain with the secrets masked (and a text "url"
  // detail redacted); otherwise, by the lower-cased text: a secret in it
  // unreachable, a time-out timeout, "redirect" "url_redirect_not_allowed"
  // "The redirect target is not allowed.", anything else unreachable.
  encerr::Error MapFetchError(const encerr::Error& err) const;

  int64_t cap() const;
  const Wording& wording() const { return wording_; }
  const std::vector<std::string>& secrets() const { return credentials_.secrets; }

 private:
  httpc::DialGuard Guard() const;
  httpc::Client HTTPClient() const;

  Settings settings_;
  Wording wording_;
  Credentials credentials_;
};

// Host names equal ignoring case and ports equal as written (":443" and no
// port differ).
bool SameHost(const security::URL& a, const security::URL& b);
// Whether credentials of a chain whose first request went to `first` may
// go on to `next`: the same host and port as written, and not from https
// to http.
bool CredentialsFollow(const security::URL& first, const security::URL& next);
// The trimmed, lower-cased body begins with "<!doctype html" or "<html".
bool LooksLikeHTML(std::string_view body);
// The trimmed body begins with "{" or "[".
bool LooksLikeJSON(std::string_view body);
// Whether a secret of 4 bytes or more occurs in the text: exactly, or
// ignoring case.
bool HasSecret(std::string_view text, std::span<const std::string> secrets, bool fold);
// The text with every secret of 4 bytes or more replaced by "***".
std::string MaskSecrets(std::string_view text, std::span<const std::string> secrets);

// One row of a status table; status 0 matches any status.
struct StatusRule {
  int status;
  Sentence sentence;
};
// The sentence of the first row for the status.
const Sentence& StatusSentence(int status, std::span<const StatusRule> rules);

}  // namespace mirelo::publicdata

#endif  // MIRELO_PUBLICDATA_TRANSPORT_H_
