// Who may call what: the public calls, the calls left open while a password
// change is pending, and the rules that hold personal access tokens to
// their scopes. Every rule looks only at the method and the raw path.
#ifndef MIRELO_API_ACCESS_H_
#define MIRELO_API_ACCESS_H_

#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "api/principal.h"
#include "encerr/result.h"

namespace mirelo::api {

// The calls served without sign-in (exact method, exact path). GET
// /api/v1/auth/me is listed but still needs a caller.
bool IsPublicAPI(std::string_view method, std::string_view path);
// The calls a caller with a pending password change may still make.
bool PasswordChangeAllowed(std::string_view method, std::string_view path);
// The cheap calls that run on the listener's light pool, apart from the
// workers that convert and import: system information, formats, the
// caller, sign-out and the console's pages and files.
bool IsLightRequest(std::string_view method, std::string_view path);
// Whether a path under /api/v1/jobs is a saved-Job path for the token rules.
bool IsPublicJobsPath(std::string_view path);

struct TokenRule {
  bool tokens_allowed = false;
  bool session_only = false;
  std::string scope;  // empty: none needed
};
// The token rule for a call; the first matching rule decides.
TokenRule PatScopeFor(std::string_view method, std::string_view path);

// No error, or the 403 the token rules give an access token for this call.
std::optional<encerr::Error> CheckPATAccess(std::string_view method,
                                            std::string_view path,
                                            const Principal& token);

// The signed-in caller, else 401 "unauthorized" "Sign in to continue.".
Result<Principal> RequireUser(const Request& req);
// As RequireUser, and refuses access tokens.
Result<Principal> RequireSession(const Request& req);
// As RequireUser, and refuses an access token that lacks the scope.
Result<Principal> RequireScope(const Request& req, std::string_view scope);

encerr::Error Unauthorized();
encerr::Error SessionRequired();

// Whether a state-changing call authenticated by the session cookie may
// proceed: its Origin (else its Referer) names this server (the host of
// public_url or the request's Host header), or its body is JSON.
bool SameOriginOrJSON(const Request& req, std::string_view public_url);

}  // namespace mirelo::api

#endif  // MIRELO_API_ACCESS_H_
