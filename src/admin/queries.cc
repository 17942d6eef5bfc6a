// Records are filled field by field; designated initialisers name a few.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "admin/service.h"
#include "appdb/sqlite.h"
#include "encerr/error.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::admin {
namespace {

// Maps any database error to internal_error with a message for the user, so the underlying error
// text is never returned.
encerr::Error LoadFailed(const char* message) {
  return encerr::Error::New("internal_error", message);
}

// Trims Unicode whitespace and returns an owned copy, because the trimmed view would point into a
// temporary row value.
std::string Trimmed(std::string_view s) {
  return std::string(strx::TrimUnicodeSpace(s));
}

// Present and not blank.
std::optional<std::string> Stamp(const appdb::Row& r, size_t i) {
  // A NULL or whitespace-only value both become nullopt, so callers treat an empty timestamp as
  // absent. Any other value is returned untrimmed.
  std::optional<std::string> v = r.OptText(i);
  if (!v || strx::IsBlank(*v)) return std::nullopt;
  return v;
}

// A per_page of zero or less becomes 25, and anything above 100 becomes 100; a page below 1
// becomes 1. For example, (0, 250) becomes page 1 with 100 per page. Page has no upper bound, so a
// page past the end returns no rows.
void ClampPage(int64_t& page, int64_t& per_page) {
  if (per_page <= 0) per_page = 25;
  if (per_page > 100) per_page = 100;
  if (page <= 0) page = 1;
}

// The owner of a saved row is a user of the account.
constexpr const char* kOwnedBy =
    " owner_user_id IN (SELECT id FROM users WHERE account_id = ?)";

}  // namespace

// A blank deployment becomes "onsite", and any other value is trimmed. A null clock falls back to
// the system clock.
Service::Service(appdb::Conn& db, auth::Service& accounts,
                 ServiceOptions options)
    : db_(db),
      accounts_(accounts),
      deployment_(strx::IsBlank(options.deployment)
                      ? "onsite"
                      : Trimmed(options.deployment)),
      clock_(options.clock != nullptr ? options.clock : &timex::SystemClock()),
      resend_verification_(std::move(options.resend_verification)),
      audit_insert_hook_(std::move(options.audit_insert_hook)) {}

Result<Overview> Service::GetOverview() {
  Overview out{.deployment = deployment_, .shared = shared()};
  // targets and queries pair up by index, so both arrays must keep the same order. A missing row
  // counts as 0, and any query error fails the whole overview.
  int64_t* targets[] = {&out.accounts, &out.users, &out.enabled_jobs};
  const char* queries[] = {"SELECT COUNT(1) FROM accounts",
                           "SELECT COUNT(1) FROM users",
                           "SELECT COUNT(1) FROM pipelines WHERE enabled <> 0"};
  for (int i = 0; i < 3; ++i) {
    auto row = db_.QueryRow(queries[i]);
    if (!row) return Fail(LoadFailed("Unable to load overview."));
    *targets[i] = *row ? (*row)->Int(0) : 0;
  }
  return out;
}

Result<AccountList> Service::ListAccounts(std::string_view search,
                                          std::string_view filter,
                                          int64_t page, int64_t per_page) {
  // The filter is trimmed and lowercased, and both "all" and blank mean no filter. Only
  // pending_verification and disabled are accepted, so " Disabled " passes while "active" is
  // rejected.
  std::string state = strx::Lower(strx::TrimUnicodeSpace(filter));
  if (state == "all") state.clear();
  if (!state.empty() && state != "pending_verification" && state != "disabled") {
    return Fail(encerr::Error::New("invalid_parameter", "Unknown account filter."));
  }
  ClampPage(page, per_page);
  const std::string like = LikePattern(search);

  // The primary user is the earliest created (as times), the smallest id
  // breaking ties.
  std::string from =
      " FROM accounts a"
      " LEFT JOIN users u ON u.id = (SELECT p.id FROM users p"
      " WHERE p.account_id = a.id"
      " ORDER BY stamp_key(p.created_at), p.created_at, p.id LIMIT 1)"
      " LEFT JOIN local_credentials c ON c.user_id = u.id"
      " WHERE 1 = 1";
  // Arguments are appended in the same order as their placeholders. The count and page queries
  // share from and args, so total reflects the same filters as the page.
  std::vector<appdb::Arg> args;
  if (!state.empty()) {
    from += " AND a.status = ?";
    args.emplace_back(state);
  }
  if (!like.empty()) {
    from +=
        " AND (a.id LIKE ? ESCAPE '\\' OR COALESCE(u.display_name, '') LIKE ?"
        " ESCAPE '\\' OR COALESCE(u.email, '') LIKE ? ESCAPE '\\'"
        " OR COALESCE(c.username, '') LIKE ? ESCAPE '\\')";
    // The search clause has four placeholders, and all of them take the same pattern.
    for (int i = 0; i < 4; ++i) args.emplace_back(like);
  }
  auto count = db_.QueryRowArgs("SELECT COUNT(1)" + from, args);
  if (!count) return Fail(LoadFailed("Unable to load accounts."));

  AccountList out{.page = page, .per_page = per_page, .shared = shared()};
  out.total = *count ? (*count)->Int(0) : 0;
  // LIMIT and OFFSET come after the filter arguments. For example, page 3 with 25 per page gives
  // offset 50.
  std::vector<appdb::Arg> page_args = args;
  page_args.emplace_back(per_page);
  page_args.emplace_back((page - 1) * per_page);
  // The columns are read by position below, so reordering this select means changing the Text/Int
  // indexes too. Accounts come newest first, and the id breaks ties so that paging stays stable.
  auto rows = db_.QueryArgs(
      "SELECT a.id, a.kind, a.status, a.created_at,"
      " COALESCE(u.display_name, ''), COALESCE(u.email, ''),"
      " COALESCE(c.username, ''),"
      " (SELECT COUNT(1) FROM users x WHERE x.account_id = a.id),"
      " (SELECT COUNT(1) FROM pipelines p WHERE p.owner_user_id IN"
      " (SELECT id FROM users y WHERE y.account_id = a.id))" +
          from +
          " ORDER BY stamp_key(a.created_at) DESC, a.created_at DESC, a.id DESC"
          " LIMIT ? OFFSET ?",
      page_args);
  if (!rows) return Fail(LoadFailed("Unable to load accounts."));
  for (const appdb::Row& r : *rows) {
    AccountListItem item{.id = r.Text(0), .kind = r.Text(1), .status = r.Text(2)};
    item.created_at = r.Text(3);
    item.primary_email = Trimmed(r.Text(5));
    item.primary_username = Trimmed(r.Text(6));
    // The name falls back from display name to username to account id. A user with a blank display
    // name and no local credential therefore shows the account id.
    item.name = Trimmed(r.Text(4));
    if (item.name.empty()) item.name = item.primary_username;
    if (item.name.empty()) item.name = item.id;
    item.user_count = r.Int(7);
    item.job_count = r.Int(8);
    out.accounts.push_back(std::move(item));
  }
  return out;
}

// Blank and unknown ids give the same not-found error, while a query error gives internal_error.
// The listing methods call this first, so an unknown account fails before any other query runs.
Result<Service::LoadedAccount> Service::LoadAccount(std::string_view account_id) {
  const std::string id = Trimmed(account_id);
  auto missing = [] {
    return encerr::Error::New("invalid_parameter", "The account could not be found.");
  };
  if (id.empty()) return Fail(missing());
  auto row = db_.QueryRow("SELECT id, kind, status FROM accounts WHERE id = ?", id);
  if (!row) return Fail(LoadFailed("Unable to load this account."));
  if (!*row) return Fail(missing());
  return LoadedAccount{(*row)->Text(0), (*row)->Text(1), (*row)->Text(2)};
}

Result<AccountDetail> Service::GetAccount(std::string_view account_id) {
  MIRELO_ASSIGN_OR_RETURN(LoadedAccount a, LoadAccount(account_id));
  AccountDetail out{.id = a.id, .kind = a.kind, .status = a.status, .shared = shared()};
  // Unlike the counts, a failure here is ignored and leaves created_at empty.
  auto created = db_.QueryRow("SELECT created_at FROM accounts WHERE id = ?", a.id);
  if (created && *created) out.created_at = (*created)->Text(0);
  auto users = db_.QueryRow("SELECT COUNT(1) FROM users WHERE account_id = ?", a.id);
  if (!users) return Fail(LoadFailed("Unable to load this account."));
  auto jobs = db_.QueryRow(std::string("SELECT COUNT(1) FROM pipelines WHERE") + kOwnedBy,
                           a.id);
  if (!jobs) return Fail(LoadFailed("Unable to load this account."));
  out.user_count = *users ? (*users)->Int(0) : 0;
  out.job_count = *jobs ? (*jobs)->Int(0) : 0;
  return out;
}

Result<std::vector<AdminUser>> Service::ListUsers(std::string_view account_id) {
  MIRELO_ASSIGN_OR_RETURN(LoadedAccount a, LoadAccount(account_id));
  // The subquery takes the most recent session's last_seen_at. a.status is the account's status,
  // which is used below for every user of that account.
  auto rows = db_.Query(
      "SELECT u.id, u.display_name, COALESCE(u.email, ''),"
      " COALESCE(c.username, ''), u.role, COALESCE(u.is_superadmin, 0),"
      " u.disabled_at, u.created_at, a.status,"
      " (SELECT s.last_seen_at FROM sessions s WHERE s.user_id = u.id"
      " ORDER BY stamp_key(s.last_seen_at) DESC LIMIT 1)"
      " FROM users u JOIN accounts a ON a.id = u.account_id"
      " LEFT JOIN local_credentials c ON c.user_id = u.id"
      " WHERE u.account_id = ?"
      " ORDER BY stamp_key(u.created_at), u.created_at, u.id",
      a.id);
  if (!rows) return Fail(LoadFailed("Unable to load users."));
  std::vector<AdminUser> out;
  for (const appdb::Row& r : *rows) {
    AdminUser u{.id = r.Text(0), .display_name = r.Text(1), .email = Trimmed(r.Text(2)),
                .username = Trimmed(r.Text(3)), .role = r.Text(4)};
    u.is_superadmin = r.Int(5) != 0;
    // A user counts as disabled whenever the disabled_at text is non-empty.
    u.disabled = !r.Text(6).empty();
    // Verification is per account, so every user of a pending_verification account shows
    // "Pending".
    u.verification_status = r.Text(8) == "pending_verification" ? "Pending" : "Verified";
    u.created_at = r.Text(7);
    u.last_seen_at = Stamp(r, 9);
    out.push_back(std::move(u));
  }
  return out;
}

Result<std::vector<AdminJob>> Service::ListJobs(std::string_view account_id) {
  MIRELO_ASSIGN_OR_RETURN(LoadedAccount a, LoadAccount(account_id));
  // The latest run is the one queued last, as a time.
  auto rows = db_.Query(
      std::string(
          "SELECT p.id, p.name, p.enabled, p.schedule_json, p.next_run_at,"
          " p.created_at, r.status, r.finished_at, r.queued_at"
          " FROM pipelines p LEFT JOIN pipeline_runs r ON r.id ="
          " (SELECT x.id FROM pipeline_runs x WHERE x.pipeline_id = p.id"
          " ORDER BY stamp_key(x.queued_at) DESC, x.queued_at DESC, x.id DESC"
          " LIMIT 1)"
          " WHERE p.") +
          kOwnedBy +
          " ORDER BY stamp_key(p.updated_at) DESC, p.updated_at DESC, p.id DESC",
      a.id);
  if (!rows) return Fail(LoadFailed("Unable to load jobs."));
  std::vector<AdminJob> out;
  for (const appdb::Row& r : *rows) {
    AdminJob j{.id = r.Text(0), .name = r.Text(1), .enabled = r.Int(2) != 0};
    j.schedule = ScheduleLabel(r.Text(3));
    j.next_run_at = Stamp(r, 4);
    j.created_at = r.Text(5);
    j.last_status = r.Text(6);
    j.last_run_at = Stamp(r, 7);
    // When a run has no usable finished_at, its queued_at is shown instead.
    if (!j.last_run_at) j.last_run_at = Stamp(r, 8);
    out.push_back(std::move(j));
  }
  return out;
}

Result<Connections> Service::ListConnections(std::string_view account_id) {
  MIRELO_ASSIGN_OR_RETURN(LoadedAccount a, LoadAccount(account_id));
  Connections out;
  // The same query runs against both tables. The table names come only from this fixed list before
  // being joined into the SQL.
  for (const char* table : {"sources", "destinations"}) {
    auto rows = db_.Query(std::string("SELECT id, name, type, created_at FROM ") + table +
                              " WHERE" + kOwnedBy +
                              " ORDER BY stamp_key(created_at) DESC, created_at DESC, id DESC",
                          a.id);
    if (!rows) return Fail(LoadFailed("Unable to load data connections."));
    const bool source = std::string_view(table) == "sources";
    auto& list = source ? out.sources : out.destinations;
    for (const appdb::Row& r : *rows) {
      // The kind label depends on which table the row came from.
      list.push_back({r.Text(0), r.Text(1), r.Text(2), source ? "source" : "destination",
                      r.Text(3)});
    }
  }
  return out;
}

Result<std::vector<AdminToken>> Service::ListTokens(std::string_view account_id) {
  MIRELO_ASSIGN_OR_RETURN(LoadedAccount a, LoadAccount(account_id));
  auto rows = db_.Query(
      std::string("SELECT id, owner_user_id, name, token_suffix, scopes_json,"
                  " created_at, last_used_at, revoked_at"
                  " FROM personal_access_tokens WHERE") +
          kOwnedBy + " ORDER BY stamp_key(created_at) DESC, created_at DESC, id DESC",
      a.id);
  if (!rows) return Fail(LoadFailed("Unable to load API tokens."));
  std::vector<AdminToken> out;
  for (const appdb::Row& r : *rows) {
    AdminToken t{.id = r.Text(0), .name = r.Text(2)};
    // The display shows a fixed prefix, ten bullet characters and the stored suffix, never the
    // full token.
    t.display = "qvp_\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022" + r.Text(3);
    // Parsing runs with exceptions off. Invalid JSON yields a value that is not an array, so
    // scopes stay empty, and non-string elements are skipped.
    nlohmann::json scopes = nlohmann::json::parse(r.Text(4), nullptr, false);
    if (scopes.is_array()) {
      for (const auto& s : scopes) {
        if (s.is_string()) t.scopes.push_back(s.get<std::string>());
      }
    }
    t.created_at = r.Text(5);
    t.last_used_at = Stamp(r, 6);
    // The token counts as revoked when revoked_at is present and not blank, and active is always
    // the opposite.
    t.revoked = Stamp(r, 7).has_value();
    t.active = !t.revoked;
    t.owner_user_id = r.Text(1);
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<AuditEntry>> Service::ListAuditForAccount(std::string_view id,
                                                             int limit) {
  // A limit of zero or less becomes 50. The id is not trimmed here, so callers pass the already
  // trimmed id from LoadAccount.
  if (limit <= 0) limit = 50;
  auto rows = db_.Query(
      "SELECT id, created_at, actor_user_id, COALESCE(target_account_id, ''), action"
      " FROM admin_audit_log WHERE target_account_id = ?"
      " ORDER BY stamp_key(created_at) DESC, created_at DESC LIMIT ?",
      id, limit);
  if (!rows) return Fail(LoadFailed("Unable to load activity."));
  std::vector<AuditEntry> out;
  for (const appdb::Row& r : *rows) {
    out.push_back({.id = r.Text(0), .created_at = r.Text(1), .actor_user_id = r.Text(2),
                   .action = r.Text(4), .target_account_id = r.Text(3)});
  }
  return out;
}

// Merges the account's creation, its earliest consumed email verification, up to 50 audit entries
// and up to 20 latest runs, then sorts them and keeps at most 100. Failures of the creation and
// verification lookups are skipped, while audit or run query failures fail the whole call.
Result<std::vector<ActivityItem>> Service::ListActivity(std::string_view account_id) {
  MIRELO_ASSIGN_OR_RETURN(LoadedAccount a, LoadAccount(account_id));
  std::vector<ActivityItem> out;
  auto created = db_.QueryRow("SELECT created_at FROM accounts WHERE id = ?", a.id);
  if (created && *created && !(*created)->Text(0).empty()) {
    out.push_back({(*created)->Text(0), "account_created", "Account created"});
  }
  auto verified = db_.QueryRow(
      "SELECT consumed_at FROM email_verifications WHERE account_id = ?"
      " AND consumed_at IS NOT NULL AND consumed_at <> ''"
      " ORDER BY stamp_key(consumed_at) LIMIT 1",
      a.id);
  if (verified && *verified && !(*verified)->Text(0).empty()) {
    out.push_back({(*verified)->Text(0), "email_verified", "Email verified"});
  }
  MIRELO_ASSIGN_OR_RETURN(std::vector<AuditEntry> audit, ListAuditForAccount(a.id, 50));
  for (const AuditEntry& e : audit) {
    out.push_back({e.created_at, e.action, AuditLabel(e.action)});
  }
  auto runs = db_.Query(
      "SELECT r.queued_at, p.name, r.status FROM pipeline_runs r"
      " JOIN pipelines p ON p.id = r.pipeline_id"
      " WHERE p.owner_user_id IN (SELECT id FROM users WHERE account_id = ?)"
      " ORDER BY stamp_key(r.queued_at) DESC, r.queued_at DESC LIMIT 20",
      a.id);
  if (!runs) return Fail(LoadFailed("Unable to load activity."));
  for (const appdb::Row& r : *runs) {
    // The label is the job name in curly quotes followed by the run status, for example: Job
    // “Nightly” failed.
    out.push_back({r.Text(0), "job_run",
                   "Job \u201c" + r.Text(1) + "\u201d " + r.Text(2)});
  }
  SortActivity(out);
  if (out.size() > 100) out.resize(100);
  return out;
}

Result<AuditList> Service::ListAudit(std::string_view action,
                                     std::string_view account_id, int64_t page,
                                     int64_t per_page) {
  // Both filters are trimmed, and a blank filter is not applied.
  std::string where = " WHERE 1 = 1";
  std::vector<appdb::Arg> args;
  if (const std::string a = Trimmed(action); !a.empty()) {
    where += " AND l.action = ?";
    args.emplace_back(a);
  }
  if (const std::string id = Trimmed(account_id); !id.empty()) {
    where += " AND l.target_account_id = ?";
    args.emplace_back(id);
  }
  const std::string from =
      " FROM admin_audit_log l LEFT JOIN local_credentials c"
      " ON c.user_id = l.actor_user_id" + where;
  // The count runs before LIMIT and OFFSET are appended to args, so it binds only the filter
  // values.
  auto count = db_.QueryRowArgs("SELECT COUNT(1)" + from, args);
  if (!count) return Fail(LoadFailed("Unable to load the audit log."));
  ClampPage(page, per_page);
  AuditList out{.page = page, .per_page = per_page};
  out.total = *count ? (*count)->Int(0) : 0;
  args.emplace_back(per_page);
  args.emplace_back((page - 1) * per_page);
  auto rows = db_.QueryArgs(
      "SELECT l.id, l.created_at, l.actor_user_id, COALESCE(c.username, ''),"
      " l.action, COALESCE(l.target_account_id, ''),"
      " COALESCE(l.target_user_id, ''), COALESCE(l.target_token_id, ''),"
      " l.before_json, l.after_json" +
          from + " ORDER BY stamp_key(l.created_at) DESC, l.created_at DESC, l.id DESC"
                 " LIMIT ? OFFSET ?",
      args);
  if (!rows) return Fail(LoadFailed("Unable to load the audit log."));
  for (const appdb::Row& r : *rows) {
    out.entries.push_back({.id = r.Text(0), .created_at = r.Text(1),
                           .actor_user_id = r.Text(2), .actor_username = r.Text(3),
                           .action = r.Text(4), .target_account_id = r.Text(5),
                           .target_user_id = r.Text(6), .target_token_id = r.Text(7),
                           .before_json = r.Text(8), .after_json = r.Text(9)});
  }
  return out;
}

}  // namespace mirelo::admin
