/*
 * Decides whether a saved source or destination type is one a workspace accepts: it trims and
 * lower-cases the type, then looks for it in the matching fixed list from the header.
 */
#include "api/workspace_kinds.h"

#include <algorithm>
#include <string>

#include "strx/ascii.h"

namespace mirelo::api {
namespace {

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view type) {
  const std::string key = strx::Lower(strx::TrimSpace(type));
  return std::find(set.begin(), set.end(), key) != set.end();
}

}  // namespace

bool WorkspaceSourceKind(std::string_view type) { return In(kWorkspaceSourceKinds, type); }
bool WorkspaceDestinationKind(std::string_view type) {
  return In(kWorkspaceDestinationKinds, type);
}

}  // namespace mirelo::api
