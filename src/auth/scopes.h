// The fixed catalogue of access-token scopes.
#ifndef MIRELO_AUTH_SCOPES_H_
#define MIRELO_AUTH_SCOPES_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "encerr/result.h"

namespace mirelo::auth {

struct ScopeInfo {
  std::string id;  // "jobs:read"
  std::string label;  // "Jobs: Read"
  std::string group;
  std::string action;
  bool default_on = false;  // which boxes the console ticks first
  std::string description;
};

// A fresh copy of the 13 catalogue rows, in catalogue order.
std::vector<ScopeInfo> CatalogScopes();

bool IsKnownScope(std::string_view id);

// Trims each text and skips blank ones; an id outside the catalogue (exact,
// case-sensitive) fails with "Unknown API token scope." {"scope": id};
// duplicates after the first are dropped; nothing left fails with "Select
// at least one scope.".
Result<std::vector<std::string>> NormalizeScopes(
    const std::vector<std::string>& requested);

// {"id","label","group","action","default"?,"description"?}.
nlohmann::json ToJSON(const ScopeInfo& scope);

}  // namespace mirelo::auth

#endif  // MIRELO_AUTH_SCOPES_H_
