// The operator console's service: installation-wide views over the
// application tables and the audited changes to accounts and users.
//
// This is the only code that reads across accounts. Reads go straight to
// the tables; every change goes through the accounts service, and the
// guard's count, the change and its audit row run in one immediate
// transaction, so a change is either recorded or not made at all.
//
// The operations trust their caller (the API checks that it is a
// superadmin) and take plain values. Errors are coded errors with the
// user's sentence; an uncoded error is a database failure the API reports
// as "internal_error".
#ifndef MIRELO_ADMIN_SERVICE_H_
#define MIRELO_ADMIN_SERVICE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "encerr/result.h"
#include "timex/timex.h"

namespace mirelo::appdb {
class Conn;
class Session;
}  // namespace mirelo::appdb

namespace mirelo::auth {
class Service;
}  // namespace mirelo::auth

namespace mirelo::admin {

struct Overview {
  std::string deployment;
  bool shared = false;
  int64_t accounts = 0;
  int64_t users = 0;
  int64_t enabled_jobs = 0;
};

struct AccountListItem {
  std::string id, name, primary_email, primary_username, kind, status;
  int64_t user_count = 0, job_count = 0;
  std::string created_at;
};

struct AccountList {
  std::vector<AccountListItem> accounts;
  int64_t page = 1, per_page = 25, total = 0;
  bool shared = false;
};

struct AccountDetail {
  std::string id, kind, status, created_at;
  bool shared = false;
  int64_t user_count = 0, job_count = 0;
};

struct AdminUser {
  std::string id, display_name, email, username, role;
  bool is_superadmin = false, disabled = false;
  std::string verification_status, created_at;
  std::optional<std::string> last_seen_at;
};

struct AdminJob {
  std::string id, name;
  bool enabled = false;
  std::string schedule;
  std::optional<std::string> last_run_at;
  std::string last_status;
  std::optional<std::string> next_run_at;
  std::string created_at;
};

struct Connection {
  std::string id, name, type, kind, created_at;
};

struct Connections {
  std::vector<Connection> sources, destinations;
};

struct AdminToken {
  std::string id, name, display;
  std::vector<std::string> scopes;
  std::string created_at;
  std::optional<std::string> last_used_at;
  bool revoked = false, active = true;
  std::string owner_user_id;
};

struct ActivityItem {
  std::string at, kind, label;
};

struct AuditEntry {
  std::string id, created_at, actor_user_id, actor_username, action;
  std::string target_account_id, target_user_id, target_token_id;
  std::string before_json, after_json;  // stored texts; "{}" lists no key
};

struct AuditList {
  std::vector<AuditEntry> entries;
  int64_t page = 1, per_page = 25, total = 0;
};

// JSON views, keys in the console's order; empty texts and absent values
// of the optional keys are left out, lists are [] when empty.
nlohmann::json ToJSON(const Overview& v);
nlohmann::json ToJSON(const AccountListItem& v);
nlohmann::json ToJSON(const AccountList& v);
nlohmann::json ToJSON(const AccountDetail& v);
nlohmann::json ToJSON(const AdminUser& v);
nlohmann::json ToJSON(const AdminJob& v);
nlohmann::json ToJSON(const Connection& v);
nlohmann::json ToJSON(const Connections& v);
nlohmann::json ToJSON(const AdminToken& v);
nlohmann::json ToJSON(const ActivityItem& v);
nlohmann::json ToJSON(const AuditEntry& v);
nlohmann::json ToJSON(const AuditList& v);

// Labels: exact matches, anything else is its own label.
std::string KindLabel(std::string_view kind);
std::string StatusLabel(std::string_view status);
std::string RoleLabel(std::string_view role);
std::string AuditLabel(std::string_view action);
// The label of a saved Job's schedule_json; empty when it does not decode.
std::string ScheduleLabel(std::string_view schedule_json);
// The LIKE pattern of a search (backslash escapes), empty for no search.
std::string LikePattern(std::string_view search);
// Newest first by time; stamps of both stored forms compare as times.
void SortActivity(std::vector<ActivityItem>& items);

// Sends a new verification link to a pending account's user; the request's
// own cancellation is not passed (the mail has its own time-out).
using ResendVerificationFunc = std::function<Status(std::string_view user_id)>;

struct ServiceOptions {
  std::string deployment;  // blank: "onsite"
  // Must outlive the Service; nullptr means the system clock.
  const timex::Clock* clock = nullptr;
  // Unset: re-sending answers "smtp_not_configured".
  ResendVerificationFunc resend_verification;
  // Test seam: runs in place of the audit insert's statement check; an
  // error fails the insert (and so the whole change).
  std::function<Status()> audit_insert_hook;
};

class Service {
 public:
  // db and accounts must outlive the Service.
  Service(appdb::Conn& db, auth::Service& accounts, ServiceOptions options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& deployment() const { return deployment_; }
  bool shared() const { return deployment_ == "shared"; }

  // Reads.
  Result<Overview> GetOverview();
  Result<AccountList> ListAccounts(std::string_view search,
                                   std::string_view filter, int64_t page,
                                   int64_t per_page);
  Result<AccountDetail> GetAccount(std::string_view account_id);
  Result<std::vector<AdminUser>> ListUsers(std::string_view account_id);
  Result<std::vector<AdminJob>> ListJobs(std::string_view account_id);
  Result<Connections> ListConnections(std::string_view account_id);
  Result<std::vector<AdminToken>> ListTokens(std::string_view account_id);
  // At most 100 items, newest first.
  Result<std::vector<ActivityItem>> ListActivity(std::string_view account_id);
  Result<AuditList> ListAudit(std::string_view action,
                              std::string_view account_id, int64_t page,
                              int64_t per_page);

  // Changes; actor is the acting superadmin's user id.
  Status DisableAccount(std::string_view account_id, std::string_view actor);
  Status EnableAccount(std::string_view account_id, std::string_view actor);
  Status ResendVerification(std::string_view account_id,
                            std::string_view actor);
  Status RevokeToken(std::string_view account_id, std::string_view token_id,
                     std::string_view actor);
  Status SetUserDisabled(std::string_view user_id, bool disabled,
                         std::string_view actor);
  Status SetSuperAdmin(std::string_view user_id, bool superadmin,
                       std::string_view actor);

 private:
  struct LoadedAccount {
    std::string id, kind, status;
  };
  struct AuditRecord {
    std::string action, account_id, user_id, token_id;
    std::string before_json = "{}", after_json = "{}";
  };
  Result<LoadedAccount> LoadAccount(std::string_view account_id);
  Result<std::vector<AuditEntry>> ListAuditForAccount(std::string_view id,
                                                      int limit);
  Status WriteAudit(appdb::Session& tx, std::string_view actor,
                    const AuditRecord& record);
  // Runs fn in one immediate transaction; any failure of fn that is not
  // already a coded refusal becomes "Unable to update this account.".
  Status Change(const std::function<Status(appdb::Session&)>& fn);

  appdb::Conn& db_;
  auth::Service& accounts_;
  std::string deployment_;
  const timex::Clock* clock_;
  ResendVerificationFunc resend_verification_;
  std::function<Status()> audit_insert_hook_;
};

}  // namespace mirelo::admin

#endif  // MIRELO_ADMIN_SERVICE_H_
