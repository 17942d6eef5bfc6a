/*
 * Implements the scope check, the JSON view of a Principal, and the way a RequestContext carries
 * one. WithPrincipal stores a copy in a copy of the context, and PrincipalFrom reads it back with
 * a signed-in flag.
 */
#include "auth/principal.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace mirelo::auth {

bool Principal::HasScope(std::string_view scope) const {
  // Any method other than "pat", including an empty one, holds every scope. A token matches
  // exactly and case-sensitively, so a token with no scopes holds none.
  if (!IsPAT()) return true;
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

nlohmann::json PublicView(const Principal& p) {
  nlohmann::json j = nlohmann::json::object();
  j["authenticated"] = !p.user_id.empty();
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("id", p.user_id);
  put("username", p.username);
  put("display_name", p.display_name);
  put("email", p.email);
  put("role", p.role);
  if (p.is_superadmin) j["is_superadmin"] = true;
  if (p.must_change_password) j["must_change_password"] = true;
  j["onboarding_tour_version"] = p.onboarding_tour_version;
  if (p.IsPAT()) {
    // auth_method is derived from IsPAT and user_id, not copied from the stored field, so a
    // signed-in Principal with no method reads as "session".
    j["auth_method"] = kAuthPAT;
    if (!p.scopes.empty()) j["scopes"] = p.scopes;
  } else if (!p.user_id.empty()) {
    j["auth_method"] = kAuthSession;
  }
  return j;
}

RequestContext WithPrincipal(RequestContext ctx, Principal p) {
  ctx.principal_ = std::move(p);
  return ctx;
}

std::pair<Principal, bool> PrincipalFrom(const RequestContext& ctx) {
  if (!ctx.principal_) return {Principal{}, false};
  // A held Principal with an empty user id still reports false.
  return {*ctx.principal_, !ctx.principal_->user_id.empty()};
}

}  // namespace mirelo::auth
