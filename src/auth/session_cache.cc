/*
 * Implements the session cache's stamp check, lookup and insertion. Put stores nothing until
 * Observe has recorded a stamp, so each locked use calls Observe before Find or Put.
 */
#include "auth/session_cache.h"

#include <utility>

namespace mirelo::auth {

void SessionCache::Observe(const appdb::Session::ChangeStamp& stamp) {
  // An equal stamp keeps the entries. Any other stamp empties the whole map.
  if (stamp_ && *stamp_ == stamp) return;
  entries_.clear();
  stamp_ = stamp;
}

std::shared_ptr<const Principal> SessionCache::Find(
    std::string_view token, timex::TimePoint now,
    std::chrono::nanoseconds renew_after) const {
  auto it = entries_.find(token);
  if (it == entries_.end()) return nullptr;
  const Entry& e = it->second;
  // The database path decides what an expired or due session becomes.
  if (now > e.expires_at || now - e.last_seen_at > renew_after) return nullptr;
  return e.principal;
}

void SessionCache::Put(std::string token, Entry entry, int64_t own_changes) {
  if (!stamp_) return;
  // Storing the caller's own write count in the kept stamp means the renewal it just wrote will
  // not empty the cache at the next Observe.
  stamp_->own_changes = own_changes;
  // When the cache is full, everything is cleared rather than evicting a single entry.
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_.insert_or_assign(std::move(token), std::move(entry));
}

}  // namespace mirelo::auth
