/*
 * Returns a copy of a Call carrying a trimmed owner id, anonymous hash or run id. Blank input
 * leaves the call untouched.
 */
#include "jobs/identity.h"

#include "strx/ascii.h"

namespace mirelo::jobs {

Call WithOwnerUserID(Call call, std::string_view user_id) {
  std::string id(strx::TrimSpace(user_id));
  if (id.empty()) return call;
  // Replacing the whole Identity drops any anonymous hash, so at most one field stays set.
  call.identity_ = Identity{std::move(id), ""};
  return call;
}

Call WithAnonHash(Call call, std::string_view anon_hash) {
  std::string h(strx::TrimSpace(anon_hash));
  if (h.empty()) return call;
  call.identity_ = Identity{"", std::move(h)};
  return call;
}

Call WithRunID(Call call, std::string_view run_id) {
  std::string id(strx::TrimSpace(run_id));
  if (id.empty()) return call;
  call.run_id_ = std::move(id);
  return call;
}

}  // namespace mirelo::jobs
