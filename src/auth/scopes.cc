/*
 * Holds a fixed catalog of thirteen API token scopes and answers from it. CatalogScopes expands
 * each row into a ScopeInfo with a "Group: Action" label and IsKnownScope matches an id exactly.
 * NormalizeScopes turns a requested list into trimmed, known, de-duplicated ids, and ToJSON
 * renders one ScopeInfo. CatalogScopes returns the scopes in catalog order.
 */
#include "auth/scopes.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "auth/names.h"
#include "encerr/error.h"
#include "strx/utf8.h"

namespace mirelo::auth {
namespace {

struct Row {
  const char* id;
  const char* group;
  const char* action;
  // ToJSON shows default_on as "default": true.
  bool default_on;
  const char* description;
};

// Ids are matched exactly against these rows, so adding a scope means adding a row here. The count
// in the array type is 13, one per row.
constexpr std::array<Row, 13> kCatalog = {{
    {"account:read", "Account", "Read", true,
     "Read the token owner's profile."},
    {"sources:read", "Sources", "Read", true,
     "List and inspect saved Sources, including PostGIS schema/table "
     "discovery and QFieldCloud or Mergin Maps project listing."},
    {"sources:write", "Sources", "Write", false,
     "Create, update, delete, and test Sources."},
    {"destinations:read", "Destinations", "Read", true,
     "List and inspect saved Destinations, including PostGIS schema/table "
     "discovery."},
    {"destinations:write", "Destinations", "Write", false,
     "Create, update, delete, and test Destinations."},
    {"jobs:read", "Jobs", "Read", true,
     "List Jobs, inspect a Job, and view Runs."},
    {"jobs:write", "Jobs", "Write", false,
     "Create, update, enable, disable, and delete Jobs."},
    {"jobs:run", "Jobs", "Run", false,
     "Run Now and retry a failed Run. Does not include jobs:read."},
    {"workspaces:read", "Workspaces", "Read", false,
     "Get a Workspace, preview its data or map, and download its result. "
     "Does not include jobs:read."},
    {"workspaces:write", "Workspaces", "Write", false,
     "Create a Workspace by uploading a dataset or importing a saved Source. "
     "Import also requires sources:read. Does not include jobs:write."},
    {"workspaces:run", "Workspaces", "Run", false,
     "Convert a Workspace or deliver its converted result to a saved "
     "Destination. Delivery also requires destinations:read. Does not "
     "include workspaces:read or jobs:run."},
    {"recipes:read", "Recipes", "Read", false, "List and inspect Recipes."},
    {"recipes:write", "Recipes", "Write", false,
     "Create, update, and delete Recipes."},
}};

}  // namespace

std::vector<ScopeInfo> CatalogScopes() {
  std::vector<ScopeInfo> out;
  out.reserve(kCatalog.size());
  for (const Row& r : kCatalog) {
    // For example, the jobs:run row gets the label "Jobs: Run".
    out.push_back(ScopeInfo{r.id, std::string(r.group) + ": " + r.action,
                            r.group, r.action, r.default_on, r.description});
  }
  return out;
}

bool IsKnownScope(std::string_view id) {
  // This is a linear, exact match: "Jobs:read" and "jobs:read " are unknown, because trimming is
  // left to NormalizeScopes.
  return std::any_of(kCatalog.begin(), kCatalog.end(),
                     [&](const Row& r) { return id == r.id; });
}

Result<std::vector<std::string>> NormalizeScopes(
    const std::vector<std::string>& requested) {
  std::vector<std::string> kept;
  for (const std::string& raw : requested) {
    // Entries are trimmed with strx::TrimUnicodeSpace and blank ones are skipped, so ["
    // jobs:read", "jobs:read", ""] becomes ["jobs:read"].
    const std::string_view s = strx::TrimUnicodeSpace(raw);
    if (s.empty()) continue;
    // The first unknown id ends the call with its trimmed text in the error detail; no partial
    // list is returned.
    if (!IsKnownScope(s)) {
      return Fail(encerr::Error::New("invalid_parameter",
                                     "Unknown API token scope.",
                                     nlohmann::json{{"scope", s}}));
    }
    // A duplicate keeps its first position, so the output follows the order of the request.
    if (std::find(kept.begin(), kept.end(), s) == kept.end()) {
      kept.emplace_back(s);
    }
  }
  // A list that is empty, or holds only blanks, is refused.
  if (kept.empty()) {
    return Fail(encerr::Error::New("invalid_parameter",
                                   "Select at least one scope."));
  }
  return kept;
}

nlohmann::json ToJSON(const ScopeInfo& scope) {
  nlohmann::json j = {{"id", scope.id},
                      {"label", scope.label},
                      {"group", scope.group},
                      {"action", scope.action}};
  // "default" appears only when true, and "description" only when it is not empty.
  if (scope.default_on) j["default"] = true;
  if (!scope.description.empty()) j["description"] = scope.description;
  return j;
}

}  // namespace mirelo::auth
