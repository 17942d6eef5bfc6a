/*
 * Decides who may reach an API call from its method and raw path alone. Fixed lists name the
 * public calls, the calls still open during a pending password change, and the cheap calls for the
 * light pool. PatScopeFor walks an ordered list of path rules to reach a TokenRule, and
 * CheckPATAccess turns that rule into the error an access token receives. RequireSession and
 * RequireScope build on RequireUser and add their own refusal. SameOriginOrJSON compares the host
 * and port of a request's Origin or Referer with those of the public URL and the Host header.
 */
#include "api/access.h"

#include <nlohmann/json.hpp>

#include "strx/ascii.h"

namespace mirelo::api {
namespace {

bool StartsWith(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool EndsWith(std::string_view s, std::string_view p) { return s.ends_with(p); }
// HEAD counts as a read wherever a scope is chosen, so it needs the same read scope as GET.
bool IsRead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The host[:port] of an absolute URL, lower-cased; "" when it has none.
std::string Authority(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  return strx::Lower(rest);
}

// A rule that allows tokens; with an empty scope, any token passes.
TokenRule Scope(std::string scope) { return {true, false, std::move(scope)}; }

}  // namespace

// The read paths are listed under GET only, so HEAD on them is not public.
bool IsPublicAPI(std::string_view method, std::string_view path) {
  if (method == "GET") {
    return path == "/api/v1/system" || path == "/api/v1/formats" ||
           path == "/api/v1/auth/me" || path == "/api/v1/auth/verify";
  }
  if (method == "POST") {
    return path == "/api/v1/auth/login" || path == "/api/v1/auth/logout" ||
           path == "/api/v1/auth/signup" ||
           path == "/api/v1/auth/resend-verification" ||
           path == "/api/v1/auth/verify";
  }
  return false;
}

bool PasswordChangeAllowed(std::string_view method, std::string_view path) {
  return (method == "GET" && path == "/api/v1/auth/me") ||
         (method == "POST" && (path == "/api/v1/auth/logout" ||
                               path == "/api/v1/auth/change-password"));
}

bool IsLightRequest(std::string_view method, std::string_view path) {
  // Sign-out is the only light POST; every other non-read method goes to the workers.
  if (method == "POST") return path == "/api/v1/auth/logout";
  if (!IsRead(method)) return false;
  // The Drive callback outside /api/ calls Google; the rest are pages.
  if (!path.starts_with("/api/")) return !path.starts_with("/auth/");
  return path == "/api/v1/system" || path == "/api/v1/formats" ||
         path == "/api/v1/auth/me";
}

bool IsPublicJobsPath(std::string_view path) {
  if (path == "/api/v1/jobs") return true;
  constexpr std::string_view kPrefix = "/api/v1/jobs/";
  if (!StartsWith(path, kPrefix)) return false;
  std::string_view rest = path.substr(kPrefix.size());
  std::size_t slash = rest.find('/');
  // One segment after the prefix is a saved-Job path. That includes the empty segment of
  // "/api/v1/jobs/" and also "/api/v1/jobs/generate".
  if (slash == std::string_view::npos) return true;
  std::string_view second = rest.substr(slash + 1);
  // Only the segment after the id is compared, so "/api/v1/jobs/7/runs/3/retry" matches through
  // "runs", while ".../7/preview" does not.
  second = second.substr(0, second.find('/'));
  return second == "run" || second == "runs" || second == "sync" ||
         second == "enable" || second == "disable";
}

TokenRule PatScopeFor(std::string_view method, std::string_view path) {
  // Order matters here: GET /api/v1/auth/me is public but still needs account:read from a token,
  // while the other public calls need no scope.
  if (IsPublicAPI(method, path) && path != "/api/v1/auth/me") return Scope("");
  if (path == "/api/v1/auth/me") return Scope("account:read");
  if (path == "/api/v1/account" || StartsWith(path, "/api/v1/account/") ||
      path == "/api/v1/admin" || StartsWith(path, "/api/v1/admin/") ||
      StartsWith(path, "/api/v1/gdrive")) {
    // These paths allow tokens but are session only, so a token gets the session message instead
    // of the not-available one. The gdrive prefix has no trailing slash.
    return {true, true, ""};
  }
  struct ReadWrite {
    std::string_view prefix, read, write;
  };
  static constexpr ReadWrite kStores[] = {
      {"/api/v1/sources", "sources:read", "sources:write"},
      {"/api/v1/destinations", "destinations:read", "destinations:write"},
      {"/api/v1/recipes", "recipes:read", "recipes:write"},
  };
  for (const ReadWrite& rw : kStores) {
    if (!StartsWith(path, rw.prefix)) continue;
    // POSTs ending in /projects or /inspect-project only read, so they take the read scope.
    bool read = IsRead(method) || EndsWith(path, "/projects") ||
                EndsWith(path, "/inspect-project");
    return Scope(std::string(read ? rw.read : rw.write));
  }
  if (StartsWith(path, "/api/v1/pipelines") || IsPublicJobsPath(path)) {
    // "/runs" does not end in "/run", so it falls through to jobs:read.
    if (EndsWith(path, "/run") || EndsWith(path, "/retry")) return Scope("jobs:run");
    return Scope(IsRead(method) ? "jobs:read" : "jobs:write");
  }
  if (path == "/api/v1/transformations") return Scope("workspaces:read");
  if (path == "/api/v1/workspaces" || StartsWith(path, "/api/v1/workspaces/")) {
    if (EndsWith(path, "/convert") || EndsWith(path, "/deliver")) {
      return Scope("workspaces:run");
    }
    return Scope(IsRead(method) ? "workspaces:read" : "workspaces:write");
  }
  // Anything unmatched is closed to tokens, including imports, one-off conversions, job previews
  // and pages.
  return {false, false, ""};
}

std::optional<encerr::Error> CheckPATAccess(std::string_view method,
                                            std::string_view path,
                                            const Principal& token) {
  // The checks run in order: closed to tokens, then session only, then the scope.
  TokenRule rule = PatScopeFor(method, path);
  if (!rule.tokens_allowed) {
    return encerr::Error::New(
        "forbidden", "This endpoint is not available to personal access tokens.");
  }
  if (rule.session_only) return SessionRequired();
  if (rule.scope.empty() || token.HasScope(rule.scope)) return std::nullopt;
  return encerr::Error::New("forbidden",
                            "Token does not have " + rule.scope + " scope.",
                            nlohmann::json{{"scope", rule.scope}});
}

encerr::Error Unauthorized() {
  return encerr::Error::New("unauthorized", "Sign in to continue.");
}

encerr::Error SessionRequired() {
  return encerr::Error::New(
      "forbidden", "Creating and revoking API tokens requires a browser session.");
}

Result<Principal> RequireUser(const Request& req) {
  // An absent principal and one with an empty user id both count as signed out.
  if (!req.principal || req.principal->user_id.empty()) return Fail(Unauthorized());
  return *req.principal;
}

Result<Principal> RequireSession(const Request& req) {
  // A missing caller gets 401 before the token check can give 403.
  MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
  if (p.IsPAT()) return Fail(SessionRequired());
  return p;
}

Result<Principal> RequireScope(const Request& req, std::string_view scope) {
  MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
  // Same message and details as CheckPATAccess, so both layers refuse in the same form.
  if (!p.HasScope(scope)) {
    std::string s(scope);
    return Fail(encerr::Error::New("forbidden", "Token does not have " + s + " scope.",
                                   nlohmann::json{{"scope", s}}));
  }
  return p;
}

bool SameOriginOrJSON(const Request& req, std::string_view public_url) {
  std::string media = req.headers.Get("Content-Type");
  // Only the media type counts, trimmed and lower-cased, so "Application/JSON; charset=utf-8" is
  // JSON. Without a ';', the whole header is used.
  media = strx::Lower(strx::TrimSpace(std::string_view(media).substr(0, media.find(';'))));
  if (media == "application/json") return true;

  std::string claimed;
  // An Origin header wins over Referer, even when it names a foreign site.
  if (req.headers.Has("Origin")) {
    claimed = Authority(req.headers.Get("Origin"));
  } else if (req.headers.Has("Referer")) {
    claimed = Authority(req.headers.Get("Referer"));
  }
  if (claimed.empty()) return false;
  std::string own_public = Authority(public_url);
  if (!own_public.empty() && claimed == own_public) return true;
  std::string host = strx::Lower(req.headers.Get("Host"));
  // Otherwise the authority must equal the lower-cased Host header, port included.
  return !host.empty() && claimed == host;
}

}  // namespace mirelo::api
