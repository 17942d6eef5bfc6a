// The caller of a request as the accounts service identifies it.
#ifndef MIRELO_API_PRINCIPAL_H_
#define MIRELO_API_PRINCIPAL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mirelo::api {

struct Principal {
  std::string user_id;  // empty: nobody is signed in
  std::string account_id;
  std::string account_status;
  std::string username;
  std::string display_name;
  std::string email;
  std::string role;  // "admin" or "member"
  bool is_superadmin = false;
  std::string session_id;
  std::string channel;
  bool must_change_password = false;
  std::string auth_method;  // "session" or "pat"
  std::string token_id;
  std::vector<std::string> scopes;
  std::int64_t onboarding_tour_version = 0;

  bool IsAdmin() const { return role == "admin"; }
  bool IsPAT() const { return auth_method == "pat"; }
  // Sessions hold every scope; a token only those it lists (exact match).
  bool HasScope(std::string_view scope) const;
};

// The principal's public JSON view ("authenticated", "id", ... "scopes").
nlohmann::json PublicView(const Principal& p);

}  // namespace mirelo::api

#endif  // MIRELO_API_PRINCIPAL_H_
