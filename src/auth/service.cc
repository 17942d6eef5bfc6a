/*
 * Builds the accounts Service and holds a few of its shared helpers. The constructor clamps the
 * options, and New computes a dummy password hash before the service is handed out. Small helpers
 * trim the public URL, read a user's superadmin flag and delete a user's other sessions inside a
 * caller's transaction.
 */
#include "auth/service.h"

#include "appdb/sqlite.h"
#include "auth/names.h"
#include "auth/service_internal.h"
#include "auth/session_cache.h"
#include "strx/utf8.h"

namespace mirelo::auth {
namespace {

// Only ever verified against, never stored: it makes a sign-in with an
// unknown name cost one derivation like a known one.
constexpr std::string_view kDummyPassword =
    "quiet-lantern-over-the-harbour-at-night";

}  // namespace

// A session_ttl below one hour becomes one hour, so a 30-minute option gives 1h. A null clock
// falls back to the system clock.
Service::Service(appdb::Conn& db, ServiceOptions options)
    : db_(db),
      clock_(options.clock != nullptr ? options.clock : &timex::SystemClock()),
      session_ttl_(std::max<std::chrono::nanoseconds>(options.session_ttl,
                                                      std::chrono::hours(1))),
      cookie_secure_(options.cookie_secure),
      gate_(std::make_unique<DerivationGate>(options.derivation_slots)),
      session_cache_(std::make_unique<SessionCache>()) {}

Service::~Service() = default;

Result<std::unique_ptr<Service>> Service::New(appdb::Conn& db,
                                              ServiceOptions options) {
  std::unique_ptr<Service> s(new Service(db, options));
  // The dummy hash goes through the same derivation gate as real hashes, so it takes one of the
  // derivation_slots. If it fails, New returns the wrapped error and no Service is created.
  auto dummy = HashPassword(kDummyPassword, s->gate_.get());
  if (!dummy) return Fail(encerr::Error::Wrap("timing dummy hash", dummy.error()));
  s->dummy_hash_ = std::move(*dummy);
  return s;
}

void Service::SetPublicURL(std::string_view url) {
  std::string_view u = strx::TrimUnicodeSpace(url);
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  public_url_ = std::string(u);
}

bool Service::LoadSuperAdmin(std::string_view user_id) {
  const std::string_view id = strx::TrimUnicodeSpace(user_id);
  if (id.empty()) return false;
  auto row = db_.QueryRow(
      "SELECT COALESCE(is_superadmin, 0) FROM users WHERE id = ?", id);
  // Returns false when the query fails, when no user has that id, or when the flag is 0. A NULL
  // flag reads as 0 through COALESCE.
  return row && *row && (*row)->Int(0) != 0;
}

Status DeleteUserSessions(appdb::Session& tx, std::string_view user_id,
                          std::string_view keep_session_id) {
  // Only the session whose id equals keep_session_id survives. The count of deleted rows is
  // discarded, and only a failure is passed on.
  auto n = tx.Exec("DELETE FROM sessions WHERE user_id = ? AND id <> ?",
                   user_id, keep_session_id);
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace mirelo::auth
