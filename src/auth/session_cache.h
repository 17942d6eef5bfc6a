// The sessions a request has lately proved valid, so that the next request
// of the same cookie is answered from memory instead of three queries.
//
// An entry is only as good as the database it was read from: the cache
// keeps the change stamp of the connection (appdb::Session::Stamp) at which
// its entries were read and drops them all as soon as the stamp moves, that
// is after any row written through the shared connection (a sign-out, a
// password change, a new role or name, a disabled account, an expiry
// sweep...) and after any commit of another process (`quarvel admin
// reset-password`). Writes of other tables drop the entries too; they are
// rare next to reads, and a missed invalidation would serve a dead session.
//
// Not thread-safe on its own: every call is made holding the lock of the
// connection whose stamps it is given (inside Conn::WithConnection), which
// is also what orders a stamp against the reads behind an entry.
#ifndef MIRELO_AUTH_SESSION_CACHE_H_
#define MIRELO_AUTH_SESSION_CACHE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "appdb/sqlite.h"
#include "auth/principal.h"
#include "timex/timex.h"

namespace mirelo::auth {

struct SessionCacheEntry {
  std::shared_ptr<const Principal> principal;
  timex::TimePoint expires_at;
  timex::TimePoint last_seen_at;
};

class SessionCache {
 public:
  using Entry = SessionCacheEntry;

  // At most this many sessions are kept; beyond it the cache starts over.
  static constexpr std::size_t kMaxEntries = 4096;

  // Drops every entry when the database changed since they were read.
  void Observe(const appdb::Session::ChangeStamp& stamp);
  // The principal of the session token when its entry was read at the
  // stamp last observed, the session has not expired at `now`, and it is
  // not yet due for renewal (renew_after since its last renewal); else
  // null, and the caller reads the database.
  std::shared_ptr<const Principal> Find(std::string_view token,
                                        timex::TimePoint now,
                                        std::chrono::nanoseconds renew_after) const;
  // Keeps an entry read at the stamp last observed. own_changes: the
  // connection's own row count after the caller's writes made since that
  // observation, all of them to this session's row (its renewal); the
  // other entries stay valid over them.
  void Put(std::string token, Entry entry, int64_t own_changes);
  void Clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::optional<appdb::Session::ChangeStamp> stamp_;
  // Looks tokens up without copying them.
  struct TokenHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>()(s);
    }
  };
  std::unordered_map<std::string, Entry, TokenHash, std::equal_to<>>
      entries_;  // by session token
};

}  // namespace mirelo::auth

#endif  // MIRELO_AUTH_SESSION_CACHE_H_
