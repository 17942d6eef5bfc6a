/*
 * Checks a caller's scopes and builds the JSON view of a caller that is sent to clients. Empty
 * fields and false flags are left out, while the authentication state and tour version are always
 * written.
 */
#include "api/principal.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace mirelo::api {

bool Principal::HasScope(std::string_view scope) const {
  // A principal that is not a personal access token passes every scope; a token passes only scopes
  // listed exactly.
  if (!IsPAT()) return true;
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

nlohmann::json PublicView(const Principal& p) {
  nlohmann::json v = nlohmann::json::object();
  // Authenticated means only that the user id is not empty.
  v["authenticated"] = !p.user_id.empty();
  auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) v[key] = value;
  };
  put("id", p.user_id);
  put("username", p.username);
  put("display_name", p.display_name);
  put("email", p.email);
  put("role", p.role);
  if (p.is_superadmin) v["is_superadmin"] = true;
  if (p.must_change_password) v["must_change_password"] = true;
  v["onboarding_tour_version"] = p.onboarding_tour_version;
  if (p.IsPAT()) {
    v["auth_method"] = "pat";
    if (!p.scopes.empty()) v["scopes"] = p.scopes;
  } else if (!p.user_id.empty()) {
    v["auth_method"] = "session";
  }
  return v;
}

}  // namespace mirelo::api
