// The accounts service: sign-in and sessions, access tokens, the bootstrap
// administrator and superadmin grants, users and account members.
//
// One Service per process, built at start-up over the application database
// and shared by reference afterwards; every method may be called from any
// thread. Work on the database goes through its single serialised
// connection; password derivations run outside it, at most
// ServiceOptions::derivation_slots at once.
//
// Refusals are coded errors (code, message, details). Database failures,
// random-source failures and hashing failures become "internal_error"
// unless a method says otherwise.
#ifndef MIRELO_AUTH_SERVICE_H_
#define MIRELO_AUTH_SERVICE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "auth/password.h"
#include "auth/principal.h"
#include "auth/window_limiter.h"
#include "encerr/result.h"
#include "timex/timex.h"

namespace mirelo::appdb {
class Conn;
class Row;
class Session;
}  // namespace mirelo::appdb

namespace mirelo::logx {
class Logger;
}  // namespace mirelo::logx

namespace mirelo::ctx {
class Context;
}  // namespace mirelo::ctx

namespace mirelo::mail {
class Sender;
}  // namespace mirelo::mail

namespace mirelo::auth {

class SessionCache;
struct SessionCacheEntry;

struct ServiceOptions {
  // Lifetime of a session and its cookie; anything below one hour is one
  // hour.
  std::chrono::nanoseconds session_ttl{0};
  // Whether the package's cookies carry the Secure attribute.
  bool cookie_secure = false;
  // The clock; nullptr means the system clock. Must outlive the Service.
  const timex::Clock* clock = nullptr;
  // How many password derivations may run at once (the sign-in dummy
  // included).
  int derivation_slots = 4;
};

// The identity headers of a request, as the client sent them.
struct RequestCredentials {
  std::string authorization;  // the first Authorization header
  std::string cookie;         // Cookie header lines joined with "; "
};

struct LoginResult {
  Principal principal;
  std::string token;  // the session token (the cookie's value)
  timex::TimePoint expires_at;
  std::string set_cookie;  // the session cookie's Set-Cookie value
};

struct CreateUserInput {
  std::string username;
  std::string password;
  std::string display_name;
  std::string email;
  std::string role;
  std::string account_id;  // empty: the installation account
  bool must_change_password = false;
};

// One user as an account administrator sees it.
struct AccountUser {
  std::string id;
  std::string username;  // empty without a local credential
  std::string display_name;
  std::string email;
  std::string role;
  std::string role_label;
  bool is_superadmin = false;
  bool disabled = false;
  std::string created_at;                 // as stored
  std::optional<std::string> last_seen_at;  // latest session activity
};
// {"id","username","display_name","email"?,"role","role_label",
//  "is_superadmin","disabled","created_at","last_seen_at"?}.
nlohmann::json ToJSON(const AccountUser& user);

// The four values an edit of a member replaces.
struct AccountUserUpdate {
  std::string username;
  std::string display_name;
  std::string email;
  std::string role;
};

// One line of the local user list.
struct AdminUserRecord {
  std::string user_id;
  std::string username;
  std::string role;
  std::string account_kind;
  std::string account_status;
  bool disabled = false;
  bool is_superadmin = false;
  bool must_change_password = false;
};

struct CreateTokenInput {
  std::string name;
  std::string expires_in;  // "30d" (also empty), "90d", "1y", "never"
  std::vector<std::string> scopes;
};

// A token as its owner sees it. Stamps are stored-form texts.
struct TokenView {
  std::string id;
  std::string name;
  std::string display;  // "qvp_" + ten bullets + suffix
  std::string token_suffix;
  std::vector<std::string> scopes;
  std::string created_at;
  std::optional<std::string> last_used_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> revoked_at;
};
// {"id","name","display","token_suffix","scopes","created_at",
//  "last_used_at" (null),"expires_at" (null),"revoked_at"?}.
nlohmann::json ToJSON(const TokenView& token);

struct CreatedToken {
  TokenView view;
  std::string token;  // the full text; shown this once only
};
// The TokenView keys plus "token".
nlohmann::json ToJSON(const CreatedToken& token);

// The answer of a sign-up or a re-send; neutral whether or not the address
// was known.
struct SignupResult {
  bool pending = true;
  std::string message;
  bool email_sent = false;
};
// {"pending","message","email_sent"}.
nlohmann::json ToJSON(const SignupResult& result);

inline constexpr int kMaxLiveTokens = 50;
// Rows kept per user, live or not; the oldest dead rows give way beyond it.
inline constexpr int kMaxTokenRows = 200;

struct BootstrapSettings {
  std::string username;
  std::string password;
  std::string display_name;
};

class Service {
 public:
  // Computes the timing dummy hash once; its failure is returned (the
  // server does not start). db must outlive the Service.
  static Result<std::unique_ptr<Service>> New(appdb::Conn& db,
                                              ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  appdb::Conn& DB() const { return db_; }
  std::chrono::nanoseconds session_ttl() const { return session_ttl_; }
  bool cookie_secure() const { return cookie_secure_; }
  const DerivationGate& derivation_gate() const { return *gate_; }
  // The public base URL for links in mail, trimmed, without trailing "/".
  void SetPublicURL(std::string_view url);
  const std::string& public_url() const { return public_url_; }

  // Sign-in and sessions.

  // Checks the credentials (one derivation whether or not the name exists)
  // and opens a session. Refusals: "auth_failed" "Invalid username or
  // password." (unknown name, wrong password, unreadable hash), "auth_failed"
  // "This account is disabled.", "account_pending" "Verify your email to
  // activate your account.".
  Result<LoginResult> Login(std::string_view username,
                            std::string_view password);
  // The caller of a request: a bearer access token, else the session cookie.
  Result<Principal> AuthenticateRequest(const RequestCredentials& creds);
  // Ends the session the cookie names, if any; the Set-Cookie value that
  // expires the cookie. Never fails.
  std::string Logout(std::string_view cookie_header);
  // The Set-Cookie value that expires the anonymous-visitor cookie.
  std::string ClearAnonymousCookie() const;
  // A user's own password change. Every other session of the user ends;
  // keep_session_id (the caller's own session) and access tokens stay.
  Status ChangePassword(std::string_view user_id,
                        std::string_view current_password,
                        std::string_view new_password,
                        std::string_view keep_session_id = {});
  // Deletes sessions whose expiry has passed.
  Status ExpireSessions();

  // Access tokens.

  Result<CreatedToken> CreateToken(std::string_view owner_user_id,
                                   const CreateTokenInput& input);
  // Newest first; revoked and expired tokens included.
  Result<std::vector<TokenView>> ListTokens(std::string_view owner_user_id);
  // Revoking twice succeeds and keeps the first time; another user's token
  // is "API token not found.".
  Status RevokeToken(std::string_view owner_user_id,
                     std::string_view token_id);
  // The operator's revocation within an account; gives the owner's id.
  Result<std::string> RevokeTokenInAccount(std::string_view account_id,
                                           std::string_view token_id);
  Result<int64_t> CountEnabledSuperAdminsExceptAccount(
      std::string_view account_id);
  Result<int64_t> CountEnabledSuperAdminsExceptUser(std::string_view user_id);
  // The token Principal of a presented token text.
  Result<Principal> AuthenticatePAT(std::string_view token);
  // The session-style Principal of an enabled user of an active account.
  Result<Principal> PrincipalForUser(std::string_view user_id);

  // Bootstrap administrator and superadmin grants.

  // Creates the first administrator when there are no users; with no
  // settings that is an error unless self sign-up is on. Gives the new
  // administrator, or a zero Principal when nothing was created. A null
  // logger means the process default.
  Result<Principal> BootstrapAdmin(const BootstrapSettings& settings,
                                   bool self_signup, const std::shared_ptr<logx::Logger>& log);
  // Grants the superadmin flag to the named users (warning for unknown
  // names), then to the oldest installation administrator when there is no
  // superadmin at all.
  Status ApplySuperAdminGrants(const std::vector<std::string>& usernames,
                               const std::shared_ptr<logx::Logger>& log);
  // Plain errors "user id is required" and "user not found".
  Status SetSuperAdminFlag(std::string_view user_id, bool on);
  Result<bool> HasUsers();

  // Users.

  Result<Principal> CreateUser(const CreateUserInput& input);
  // Plain database error, unwrapped.
  Result<int64_t> UserCount();
  Result<Principal> UpdateDisplayName(std::string_view user_id,
                                      std::string_view name);
  // 0 when it cannot be read.
  int64_t OnboardingTourVersion(std::string_view user_id);
  Result<Principal> SetOnboardingTourVersion(std::string_view user_id,
                                             int64_t version);
  Result<std::vector<AdminUserRecord>> AdminListUsers();
  // The local administration command: any user, superadmins included. The
  // user's sessions end; access tokens stay.
  Status AdminResetPassword(std::string_view username,
                            std::string_view password, bool must_change);
  Status SetAccountStatus(std::string_view account_id,
                          std::string_view status);
  // Disabling ends the user's sessions. An unknown id changes nothing.
  Status SetUserDisabled(std::string_view user_id, bool disabled);
  Status RevokeAccountSessions(std::string_view account_id);

  // Sign-up and e-mail verification.

  // The mail sender of verification mail (may be null) and the public URL
  // its links start with. Called once at start-up.
  void SetMail(std::shared_ptr<const mail::Sender> sender,
               std::string_view public_url);
  // Whether visitors may sign themselves up (the "shared" deployment).
  void SetSelfSignup(bool on) { self_signup_ = on; }
  // A pending customer account with its member user and a mailed
  // verification link. An address already known answers exactly like a
  // new one and mails nothing. client_key names the caller for the limits.
  Result<SignupResult> Signup(const ctx::Context& context,
                              std::string_view email,
                              std::string_view password,
                              std::string_view confirm_password,
                              std::string_view client_key);
  // A new link for a pending address; always the neutral answer unless
  // refused by the deployment or the limits.
  Result<SignupResult> ResendVerification(const ctx::Context& context,
                                          std::string_view email,
                                          std::string_view client_key);
  // The operator's re-send for a pending user.
  Status ResendVerificationForUser(const ctx::Context& context,
                                   std::string_view user_id);
  // Consumes the token and the account's other open tokens and activates
  // the account. Refusals: "verification_invalid".
  Status VerifyEmail(std::string_view raw_token);
  // The operator's changes on a transaction the caller holds, so that a
  // guard's count, the change and the caller's own record of it commit
  // together. Same results and errors as the forms above.
  Result<std::string> RevokeTokenInAccount(appdb::Session& tx,
                                           std::string_view account_id,
                                           std::string_view token_id);
  Result<int64_t> CountEnabledSuperAdminsExceptAccount(
      appdb::Session& tx, std::string_view account_id);
  Result<int64_t> CountEnabledSuperAdminsExceptUser(appdb::Session& tx,
                                                    std::string_view user_id);
  Status SetSuperAdminFlag(appdb::Session& tx, std::string_view user_id,
                           bool on);
  Status SetAccountStatus(appdb::Session& tx, std::string_view account_id,
                          std::string_view status);
  Status SetUserDisabled(appdb::Session& tx, std::string_view user_id,
                         bool disabled);

  // Members of an account (the caller's own account).
  //
  // A user of another account reads as missing ("The user could not be
  // found."). Only a superadmin caller may change a superadmin; a change
  // that would leave the account without an enabled administrator, or the
  // installation without an enabled superadmin in an active account, is
  // refused with "forbidden" "This action is not permitted.".

  Result<std::vector<AccountUser>> ListAccountUsers(
      std::string_view account_id);
  Result<AccountUser> GetAccountUser(std::string_view account_id,
                                     std::string_view user_id);
  Result<AccountUser> UpdateAccountUser(std::string_view account_id,
                                        const Principal& caller,
                                        std::string_view user_id,
                                        const AccountUserUpdate& update);
  Status SetAccountUserDisabled(std::string_view account_id,
                                const Principal& caller,
                                std::string_view user_id, bool disabled);
  // The member's sessions end, except the caller's own.
  Status ResetAccountUserPassword(std::string_view account_id,
                                  const Principal& caller,
                                  std::string_view user_id,
                                  std::string_view password);

 private:
  Service(appdb::Conn& db, ServiceOptions options);

  struct Credential;
  Result<std::optional<Credential>> LookupByUsername(std::string_view name);
  Result<Principal> PrincipalForSession(std::string_view token);
  // The database path of PrincipalForSession, on the locked connection;
  // fills entry (when given) with what the cache may keep of a valid
  // session.
  Result<Principal> LoadSession(appdb::Session& s, std::string_view token,
                                timex::TimePoint now, SessionCacheEntry* entry);
  Result<Principal> CreateSession(const Credential& cred,
                                  std::string_view typed_name,
                                  std::string* token,
                                  timex::TimePoint* expiry);
  bool LoadSuperAdmin(std::string_view user_id);
  Status EnsureInstallationSuperAdmin(const std::shared_ptr<logx::Logger>& log);
  Status ResetPassword(std::string_view username, std::string_view password,
                       bool must_change, std::string_view keep_session_id);
  Status GuardMemberChange(const Principal& caller, const AccountUser& member);
  Result<std::string> CreatePendingSignup(const std::string& email,
                                         std::string_view password);
  // The new raw token, or nullopt when the address has nothing pending.
  Result<std::optional<std::string>> RotateVerification(
      const std::string& email);
  Status SendVerification(const ctx::Context& context,
                          const std::string& email,
                          const std::string& raw_token);
  bool MailReady() const;
  void TouchPAT(std::string_view id, const std::optional<std::string>& last);
  timex::TimePoint Now() const { return clock_->Now(); }
  std::string NowStamp() const { return timex::Format(Now()); }

  appdb::Conn& db_;
  const timex::Clock* clock_;
  std::chrono::nanoseconds session_ttl_;
  bool cookie_secure_;
  std::unique_ptr<DerivationGate> gate_;
  std::string dummy_hash_;  // written once in New, then only read
  std::string public_url_;  // set before serving starts
  std::shared_ptr<const mail::Sender> mail_;  // set before serving starts
  bool self_signup_ = false;                  // set before serving starts
  WindowLimiter limiter_;
  // Validated sessions; used only under the database connection's lock.
  std::unique_ptr<SessionCache> session_cache_;
};

}  // namespace mirelo::auth

#endif  // MIRELO_AUTH_SERVICE_H_
