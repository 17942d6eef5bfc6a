// Sign-in, sessions and their cookies, sign-out and password changes.
#include "appdb/sqlite.h"
#include "auth/cookies.h"
#include "auth/crypto.h"
#include "auth/login_throttle.h"
#include "auth/names.h"
#include "auth/service.h"
#include "auth/service_internal.h"
#include "auth/session_cache.h"
#include "logx/logx.h"
#include "strx/utf8.h"

namespace mirelo::auth {
namespace {

using encerr::Error;

// Renewal interval for session rows, also passed to the cache lookup as its window. The comparison
// in LoadSession is strict: a request exactly 60 s after last_seen_at writes nothing, and one at
// 61 s renews.
constexpr auto kRenewAfter = std::chrono::seconds(60);

}  // namespace

// Reads the credential, user and account in one joined row, matching the username
// case-insensitively. A missing row becomes an empty optional, and a query error returns through
// the macro. must_change_password is true only when the column holds exactly 1.
Result<std::optional<Service::Credential>> Service::LookupByUsername(
    std::string_view name) {
  MIRELO_ASSIGN_OR_RETURN(
      auto row,
      db_.QueryRow(
          "SELECT u.id, c.password_hash, u.display_name, u.role, u.account_id,"
          " a.status, u.disabled_at, c.must_change_password"
          " FROM local_credentials c JOIN users u ON u.id = c.user_id"
          " JOIN accounts a ON a.id = u.account_id"
          " WHERE c.username = ? COLLATE NOCASE",
          name));
  if (!row) return std::optional<Credential>();
  const appdb::Row& r = *row;
  return std::optional<Credential>(Credential{
      .user_id = r.Text(0),
      .password_hash = r.Text(1),
      .display_name = r.Text(2),
      .role = r.Text(3),
      .account_id = r.Text(4),
      .account_status = r.Text(5),
      .disabled = DisabledValue(r.OptText(6)),
      .must_change_password = r.Int(7) == 1,
  });
}

Result<LoginResult> Service::Login(std::string_view username,
                                   std::string_view password) {
  // The trimmed name is used for the lookup and is also kept, as typed, as the principal's
  // username for this response.
  const std::string_view name = strx::TrimUnicodeSpace(username);
  auto cred = LookupByUsername(name);
  // `!cred` is a query failure and `!*cred` is an unknown name. Both pay for the dummy
  // verification before answering.
  if (!cred || !*cred) {
    // An unknown name costs the same derivation as a known one; the outcome
    // against the dummy hash means nothing.
    (void)VerifyPassword(password, dummy_hash_, gate_.get());
    // A database failure is reported as internal, but only after the same work as a normal
    // refusal.
    if (!cred) return Fail(Internal(cred.error()));
    return Fail(BadLogin());
  }
  const Credential& c = **cred;
  auto match = VerifyPassword(password, c.password_hash, gate_.get());
  // A verification error, such as an unreadable stored hash, is treated like a wrong password. The
  // caller gets the same generic refusal.
  if (!match || !*match) return Fail(BadLogin());
  // User and account states are checked only after the password matched, so only someone who knows
  // the password can learn them. A disabled user and a disabled account give the same message.
  if (c.disabled || c.account_status == "disabled") {
    return Fail(Error::New("auth_failed", kDisabled));
  }
  if (c.account_status == "pending_verification") {
    return Fail(Error::New("account_pending",
                           "Verify your email to activate your account."));
  }
  // Any status other than the ones handled above, including an unexpected value, gets the generic
  // refusal.
  if (c.account_status != "active") return Fail(BadLogin());

  LoginResult out;
  // CreateSession fills the token and expiry through the pointers. On error, Login returns before
  // building a cookie.
  MIRELO_ASSIGN_OR_RETURN(out.principal,
                          CreateSession(c, name, &out.token, &out.expires_at));
  // These two values are not in Credential, so they are read separately and added to the principal
  // only at sign-in.
  out.principal.onboarding_tour_version = OnboardingTourVersion(c.user_id);
  out.principal.is_superadmin = LoadSuperAdmin(c.user_id);
  out.set_cookie =
      SessionCookie(out.token, out.expires_at, Now(), cookie_secure_);
  return out;
}

// Only HashToken(secret) is written, as the row id. The raw secret leaves only through *token, and
// *token and *expiry are set only after the insert succeeds. created_at and last_seen_at share one
// stamp, so requests within the first minute do not renew. Email, superadmin and tour version are
// left unset here.
Result<Principal> Service::CreateSession(const Credential& c,
                                         std::string_view typed_name,
                                         std::string* token,
                                         timex::TimePoint* expiry) {
  auto secret = NewSecret();
  if (!secret) return Fail(Internal(secret.error()));
  const timex::TimePoint now = Now();
  const timex::TimePoint expires = now + session_ttl_;
  const std::string id = HashToken(*secret);
  const std::string now_stamp = timex::Format(now);
  auto ins = db_.Exec(
      "INSERT INTO sessions (id, user_id, channel, client_id, capabilities,"
      " expires_at, created_at, last_seen_at)"
      " VALUES (?, ?, 'standalone', NULL, '[]', ?, ?, ?)",
      id, c.user_id, timex::Format(expires), now_stamp, now_stamp);
  if (!ins) return Fail(Internal(ins.error()));
  *token = std::move(*secret);
  *expiry = expires;
  Principal p;
  p.user_id = c.user_id;
  p.account_id = c.account_id;
  p.account_status = c.account_status;
  // The name as typed at sign-in. Later requests show the stored username, which LoadSession
  // reads.
  p.username = std::string(typed_name);
  p.display_name = c.display_name;
  p.role = c.role;
  p.session_id = id;
  p.channel = std::string(kChannelStandalone);
  p.must_change_password = c.must_change_password;
  p.auth_method = std::string(kAuthSession);
  return p;
}

// Precedence: a bearer access token is used first. Any other non-blank Authorization value is
// refused without looking at the cookie. A blank header is ignored and the session cookie decides.
// A missing or whitespace-only cookie value gets the sign-in refusal.
Result<Principal> Service::AuthenticateRequest(const RequestCredentials& creds) {
  const std::string token = BearerPAT(creds.authorization);
  if (!token.empty()) return AuthenticatePAT(token);
  if (!strx::TrimUnicodeSpace(creds.authorization).empty()) {
    // Another scheme, or a bearer value that is no access token: the
    // session cookie sent along is not looked at.
    return Fail(Unauthorized(kBadToken));
  }
  const auto cookie = CookieValue(creds.cookie, kSessionCookie);
  if (cookie && !strx::TrimUnicodeSpace(*cookie).empty()) return PrincipalForSession(*cookie);
  return Fail(Unauthorized(kSignIn));
}

// Answers from the session cache when possible, otherwise from the database. `out` starts as the
// sign-in refusal. The lambda always returns Ok, so `st` fails only when the connection itself
// fails. A cache hit is copied out after the lock is released.
Result<Principal> Service::PrincipalForSession(std::string_view token) {
  const timex::TimePoint now = Now();
  std::shared_ptr<const Principal> cached;
  Result<Principal> out = Fail(Unauthorized(kSignIn));
  // The cache is consulted and filled under the connection's lock, so no
  // write can slip between the stamp and the reads an entry is made of.
  Status st = db_.WithConnection([&](appdb::Session& s) -> Status {
    auto stamp = s.Stamp();
    if (!stamp) {
      // Without a stamp nothing cached can be trusted.
      session_cache_->Clear();
      // With no entry passed, LoadSession fills nothing, so the result is not cached.
      out = LoadSession(s, token, now, nullptr);
      return Ok();
    }
    session_cache_->Observe(*stamp);
    cached = session_cache_->Find(token, now, kRenewAfter);
    if (cached) return Ok();
    SessionCache::Entry entry;
    out = LoadSession(s, token, now, &entry);
    // A successful load leaves entry.principal empty when the renewal write failed. Such a result
    // is returned but not cached.
    if (out && entry.principal) {
      session_cache_->Put(std::string(token), std::move(entry), s.OwnChanges());
    }
    return Ok();
  });
  if (!st) return Fail(Internal(st.error()));
  if (cached) return *cached;
  return out;
}

// Finds the session by the digest of the token. The credentials join is LEFT, so a user without a
// local password still resolves. Refusals for expiry or account state delete the row. A query
// error is internal, and a missing row is the plain sign-in refusal.
Result<Principal> Service::LoadSession(appdb::Session& s, std::string_view token,
                                       timex::TimePoint now,
                                       SessionCache::Entry* entry) {
  const std::string id = HashToken(token);
  auto row = s.QueryRow(
      "SELECT s.user_id, s.channel, s.expires_at, s.last_seen_at,"
      " u.display_name, u.role, u.disabled_at, u.account_id, a.status,"
      " u.email, c.username, c.must_change_password,"
      " COALESCE(u.is_superadmin, 0), u.onboarding_tour_version"
      " FROM sessions s JOIN users u ON u.id = s.user_id"
      " JOIN accounts a ON a.id = u.account_id"
      " LEFT JOIN local_credentials c ON c.user_id = u.id"
      " WHERE s.id = ?",
      id);
  if (!row) return Fail(Internal(row.error()));
  if (!*row) return Fail(Unauthorized(kSignIn));
  const appdb::Row& r = **row;
  auto drop = [&](const char* message) {
    // The caller is refused either way; a row left behind is refused again.
    (void)s.Exec("DELETE FROM sessions WHERE id = ?", id);
    return Fail(Unauthorized(message));
  };
  // An unreadable expiry counts as the earliest time: the session is over.
  auto expires = timex::Parse(r.Text(2));
  // Valid up to and including the expiry instant. With expires_at T, a request at T passes and one
  // at T + 1 ns is dropped.
  if (!expires || now > *expires) return drop(kSignIn);
  const std::string status = r.Text(8);
  // A disabled user or a disabled account gives the disabled message. Any other non-active status,
  // such as pending verification, gives the sign-in message.
  if (DisabledValue(r.OptText(6)) || status == "disabled") return drop(kDisabled);
  if (status != "active") return drop(kSignIn);

  // Renew at most once a minute; an unreadable stamp counts as long ago.
  auto last = timex::Parse(r.Text(3));
  // A default TimePoint stands for an unreadable stamp, which also forces the renewal below.
  timex::TimePoint last_seen = last ? *last : timex::TimePoint();
  timex::TimePoint expires_at = *expires;
  bool cacheable = true;
  if (!last || now - *last > kRenewAfter) {
    // A renewal that fails leaves the old expiry; the next request retries.
    auto renewed = s.Exec(
        "UPDATE sessions SET last_seen_at = ?, expires_at = ? WHERE id = ?",
        timex::Format(now), timex::Format(now + session_ttl_), id);
    // Only an update touching exactly one row counts as a renewal. Anything else keeps the old
    // times and marks the result as not cacheable, so the cache never holds an expiry the database
    // lacks.
    if (renewed && *renewed == 1) {
      last_seen = now;
      expires_at = now + session_ttl_;
    } else {
      cacheable = false;
    }
  }

  Principal p;
  p.user_id = r.Text(0);
  p.account_id = r.Text(7);
  p.account_status = status;
  p.username = r.Text(10);
  p.display_name = r.Text(4);
  p.email = r.Text(9);
  p.role = r.Text(5);
  // COALESCE in the query turns a NULL flag into 0, so such a user is not a superadmin.
  p.is_superadmin = r.Int(12) != 0;
  p.session_id = id;
  p.channel = r.Text(1);
  p.must_change_password = r.Int(11) == 1;
  p.auth_method = std::string(kAuthSession);
  p.onboarding_tour_version = r.Int(13);
  // The entry carries the renewed expiry and last-seen time, so the cache can apply the same
  // expiry and renewal window the database rows follow.
  if (entry != nullptr && cacheable) {
    *entry = SessionCache::Entry{.principal = std::make_shared<const Principal>(p),
                                 .expires_at = expires_at,
                                 .last_seen_at = last_seen};
  }
  return p;
}

// Deletes the session whose id is the digest of the cookie value. A missing or empty value deletes
// nothing. A failed delete is only logged. The expired cookie is returned in every case.
std::string Service::Logout(std::string_view cookie_header) {
  const auto cookie = CookieValue(cookie_header, kSessionCookie);
  if (cookie && !cookie->empty()) {
    // The cookie is cleared regardless, but a session row that survives
    // sign-out stays valid for whoever holds the token.
    if (auto deleted = db_.Exec("DELETE FROM sessions WHERE id = ?", HashToken(*cookie));
        !deleted) {
      logx::Warn("session not deleted at sign-out", {{"error", deleted.error()}});
    }
  }
  return ExpiredCookie(kSessionCookie, cookie_secure_);
}

std::string Service::ClearAnonymousCookie() const {
  return ExpiredCookie(kAnonymousCookie, cookie_secure_);
}

// Order: the new password's rules are checked first, before any query or derivation. A user
// without a credential row is refused. The current password is verified, with a verification error
// treated as a mismatch. The new hash is computed before the transaction opens.
Status Service::ChangePassword(std::string_view user_id,
                               std::string_view current_password,
                               std::string_view new_password,
                               std::string_view keep_session_id) {
  MIRELO_RETURN_IF_ERROR(ValidatePassword(new_password));
  auto row = db_.QueryRow(
      "SELECT password_hash, must_change_password FROM local_credentials"
      " WHERE user_id = ?",
      user_id);
  if (!row) return Fail(Internal(row.error()));
  if (!*row) return Fail(Invalid("This account has no local password."));
  auto match = VerifyPassword(current_password, (*row)->Text(0), gate_.get());
  if (!match || !*match) {
    return Fail(Error::New("auth_failed", "Current password is incorrect."));
  }
  auto hash = HashPassword(new_password, gate_.get());
  if (!hash) return Fail(Internal(hash.error()));
  const std::string now = NowStamp();
  // A new password ends every other session of the user, so a session
  // taken over with the old password does not outlive the change.
  Status st = db_.Transaction([&](appdb::Tx& tx) -> Status {
    // Also clears must_change_password, so the kept session reports false once it is reloaded.
    auto n = tx.Exec(
        "UPDATE local_credentials SET password_hash = ?, password_set_at = ?,"
        " must_change_password = 0 WHERE user_id = ?",
        *hash, now, user_id);
    // If the credential update fails, the lambda returns before DeleteUserSessions, so no session
    // is deleted.
    if (!n) return Fail(n.error());
    return DeleteUserSessions(tx, user_id, keep_session_id);
  });
  if (!st) return Fail(Internal(st.error()));
  return Ok();
}

Status Service::ExpireSessions() {
  // Both sides go through stamp_key, so stamps written with different precision compare as times
  // rather than as text. The comparison is strict: a session at exactly its expiry stays, matching
  // LoadSession.
  auto n = db_.Exec(
      "DELETE FROM sessions WHERE stamp_key(expires_at) < stamp_key(?)",
      NowStamp());
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace mirelo::auth
