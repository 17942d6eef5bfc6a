// The Google OAuth 2.0 steps of connecting Drive: whether the installation
// has a client, the consent URL for a state, the code exchange, the refresh
// of an access token before each use of Drive, the revocation of a token,
// fresh states and the sanitising of the path the browser returns to.
//
// Token requests are form posts to Google's token endpoint; the client id
// and secret travel as form parameters. An OAuth value is never changed
// after it is built; calls share nothing.
#ifndef MIRELO_GDRIVE_OAUTH_H_
#define MIRELO_GDRIVE_OAUTH_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "ctx/context.h"
#include "encerr/result.h"
#include "httpc/client.h"
#include "timex/timex.h"

namespace mirelo::gdrive {

// The one scope asked for: read and write access to all of the user's files.
inline constexpr std::string_view kDriveScope = "https://www.googleapis.com/auth/drive";

// What an exchange or refresh yields. Both token texts are secrets: Clear
// them once stored or used.
struct Token {
  std::string access_token;
  std::string refresh_token;
  timex::TimePoint expiry{};  // the epoch when Google gave no lifetime
  std::string scopes;         // Google's space-separated list
  bool HasExpiry() const { return expiry != timex::TimePoint{}; }
  void Clear();
};

// Google's endpoints; a blank auth_url means Google's own three.
struct Endpoint {
  std::string auth_url;
  std::string token_url;
  std::string revoke_url;
};

struct OAuth {
  std::string client_id;
  std::string client_secret;
  std::string redirect_url;
  Endpoint endpoint;
  // Vets the connections to Google (tests); unset: the strict guard, its
  // refusals counted as Google being unreachable.
  httpc::DialGuard guard;
  // Stand-ins for the token requests (tests); unset: Google is asked.
  std::function<Result<Token>(const ctx::Context&, std::string_view code)> exchange_fn;
  std::function<Result<Token>(const ctx::Context&, std::string_view refresh)> refresh_fn;
  std::function<Status(const ctx::Context&, std::string_view token)> revoke_fn;

  // Client id, secret and redirect URL all non-blank.
  bool Configured() const;
  // With access_type=offline and prompt=consent, so a refresh token comes
  // with every consent.
  Result<std::string> AuthCodeURL(std::string_view state) const;
  Result<Token> Exchange(const ctx::Context& c, std::string_view code) const;
  // The answer's refresh token, or the given one when Google sends none.
  Result<Token> Refresh(const ctx::Context& c, std::string_view refresh_token) const;
  // Does not require Configured; 400 (already invalid) counts as success.
  Status Revoke(const ctx::Context& c, std::string_view token) const;
};

// 64 lower-case hexadecimal characters from 32 random bytes.
Result<std::string> NewState();

// A local path to send the browser to: the path of value when it is a plain
// local reference, decoded, without query or fragment; otherwise "/".
std::string SafeReturnTo(std::string_view value);

}  // namespace mirelo::gdrive

#endif  // MIRELO_GDRIVE_OAUTH_H_
