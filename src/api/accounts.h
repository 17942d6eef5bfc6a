// What the API needs of the accounts service: identify callers, sign in and
// out, and the caller's own profile and access tokens. AuthAccounts serves
// it from the accounts package; tests may put an in-memory one in its place.
#ifndef MIRELO_API_ACCOUNTS_H_
#define MIRELO_API_ACCOUNTS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/principal.h"
#include "encerr/result.h"

namespace mirelo::api {

// The request headers that carry a caller's identity.
struct Credentials {
  std::string authorization;  // the Authorization header, as sent
  std::string cookie;         // the Cookie header lines joined with "; "
};

struct SignIn {
  Principal principal;
  // Set-Cookie values of the new session, in order.
  std::vector<std::string> set_cookies;
};

struct NewUser {
  std::string username;
  std::string password;
  std::string display_name;
  std::string email;
  std::string role;
};

class Accounts {
 public:
  virtual ~Accounts() = default;

  // A bearer access token in the Authorization header, else the session
  // cookie. Any failure means "not signed in".
  virtual Result<Principal> AuthenticateRequest(const Credentials& creds) = 0;
  // Checks the credentials and opens a session.
  virtual Result<SignIn> Login(std::string_view username,
                               std::string_view password) = 0;
  // The Set-Cookie value that expires the anonymous-visitor cookie.
  virtual std::string ClearAnonymousCookie() = 0;
  // Ends the session the cookie names, if any; the Set-Cookie values that
  // expire it. Never fails.
  virtual std::vector<std::string> Logout(const Credentials& creds) = 0;
  // Every other session of the user ends; the caller's own stays.
  virtual Status ChangePassword(std::string_view user_id,
                                std::string_view current_password,
                                std::string_view new_password,
                                std::string_view keep_session_id) = 0;
  // Creates a user in the given account without a forced password change.
  virtual Result<Principal> CreateUser(const NewUser& user,
                                       std::string_view account_id) = 0;
  virtual Result<Principal> UpdateDisplayName(std::string_view user_id,
                                              std::string_view name) = 0;
  virtual Result<Principal> SetOnboardingTourVersion(std::string_view user_id,
                                                     std::int64_t version) = 0;
  // The scope catalogue: a JSON array of {"id", "label", "description"}.
  virtual nlohmann::json CatalogScopes() = 0;
  // The user's tokens as a JSON array, newest first, without secrets.
  virtual Result<nlohmann::json> ListTokens(std::string_view user_id) = 0;
  // The new token's record with its text under "token".
  virtual Result<nlohmann::json> CreateToken(
      std::string_view user_id, std::string_view name,
      std::string_view expires_in, const std::vector<std::string>& scopes) = 0;
  virtual Status RevokeToken(std::string_view user_id,
                             std::string_view token_id) = 0;

  // Self sign-up (see auth::Service): the {"pending","message",
  // "email_sent"} answer. Without an implementation sign-up is off.
  virtual Result<nlohmann::json> Signup(std::string_view email,
                                        std::string_view password,
                                        std::string_view confirm_password,
                                        std::string_view client_key);
  virtual Result<nlohmann::json> ResendVerification(
      std::string_view email, std::string_view client_key);
  virtual Status VerifyEmail(std::string_view token);

  // Members of an account (see auth::Service). Users of another account
  // read as missing. Without an implementation they answer
  // "internal_error".
  virtual Result<nlohmann::json> ListAccountUsers(std::string_view account_id);
  virtual Result<nlohmann::json> GetAccountUser(std::string_view account_id,
                                                std::string_view user_id);
  virtual Result<nlohmann::json> UpdateAccountUser(
      std::string_view account_id, const Principal& caller,
      std::string_view user_id, const NewUser& update);
  virtual Status SetAccountUserDisabled(std::string_view account_id,
                                        const Principal& caller,
                                        std::string_view user_id, bool disabled);
  virtual Status ResetAccountUserPassword(std::string_view account_id,
                                          const Principal& caller,
                                          std::string_view user_id,
                                          std::string_view password);
};

}  // namespace mirelo::api

#endif  // MIRELO_API_ACCOUNTS_H_
