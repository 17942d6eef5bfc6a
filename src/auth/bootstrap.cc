// The first administrator of a fresh installation and the superadmin grants
// applied at every start.
#include "appdb/sqlite.h"
#include "auth/names.h"
#include "auth/service.h"
#include "auth/service_internal.h"
#include "logx/logx.h"
#include "strx/utf8.h"

namespace mirelo::auth {

// True when UserCount returns more than zero.
Result<bool> Service::HasUsers() {
  MIRELO_ASSIGN_OR_RETURN(int64_t n, UserCount());
  return n > 0;
}

// Does nothing once any user exists. Without a username and password it succeeds empty only when
// self signup is on. The admin is created with must_change_password and then flagged as
// superadmin.
Result<Principal> Service::BootstrapAdmin(const BootstrapSettings& settings,
                                          bool self_signup,
                                          const std::shared_ptr<logx::Logger>& log) {
  MIRELO_ASSIGN_OR_RETURN(bool has_users, HasUsers());
  if (has_users) return Principal{};
  const std::string_view name = strx::TrimUnicodeSpace(settings.username);
  if (name.empty() || settings.password.empty()) {
    if (self_signup) return Principal{};
    return Fail(
        "no Mirelo users exist; set MIRELO_BOOTSTRAP_ADMIN_USERNAME and "
        "MIRELO_BOOTSTRAP_ADMIN_PASSWORD to create the first admin");
  }
  auto created = CreateUser(CreateUserInput{
      .username = std::string(name),
      .password = settings.password,
      .display_name = std::string(strx::TrimUnicodeSpace(settings.display_name)),
      .email = "",
      .role = std::string(kRoleAdmin),
      .account_id = "",
      .must_change_password = true,
  });
  if (!created) {
    return Fail(encerr::Error::Wrap("bootstrap admin", created.error()));
  }
  logx::OrDefault(log)->Info(
      "created bootstrap admin",
      {{"username", created->username}, {"user_id", created->user_id}});
  Status st = SetSuperAdminFlag(created->user_id, true);
  if (!st) return Fail(encerr::Error::Wrap("bootstrap admin superadmin", st.error()));
  created->is_superadmin = true;
  return *created;
}

Status Service::ApplySuperAdminGrants(const std::vector<std::string>& usernames,
                                      const std::shared_ptr<logx::Logger>& log) {
  // Usernames are matched without regard to case. A failed query and an unknown name are both
  // logged and skipped, but a failure to set the flag stops the remaining grants.
  for (const std::string& raw : usernames) {
    const std::string_view name = strx::TrimUnicodeSpace(raw);
    if (name.empty()) continue;
    auto row = db_.QueryRow(
        "SELECT user_id FROM local_credentials WHERE username = ? COLLATE NOCASE",
        name);
    if (!row || !*row) {
      logx::OrDefault(log)->Warn("superadmin grant username not found",
                                 {{"username", name}});
      continue;
    }
    const std::string id = (*row)->Text(0);
    MIRELO_RETURN_IF_ERROR(SetSuperAdminFlag(id, true));
    logx::OrDefault(log)->Info("granted superadmin",
                               {{"username", name}, {"user_id", id}});
  }
  // Runs after the explicit grants, so it acts only when none of them produced a superadmin.
  return EnsureInstallationSuperAdmin(log);
}

// When no user is superadmin, it flags the earliest-created admin of an installation account, with
// ties broken by id. When there is no such admin it logs a warning and still succeeds.
Status Service::EnsureInstallationSuperAdmin(const std::shared_ptr<logx::Logger>& log) {
  MIRELO_ASSIGN_OR_RETURN(
      auto count,
      db_.QueryRow("SELECT COUNT(1) FROM users"
                   " WHERE COALESCE(is_superadmin, 0) != 0"));
  if (count && count->Int(0) > 0) return Ok();
  auto row = db_.QueryRow(
      "SELECT u.id, COALESCE(c.username, '') FROM users u"
      " JOIN accounts a ON a.id = u.account_id"
      " LEFT JOIN local_credentials c ON c.user_id = u.id"
      " WHERE a.kind = 'installation' AND u.role = 'admin'"
      " ORDER BY stamp_key(u.created_at) ASC, u.id ASC LIMIT 1");
  if (!row || !*row) {
    logx::OrDefault(log)->Warn(
        "no installation superadmin; grant one with "
        "MIRELO_SUPERADMIN_USERNAMES or Admin");
    return Ok();
  }
  const std::string id = (*row)->Text(0);
  MIRELO_RETURN_IF_ERROR(SetSuperAdminFlag(id, true));
  logx::OrDefault(log)->Info("granted installation superadmin",
                             {{"username", (*row)->Text(1)}, {"user_id", id}});
  return Ok();
}

// Runs the session overload on a connection taken from db_.
Status Service::SetSuperAdminFlag(std::string_view user_id, bool on) {
  return db_.WithConnection(
      [&](appdb::Session& s) { return SetSuperAdminFlag(s, user_id, on); });
}

Status Service::SetSuperAdminFlag(appdb::Session& tx, std::string_view user_id,
                                  bool on) {
  // The id is trimmed. An update touching no row reports "user not found", and updated_at is
  // stamped along with the flag.
  const std::string_view id = strx::TrimUnicodeSpace(user_id);
  if (id.empty()) return Fail("user id is required");
  MIRELO_ASSIGN_OR_RETURN(
      int64_t n, tx.Exec("UPDATE users SET is_superadmin = ?, updated_at = ?"
                         " WHERE id = ?",
                         on ? 1 : 0, NowStamp(), id));
  if (n == 0) return Fail("user not found");
  return Ok();
}

}  // namespace mirelo::auth
