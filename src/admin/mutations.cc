// Records are filled field by field; designated initialisers name a few.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "appdb/sqlite.h"
#include "admin/service.h"
#include "auth/crypto.h"
#include "auth/service.h"
#include "encerr/error.h"
#include "strx/utf8.h"

namespace mirelo::admin {
namespace {

// The generic failure for any error without a code of its own; Change falls back to it as well.
encerr::Error UpdateFailed() {
  return encerr::Error::New("internal_error", "Unable to update this account.");
}

// Returned when the account's status is not the one an operation needs, whether found at load or
// on the reread in the transaction.
encerr::Error StateChanged() {
  return encerr::Error::New("invalid_parameter",
                            "The account state changed; refresh and try again.");
}

encerr::Error Forbidden() {
  return encerr::Error::New("forbidden", "This action is not permitted.");
}

// Builds a one-member object, for example Flag("revoked", true) gives {"revoked":true}, for the
// audit before and after columns.
std::string Flag(const char* key, bool value) {
  return std::string("{\"") + key + "\":" + (value ? "true" : "false") + "}";
}

// Text("status", "disabled") gives {"status":"disabled"}.
std::string Text(const char* key, std::string_view value) {
  // Statuses are plain identifiers; no escaping is needed.
  return std::string("{\"") + key + "\":\"" + std::string(value) + "\"}";
}

// The last-superadmin guard over a count taken in the change's transaction.
Status Guard(const Result<int64_t>& count) {
  // A failed count maps to UpdateFailed. A count of zero is refused with Forbidden, which rolls
  // the change back.
  if (!count) return Fail(UpdateFailed());
  if (*count < 1) return Fail(Forbidden());
  return Ok();
}

// Sentinel for the no-op cases: the transaction rolls back and the
// operation reports success.
constexpr std::string_view kNothingToDo = "admin_nothing_to_do";

// The two user columns the superadmin and user-disabling operations need before they write.
struct UserFlags {
  std::string account_id;
  bool is_superadmin = false;
};

// Reads a user's account and superadmin flag inside the caller's transaction. A blank or
// whitespace-only id and an absent row give the same not-found error. COALESCE makes a NULL flag
// count as false.
Result<UserFlags> UserAdminFlags(appdb::Session& tx, std::string_view user_id) {
  auto missing = [] {
    return encerr::Error::New("invalid_parameter", "The user could not be found.");
  };
  const std::string_view id = strx::TrimUnicodeSpace(user_id);
  if (id.empty()) return Fail(missing());
  auto row = tx.QueryRow(
      "SELECT account_id, COALESCE(is_superadmin, 0) FROM users WHERE id = ?", id);
  // !row is a failed query and !*row an empty result; both are reported as a missing user.
  if (!row || !*row) return Fail(missing());
  return UserFlags{(*row)->Text(0), (*row)->Int(1) != 0};
}

}  // namespace

// Runs fn in one transaction and maps its outcome. A failure carrying the kNothingToDo tag still
// rolls back but is reported as success. Other coded errors pass through unchanged, and uncoded
// ones become UpdateFailed.
Status Service::Change(const std::function<Status(appdb::Session&)>& fn) {
  Status st = db_.Transaction(fn);
  if (st) return Ok();
  if (encerr::Is(st.error(), kNothingToDo)) return Ok();
  if (st.error().coded()) return Fail(st.error());
  return Fail(UpdateFailed());
}

// Inserts one audit row in the caller's transaction, so a failed insert fails the whole change it
// records. The optional hook runs first, and any failure from it also maps to UpdateFailed.
Status Service::WriteAudit(appdb::Session& tx, std::string_view actor,
                           const AuditRecord& record) {
  auto id = auth::NewID();
  if (!id) return Fail(UpdateFailed());
  if (audit_insert_hook_) {
    if (Status hook = audit_insert_hook_(); !hook) return Fail(UpdateFailed());
  }
  // Empty account, user and token ids are stored as NULL rather than empty text.
  auto null_if_empty = [](const std::string& s) -> std::optional<std::string> {
    if (s.empty()) return std::nullopt;
    return s;
  };
  // Audit stamps keep all nine fraction digits.
  const std::string created = timex::SortKey(timex::Format(clock_->Now()));
  auto n = tx.Exec(
      "INSERT INTO admin_audit_log (id, actor_user_id, action, target_account_id,"
      " target_user_id, target_token_id, before_json, after_json, created_at)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      *id, actor, record.action, null_if_empty(record.account_id),
      null_if_empty(record.user_id), null_if_empty(record.token_id),
      record.before_json, record.after_json, created);
  if (!n) return Fail(UpdateFailed());
  return Ok();
}

// An account already disabled at load returns success with nothing written. Otherwise the
// transaction rereads the status, applies the last-superadmin guard, and sets the status with an
// audit row. Sessions are revoked only after a committed change made by this call.
Status Service::DisableAccount(std::string_view account_id, std::string_view actor) {
  MIRELO_ASSIGN_OR_RETURN(LoadedAccount a, LoadAccount(account_id));
  if (a.status == "disabled") return Ok();
  bool changed = false;
  Status st = Change([&](appdb::Session& tx) -> Status {
    // The status again under the write lock: another operator may have
    // disabled the account since it was loaded.
    auto now = tx.QueryRow("SELECT status FROM accounts WHERE id = ?", a.id);
    if (!now || !*now) return Fail(UpdateFailed());
    a.status = (*now)->Text(0);
    if (a.status == "disabled") return Ok();
    // Set only once the reread shows the account still enabled; if another operator disabled it
    // first, the call succeeds without auditing or revoking.
    changed = true;
    MIRELO_RETURN_IF_ERROR(
        Guard(accounts_.CountEnabledSuperAdminsExceptAccount(tx, a.id)));
    if (!accounts_.SetAccountStatus(tx, a.id, "disabled")) return Fail(UpdateFailed());
    return WriteAudit(tx, actor, {.action = "account_disabled",
                                  .account_id = a.id,
                                  .before_json = Text("status", a.status),
                                  .after_json = Text("status", "disabled")});
  });
  // Returns on a failed transaction, or on one that found the account already disabled.
  if (!st || !changed) return st;
  // Sign-in and session checks refuse a disabled account on their own, so a
  // failure here leaves nothing open.
  (void)accounts_.RevokeAccountSessions(a.id);
  return Ok();
}

Status Service::EnableAccount(std::string_view account_id, std::string_view actor) {
  MIRELO_ASSIGN_OR_RETURN(LoadedAccount a, LoadAccount(account_id));
  // Unlike disabling, enabling an account that is not disabled is an error, both here and on the
  // reread inside the transaction.
  if (a.status != "disabled") return Fail(StateChanged());
  return Change([&](appdb::Session& tx) -> Status {
    auto now = tx.QueryRow("SELECT status FROM accounts WHERE id = ?", a.id);
    if (!now || !*now) return Fail(UpdateFailed());
    if ((*now)->Text(0) != "disabled") return Fail(StateChanged());
    if (!accounts_.SetAccountStatus(tx, a.id, "active")) return Fail(UpdateFailed());
    return WriteAudit(tx, actor, {.action = "account_enabled",
                                  .account_id = a.id,
                                  .before_json = Text("status", "disabled"),
                                  .after_json = Text("status", "active")});
  });
}

Status Service::ResendVerification(std::string_view account_id,
                                   std::string_view actor) {
  MIRELO_ASSIGN_OR_RETURN(LoadedAccount a, LoadAccount(account_id));
  if (a.status != "pending_verification") {
    return Fail(encerr::Error::New("invalid_parameter",
                                   "This account is not pending verification."));
  }
  // Picks the account's earliest user by stamp_key(created_at), with the raw created_at and then
  // id breaking ties.
  auto first = db_.QueryRow(
      "SELECT id FROM users WHERE account_id = ?"
      " ORDER BY stamp_key(created_at), created_at, id LIMIT 1",
      a.id);
  if (!first || !*first) return Fail(UpdateFailed());
  const std::string user_id = (*first)->Text(0);
  // Without a configured sender, the call fails before any mail is sent or audit row is written.
  if (!resend_verification_) {
    return Fail(encerr::Error::New("smtp_not_configured",
                                   "Email delivery is not configured."));
  }
  // The mail goes out first: its row records a link that was sent.
  MIRELO_RETURN_IF_ERROR(resend_verification_(user_id));
  // Only the audit row is written here; if this fails, the mail has already gone out.
  return Change([&](appdb::Session& tx) {
    return WriteAudit(tx, actor, {.action = "verification_resent",
                                  .account_id = a.id,
                                  .user_id = user_id});
  });
}

Status Service::RevokeToken(std::string_view account_id, std::string_view token_id,
                            std::string_view actor) {
  MIRELO_ASSIGN_OR_RETURN(LoadedAccount a, LoadAccount(account_id));
  const std::string token(strx::TrimUnicodeSpace(token_id));
  // The account is loaded first, so the revocation is confined to that account's id. The token's
  // owner returned by RevokeTokenInAccount becomes the audit row's user.
  return Change([&](appdb::Session& tx) -> Status {
    MIRELO_ASSIGN_OR_RETURN(std::string owner,
                            accounts_.RevokeTokenInAccount(tx, a.id, token));
    return WriteAudit(tx, actor, {.action = "token_revoked",
                                  .account_id = a.id,
                                  .user_id = owner,
                                  .token_id = token,
                                  .before_json = Flag("revoked", false),
                                  .after_json = Flag("revoked", true)});
  });
}

Status Service::SetUserDisabled(std::string_view user_id, bool disabled,
                                std::string_view actor) {
  const std::string id(strx::TrimUnicodeSpace(user_id));
  // Only disabling a superadmin runs the count guard. Unlike SetSuperAdmin, a request that matches
  // the current state still writes the flag and an audit row.
  return Change([&](appdb::Session& tx) -> Status {
    MIRELO_ASSIGN_OR_RETURN(UserFlags u, UserAdminFlags(tx, id));
    if (disabled && u.is_superadmin) {
      MIRELO_RETURN_IF_ERROR(Guard(accounts_.CountEnabledSuperAdminsExceptUser(tx, id)));
    }
    if (!accounts_.SetUserDisabled(tx, id, disabled)) return Fail(UpdateFailed());
    return WriteAudit(tx, actor, {.action = disabled ? "user_disabled" : "user_enabled",
                                  .account_id = u.account_id,
                                  .user_id = id,
                                  .before_json = Flag("disabled", !disabled),
                                  .after_json = Flag("disabled", disabled)});
  });
}

Status Service::SetSuperAdmin(std::string_view user_id, bool superadmin,
                              std::string_view actor) {
  const std::string id(strx::TrimUnicodeSpace(user_id));
  return Change([&](appdb::Session& tx) -> Status {
    MIRELO_ASSIGN_OR_RETURN(UserFlags u, UserAdminFlags(tx, id));
    // A request matching the current flag fails with the kNothingToDo tag, so the empty
    // transaction rolls back and Change reports success without an audit row.
    if (u.is_superadmin == superadmin) {
      return Fail(encerr::Error::Tagged(std::string(kNothingToDo), "no change"));
    }
    // Only revoking is guarded, since granting cannot lower the number of enabled superadmins.
    if (!superadmin) {
      MIRELO_RETURN_IF_ERROR(Guard(accounts_.CountEnabledSuperAdminsExceptUser(tx, id)));
    }
    if (!accounts_.SetSuperAdminFlag(tx, id, superadmin)) return Fail(UpdateFailed());
    return WriteAudit(tx, actor,
                      {.action = superadmin ? "superadmin_granted" : "superadmin_revoked",
                       .account_id = u.account_id,
                       .user_id = id,
                       .before_json = Flag("is_superadmin", u.is_superadmin),
                       .after_json = Flag("is_superadmin", superadmin)});
  });
}

}  // namespace mirelo::admin
