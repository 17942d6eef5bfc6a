// The user store: users with their local credentials, the local
// administration commands, account status and the members of an account.
#include <nlohmann/json.hpp>

#include "appdb/sqlite.h"
#include "auth/crypto.h"
#include "auth/names.h"
#include "auth/service.h"
#include "auth/service_internal.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::auth {
namespace {

using encerr::Error;

// Refusal texts shared by lookups, creation and renaming.
constexpr const char* kUserNotFound = "The user could not be found.";
constexpr const char* kUsernameNotFound = "The username could not be found.";
constexpr const char* kUsernameTaken = "That username is already taken.";

// The base query for member views. callers append their own WHERE and ORDER BY. The LEFT JOIN
// keeps users who have no local credentials, with an empty username. The subquery takes the newest
// session's last_seen_at by stamp_key and yields NULL when the user has no sessions. The column
// order is the one ScanAccountUser reads by position.
constexpr const char* kAccountUserSelect =
    "SELECT u.id, COALESCE(c.username, ''), u.display_name, u.email, u.role,"
    " COALESCE(u.is_superadmin, 0), u.disabled_at, u.created_at,"
    " (SELECT s.last_seen_at FROM sessions s WHERE s.user_id = u.id"
    "  ORDER BY stamp_key(s.last_seen_at) DESC LIMIT 1)"
    " FROM users u LEFT JOIN local_credentials c ON c.user_id = u.id";

// Reads kAccountUserSelect's columns by index. Username and email are trimmed, role_label is
// derived from the role, disabled comes from DisabledValue, and last_seen_at is set only when the
// stamp is present and not blank.
AccountUser ScanAccountUser(const appdb::Row& r) {
  AccountUser u;
  u.id = r.Text(0);
  u.username = std::string(strx::TrimUnicodeSpace(r.Text(1)));
  u.display_name = r.Text(2);
  u.email = std::string(strx::TrimUnicodeSpace(r.Text(3)));
  u.role = r.Text(4);
  u.role_label = RoleLabel(u.role);
  u.is_superadmin = r.Int(5) != 0;
  u.disabled = DisabledValue(r.OptText(6));
  u.created_at = r.Text(7);
  auto last = r.OptText(8);
  if (last && !strx::TrimUnicodeSpace(*last).empty()) u.last_seen_at = *last;
  return u;
}

// Used to decide whether a username really changed. For example, "BOB" against "bob" compares
// equal, so no rename happens.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return strx::Lower(a) == strx::Lower(b);
}

// Refuses when no other enabled superadmin of an active account would remain.
Status GuardLastSuperAdmin(appdb::Session& tx, std::string_view user_id) {
  // Counts enabled superadmins in active accounts, leaving out user_id itself. It runs on the
  // caller's session, so the count sees the same transaction as the change it guards.
  MIRELO_ASSIGN_OR_RETURN(
      auto row,
      tx.QueryRow(std::string("SELECT COUNT(1) FROM users u JOIN accounts a"
                              " ON a.id = u.account_id"
                              " WHERE COALESCE(u.is_superadmin, 0) != 0 AND NOT ") +
                      std::string(kUserDisabledSQL) +
                      " AND a.status = 'active' AND u.id <> ?",
                  user_id));
  // A missing row is treated like a count of zero and refused.
  if (!row || row->Int(0) == 0) return Fail(NotPermitted());
  return Ok();
}

// Account administrators: the admin role or the superadmin flag.
bool IsAccountAdmin(const AccountUser& u) {
  return u.role == kRoleAdmin || u.is_superadmin;
}

// Refuses when the account would be left without an enabled administrator.
Status GuardLastAdmin(appdb::Session& tx, std::string_view account_id,
                      std::string_view user_id) {
  // Counts enabled users of the same account, other than user_id, who have the admin role or the
  // superadmin flag. Unlike the superadmin guard, it does not look at the account's status.
  MIRELO_ASSIGN_OR_RETURN(
      auto row,
      tx.QueryRow(std::string("SELECT COUNT(1) FROM users u"
                              " WHERE u.account_id = ? AND u.id <> ?"
                              " AND (u.role = 'admin'"
                              " OR COALESCE(u.is_superadmin, 0) != 0) AND NOT ") +
                      std::string(kUserDisabledSQL),
                  account_id, user_id));
  if (!row || row->Int(0) == 0) return Fail(NotPermitted());
  return Ok();
}

// Enabling clears disabled_at. Disabling stamps it with now and then deletes the user's sessions
// in the same transaction, so the stamp and the ended sessions commit together.
Status SetDisabled(appdb::Session& tx, std::string_view user_id, bool disabled,
                   const std::string& now) {
  if (!disabled) {
    MIRELO_RETURN_IF_ERROR(tx.Exec(
        "UPDATE users SET disabled_at = NULL, updated_at = ? WHERE id = ?", now,
        user_id));
    return Ok();
  }
  MIRELO_RETURN_IF_ERROR(tx.Exec(
      "UPDATE users SET disabled_at = ?, updated_at = ? WHERE id = ?", now, now,
      user_id));
  // An empty keep id means no session is spared.
  return DeleteUserSessions(tx, user_id, {});
}

}  // namespace

// email and last_seen_at are left out of the object when empty or absent, rather than written as
// null.
nlohmann::json ToJSON(const AccountUser& u) {
  nlohmann::json j = {{"id", u.id},
                      {"username", u.username},
                      {"display_name", u.display_name},
                      {"role", u.role},
                      {"role_label", u.role_label},
                      {"is_superadmin", u.is_superadmin},
                      {"disabled", u.disabled},
                      {"created_at", u.created_at}};
  if (!u.email.empty()) j["email"] = u.email;
  if (u.last_seen_at) j["last_seen_at"] = *u.last_seen_at;
  return j;
}

// Every input is normalized and validated, and the id and password hash are produced, before the
// transaction starts. Inside it: a case-insensitive username check, account resolution, then the
// users row and the local_credentials row. A failure at any step leaves neither row behind.
Result<Principal> Service::CreateUser(const CreateUserInput& in) {
  MIRELO_ASSIGN_OR_RETURN(std::string username, NormalizeUsername(in.username));
  MIRELO_RETURN_IF_ERROR(ValidatePassword(in.password));
  MIRELO_ASSIGN_OR_RETURN(std::string role, NormalizeRole(in.role));
  MIRELO_ASSIGN_OR_RETURN(std::string display,
                          NormalizeDisplayName(in.display_name, username));
  MIRELO_ASSIGN_OR_RETURN(std::string email, NormalizeEmail(in.email));
  auto id = NewID();
  if (!id) return Fail(Internal(id.error()));
  auto hash = HashPassword(in.password, gate_.get());
  if (!hash) return Fail(Internal(hash.error()));
  const std::string now = NowStamp();

  // A blank account id selects the installation account: the oldest by stamp_key(created_at), with
  // ties broken by id.
  std::string account(strx::TrimUnicodeSpace(in.account_id));
  Status st = db_.Transaction([&](appdb::Tx& tx) -> Status {
    MIRELO_ASSIGN_OR_RETURN(
        auto taken, tx.QueryRow("SELECT COUNT(1) FROM local_credentials"
                                " WHERE username = ? COLLATE NOCASE",
                                username));
    // COLLATE NOCASE makes "ALICE" count as taken when "Alice" exists.
    if (taken && taken->Int(0) > 0) return Fail(Invalid(kUsernameTaken));
    if (account.empty()) {
      MIRELO_ASSIGN_OR_RETURN(
          auto inst, tx.QueryRow("SELECT id FROM accounts WHERE kind = 'installation'"
                                 " ORDER BY stamp_key(created_at) ASC, id ASC LIMIT 1"));
      // A missing installation account is a plain error, which is returned through Internal below.
      if (!inst) return Fail("no installation account");
      account = inst->Text(0);
    }
    // An empty email is stored as NULL, not as an empty string.
    MIRELO_RETURN_IF_ERROR(tx.Exec(
        "INSERT INTO users (id, account_id, display_name, email, role,"
        " disabled_at, created_at, updated_at)"
        " VALUES (?, ?, ?, ?, ?, NULL, ?, ?)",
        *id, account, display,
        email.empty() ? std::optional<std::string>() : std::optional(email),
        role, now, now));
    MIRELO_RETURN_IF_ERROR(tx.Exec(
        "INSERT INTO local_credentials (user_id, username, password_hash,"
        " password_set_at, must_change_password) VALUES (?, ?, ?, ?, ?)",
        *id, username, *hash, now, in.must_change_password ? 1 : 0));
    return Ok();
  });
  if (!st) return Fail(Internal(st.error()));
  // The principal is built from the normalized values rather than reread from the database.
  Principal p;
  p.user_id = *id;
  p.account_id = account;
  p.username = username;
  p.display_name = display;
  p.email = email;
  p.role = role;
  p.must_change_password = in.must_change_password;
  return p;
}

Result<int64_t> Service::UserCount() {
  MIRELO_ASSIGN_OR_RETURN(auto row, db_.QueryRow("SELECT COUNT(1) FROM users"));
  // A missing row counts as zero users.
  return row ? row->Int(0) : 0;
}

// The name is trimmed and measured in bytes against kMaxDisplayNameBytes. If no row is updated,
// the id matches no user and the result is the sign-in refusal. Otherwise the principal is reread.
Result<Principal> Service::UpdateDisplayName(std::string_view user_id,
                                             std::string_view name) {
  const std::string_view n = strx::TrimUnicodeSpace(name);
  if (n.empty()) return Fail(Invalid("Enter a display name."));
  if (n.size() > kMaxDisplayNameBytes) {
    return Fail(Invalid("Display name is too long."));
  }
  auto changed = db_.Exec(
      "UPDATE users SET display_name = ?, updated_at = ? WHERE id = ?", n,
      NowStamp(), user_id);
  if (!changed) return Fail(Internal(changed.error()));
  if (*changed == 0) return Fail(Unauthorized(kSignIn));
  return PrincipalForUser(user_id);
}

int64_t Service::OnboardingTourVersion(std::string_view user_id) {
  auto row = db_.QueryRow(
      "SELECT onboarding_tour_version FROM users WHERE id = ?", user_id);
  // A query error and a missing user both read as version 0.
  return row && *row ? (*row)->Int(0) : 0;
}

// MAX keeps the stored version from going down: with 3 stored, a request for 2 leaves 3. A blank
// id is refused before any write.
Result<Principal> Service::SetOnboardingTourVersion(std::string_view user_id,
                                                    int64_t version) {
  if (strx::TrimUnicodeSpace(user_id).empty()) return Fail(Unauthorized(kSignIn));
  if (version < 1) return Fail(Invalid("Tour version must be at least 1."));
  auto n = db_.Exec(
      "UPDATE users SET onboarding_tour_version ="
      " MAX(onboarding_tour_version, ?), updated_at = ? WHERE id = ?",
      version, NowStamp(), user_id);
  if (!n) return Fail(Internal(n.error()));
  return PrincipalForUser(user_id);
}

// Lists users of all accounts. The inner join leaves out users whose account row is missing. The
// sort is by kind text (so "customer" comes before "installation"), then creation stamp, then id.
Result<std::vector<AdminUserRecord>> Service::AdminListUsers() {
  auto rows = db_.Query(
      "SELECT u.id, COALESCE(c.username, ''), u.role, a.kind, a.status,"
      " u.disabled_at, COALESCE(u.is_superadmin, 0),"
      " COALESCE(c.must_change_password, 0)"
      " FROM users u JOIN accounts a ON a.id = u.account_id"
      " LEFT JOIN local_credentials c ON c.user_id = u.id"
      " ORDER BY a.kind ASC, stamp_key(u.created_at) ASC, u.id ASC");
  if (!rows) return Fail(Internal(rows.error()));
  std::vector<AdminUserRecord> out;
  for (const appdb::Row& r : *rows) {
    out.push_back(AdminUserRecord{
        .user_id = r.Text(0),
        .username = r.Text(1),
        .role = r.Text(2),
        .account_kind = r.Text(3),
        .account_status = r.Text(4),
        .disabled = DisabledValue(r.OptText(5)),
        .is_superadmin = r.Int(6) != 0,
        .must_change_password = r.Int(7) != 0,
    });
  }
  return out;
}

Status Service::AdminResetPassword(std::string_view username,
                                   std::string_view password,
                                   bool must_change) {
  // The empty keep id means every session of the user ends.
  return ResetPassword(username, password, must_change, {});
}

// The username is normalized before the case-insensitive lookup, so "ROOT2" finds "root2". The
// password is validated first and hashed outside the transaction. Inside it, the credential update
// and the session deletion commit together.
Status Service::ResetPassword(std::string_view username,
                              std::string_view password, bool must_change,
                              std::string_view keep_session_id) {
  MIRELO_ASSIGN_OR_RETURN(std::string name, NormalizeUsername(username));
  MIRELO_RETURN_IF_ERROR(ValidatePassword(password));
  auto row = db_.QueryRow(
      "SELECT user_id FROM local_credentials WHERE username = ? COLLATE NOCASE",
      name);
  if (!row) return Fail(Internal(row.error()));
  // A query error is reported as internal; a missing row is reported as an unknown username.
  if (!*row) return Fail(Invalid(kUsernameNotFound));
  const std::string user_id = (*row)->Text(0);
  auto hash = HashPassword(password, gate_.get());
  if (!hash) return Fail(Internal(hash.error()));
  const std::string now = NowStamp();
  // A new password ends the user's sessions (bar the caller's own), so a
  // session opened with the old one does not outlive the reset.
  Status st = db_.Transaction([&](appdb::Tx& tx) -> Status {
    MIRELO_ASSIGN_OR_RETURN(
        int64_t n,
        tx.Exec("UPDATE local_credentials SET password_hash = ?,"
                " password_set_at = ?, must_change_password = ?"
                " WHERE user_id = ?",
                *hash, now, must_change ? 1 : 0, user_id));
    // Zero updated rows means the credentials vanished after the lookup, and this is reported the
    // same way as an unknown name.
    if (n == 0) return Fail(Invalid(kUsernameNotFound));
    return DeleteUserSessions(tx, user_id, keep_session_id);
  });
  if (!st) return Fail(Internal(st.error()));
  return Ok();
}

Status Service::SetAccountStatus(std::string_view account_id,
                                 std::string_view status) {
  // Runs on a plain connection with no transaction, since it is a single statement.
  return db_.WithConnection([&](appdb::Session& s) {
    return SetAccountStatus(s, account_id, status);
  });
}

Status Service::SetAccountStatus(appdb::Session& tx, std::string_view account_id,
                                 std::string_view status) {
  // The status must match exactly in lowercase, so "Active" is refused.
  if (status != "active" && status != "pending_verification" &&
      status != "disabled") {
    return Fail(Invalid("Unknown account status."));
  }
  // An unknown account id updates nothing and still returns success.
  auto n = tx.Exec("UPDATE accounts SET status = ?, updated_at = ? WHERE id = ?",
                   status, NowStamp(), account_id);
  if (!n) return Fail(Internal(n.error()));
  return Ok();
}

// Runs in a transaction so the disabled stamp and the session deletion commit together.
Status Service::SetUserDisabled(std::string_view user_id, bool disabled) {
  return db_.Transaction(
      [&](appdb::Tx& tx) { return SetUserDisabled(tx, user_id, disabled); });
}

// Only a blank id is refused. No last-admin or last-superadmin guard runs on this path.
Status Service::SetUserDisabled(appdb::Session& tx, std::string_view user_id,
                                bool disabled) {
  const std::string_view id = strx::TrimUnicodeSpace(user_id);
  if (id.empty()) return Fail(Invalid("User is required."));
  Status st = SetDisabled(tx, id, disabled, NowStamp());
  if (!st) return Fail(Internal(st.error()));
  return Ok();
}

// A blank account id does nothing and succeeds. Otherwise the sessions of every user in the
// account are deleted in one statement.
Status Service::RevokeAccountSessions(std::string_view account_id) {
  const std::string_view id = strx::TrimUnicodeSpace(account_id);
  if (id.empty()) return Ok();
  auto n = db_.Exec(
      "DELETE FROM sessions WHERE user_id IN"
      " (SELECT id FROM users WHERE account_id = ?)",
      id);
  if (!n) return Fail(Internal(n.error()));
  return Ok();
}

Result<std::vector<AccountUser>> Service::ListAccountUsers(
    std::string_view account_id) {
  const std::string_view id = strx::TrimUnicodeSpace(account_id);
  if (id.empty()) return Fail(Invalid("Account is required."));
  // Members are listed oldest first, with ties broken by id.
  auto rows = db_.Query(std::string(kAccountUserSelect) +
                            " WHERE u.account_id = ?"
                            " ORDER BY stamp_key(u.created_at) ASC, u.id ASC",
                        id);
  if (!rows) return Fail(Internal(rows.error()));
  std::vector<AccountUser> out;
  for (const appdb::Row& r : *rows) out.push_back(ScanAccountUser(r));
  return out;
}

Result<AccountUser> Service::GetAccountUser(std::string_view account_id,
                                            std::string_view user_id) {
  const std::string_view account = strx::TrimUnicodeSpace(account_id);
  const std::string_view id = strx::TrimUnicodeSpace(user_id);
  // A blank id, or a user who belongs to another account, gets the same not-found refusal.
  if (account.empty() || id.empty()) return Fail(Invalid(kUserNotFound));
  auto row = db_.QueryRow(std::string(kAccountUserSelect) +
                              " WHERE u.account_id = ? AND u.id = ?",
                          account, id);
  if (!row) return Fail(Internal(row.error()));
  if (!*row) return Fail(Invalid(kUserNotFound));
  return ScanAccountUser(**row);
}

// Refuses only when the member is a superadmin and the caller is not; no other rule is applied
// here.
Status Service::GuardMemberChange(const Principal& caller,
                                  const AccountUser& member) {
  // Account administrators manage their members; a superadmin is managed
  // by superadmins only.
  if (member.is_superadmin && !caller.is_superadmin) return Fail(NotPermitted());
  return Ok();
}

Result<AccountUser> Service::UpdateAccountUser(std::string_view account_id,
                                               const Principal& caller,
                                               std::string_view user_id,
                                               const AccountUserUpdate& update) {
  // Loading the member scoped to the account makes a user of another account read as missing.
  // Every field is then normalized before the permission check, so input errors are reported
  // before permission refusals.
  MIRELO_ASSIGN_OR_RETURN(AccountUser member, GetAccountUser(account_id, user_id));
  const std::string account(strx::TrimUnicodeSpace(account_id));
  MIRELO_ASSIGN_OR_RETURN(std::string username, NormalizeUsername(update.username));
  MIRELO_ASSIGN_OR_RETURN(std::string role, NormalizeRole(update.role));
  MIRELO_ASSIGN_OR_RETURN(std::string display,
                          NormalizeDisplayName(update.display_name, username));
  MIRELO_ASSIGN_OR_RETURN(std::string email, NormalizeEmail(update.email));
  MIRELO_RETURN_IF_ERROR(GuardMemberChange(caller, member));
  // A demotion is only a change from admin to something else. For example, an empty role
  // normalizes to member, so an admin edited with an empty role is demoted.
  const bool demoted = member.role == kRoleAdmin && role != kRoleAdmin;
  const std::string now = NowStamp();
  // The guards run inside the change's transaction, so two concurrent
  // demotions cannot each see the other's admin still in place.
  Status st = db_.Transaction([&](appdb::Tx& tx) -> Status {
    // Demoting a superadmin needs another enabled superadmin in an active account.
    if (demoted && member.is_superadmin) {
      MIRELO_RETURN_IF_ERROR(GuardLastSuperAdmin(tx, member.id));
    }
    // A disabled admin does not count toward the account's administrators, so demoting one needs
    // no guard.
    if (demoted && !member.is_superadmin && !member.disabled) {
      MIRELO_RETURN_IF_ERROR(GuardLastAdmin(tx, account, member.id));
    }
    // Only a change beyond ASCII letter case renames: editing "bob" as "BOB" keeps the stored
    // "bob". The uniqueness check excludes the member's own row.
    if (!EqualFoldASCII(username, member.username)) {
      MIRELO_ASSIGN_OR_RETURN(
          auto taken,
          tx.QueryRow("SELECT COUNT(1) FROM local_credentials"
                      " WHERE username = ? COLLATE NOCASE AND user_id <> ?",
                      username, member.id));
      if (taken && taken->Int(0) > 0) return Fail(Invalid(kUsernameTaken));
      MIRELO_RETURN_IF_ERROR(tx.Exec(
          "UPDATE local_credentials SET username = ? WHERE user_id = ?",
          username, member.id));
    }
    // The extra account_id condition keeps the write within the account, and an empty email is
    // stored as NULL.
    MIRELO_RETURN_IF_ERROR(tx.Exec(
        "UPDATE users SET display_name = ?, email = ?, role = ?, updated_at = ?"
        " WHERE id = ? AND account_id = ?",
        display,
        email.empty() ? std::optional<std::string>() : std::optional(email),
        role, now, member.id, account));
    return Ok();
  });
  if (!st) return Fail(Internal(st.error()));
  // Rereads the member so the result shows what was stored, including a username kept when only
  // its case differed.
  return GetAccountUser(account, member.id);
}

Status Service::SetAccountUserDisabled(std::string_view account_id,
                                       const Principal& caller,
                                       std::string_view user_id,
                                       bool disabled) {
  MIRELO_ASSIGN_OR_RETURN(AccountUser member, GetAccountUser(account_id, user_id));
  MIRELO_RETURN_IF_ERROR(GuardMemberChange(caller, member));
  const std::string account(strx::TrimUnicodeSpace(account_id));
  // Only a change from enabled to disabled is guarded. Disabling someone already disabled, or
  // enabling anyone, runs no guard.
  const bool newly_disabled = disabled && !member.disabled;
  const std::string now = NowStamp();
  Status st = db_.Transaction([&](appdb::Tx& tx) -> Status {
    if (newly_disabled && member.is_superadmin) {
      MIRELO_RETURN_IF_ERROR(GuardLastSuperAdmin(tx, member.id));
    }
    // IsAccountAdmin includes the superadmin flag, so disabling a superadmin passes both guards:
    // one installation-wide and one for the member's account.
    if (newly_disabled && IsAccountAdmin(member)) {
      MIRELO_RETURN_IF_ERROR(GuardLastAdmin(tx, account, member.id));
    }
    // SetDisabled runs even when the state is unchanged, so disabling an already disabled member
    // rewrites its stamp and deletes its sessions again.
    return SetDisabled(tx, member.id, disabled, now);
  });
  if (!st) return Fail(Internal(st.error()));
  return Ok();
}

Status Service::ResetAccountUserPassword(std::string_view account_id,
                                         const Principal& caller,
                                         std::string_view user_id,
                                         std::string_view password) {
  MIRELO_ASSIGN_OR_RETURN(AccountUser member, GetAccountUser(account_id, user_id));
  MIRELO_RETURN_IF_ERROR(GuardMemberChange(caller, member));
  // A member with no local credentials has a blank username and is reported as not found.
  if (strx::TrimUnicodeSpace(member.username).empty()) return Fail(Invalid(kUsernameNotFound));
  // Passing the caller's session id keeps the session making the request, so a user who resets
  // their own password stays signed in there. The member is not asked to change the new password.
  return ResetPassword(member.username, password, false, caller.session_id);
}

}  // namespace mirelo::auth
