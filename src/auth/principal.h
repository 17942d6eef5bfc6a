// Who is calling: the Principal of a request and how it travels with it.
//
// A Principal is built from a browser session or a personal access token by
// Service::AuthenticateRequest, attached to the request by the API's
// authentication step (WithPrincipal) and read back by the handlers
// (PrincipalFrom). It is a plain value, copied, never shared mutably.
#ifndef MIRELO_AUTH_PRINCIPAL_H_
#define MIRELO_AUTH_PRINCIPAL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mirelo::auth {

inline constexpr std::string_view kAuthSession = "session";
inline constexpr std::string_view kAuthPAT = "pat";
inline constexpr std::string_view kChannelStandalone = "standalone";

struct Principal {
  std::string user_id;  // 32 hex characters; empty: nobody is signed in
  std::string account_id;
  std::string account_status;  // "active" in every authenticated Principal
  std::string username;        // empty for a user without local credentials
  std::string display_name;
  std::string email;
  std::string role;  // "admin" or "member"
  bool is_superadmin = false;
  std::string session_id;  // the sessions row id; empty for a token
  std::string channel;     // "standalone"
  bool must_change_password = false;
  std::string auth_method;  // "session" or "pat"
  std::string token_id;     // empty for a session
  std::vector<std::string> scopes;  // empty for a session
  std::int64_t onboarding_tour_version = 0;

  // Role is exactly "admin" (case-sensitive).
  bool IsAdmin() const { return role == "admin"; }
  bool SuperAdmin() const { return is_superadmin; }
  bool IsPAT() const { return auth_method == kAuthPAT; }
  // Sessions hold every scope; a token exactly those it lists.
  bool HasScope(std::string_view scope) const;

  bool operator==(const Principal&) const = default;
};

// The JSON view: "authenticated" and "onboarding_tour_version" always; "id",
// "username", "display_name", "email", "role", "is_superadmin",
// "must_change_password" when set; "auth_method" "pat" for a token, else
// "session" when someone is signed in; "scopes" only for a token.
nlohmann::json PublicView(const Principal& p);

// What the API carries along each request it serves. The Principal sits
// under a member only WithPrincipal and PrincipalFrom can reach.
class RequestContext {
 public:
  RequestContext() = default;

 private:
  friend RequestContext WithPrincipal(RequestContext ctx, Principal p);
  friend std::pair<Principal, bool> PrincipalFrom(const RequestContext& ctx);
  std::optional<Principal> principal_;
};

// A copy of ctx that holds a copy of p.
RequestContext WithPrincipal(RequestContext ctx, Principal p);

// The Principal held (a zero one when there is none) and whether it names
// a signed-in user (held and its user id not empty).
std::pair<Principal, bool> PrincipalFrom(const RequestContext& ctx);

}  // namespace mirelo::auth

#endif  // MIRELO_AUTH_PRINCIPAL_H_
