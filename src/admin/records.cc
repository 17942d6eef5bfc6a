/*
 * Turns the admin service's records into the JSON views the console reads, and supplies the text
 * helpers the queries use: fixed label tables, a job schedule's label, the escaped LIKE pattern of
 * a search, and newest-first ordering of activity. Each ToJSON writes its keys in a fixed order.
 * Optional texts go through PutText, which drops empty strings, and PutOpt, which drops absent
 * values, so such a key either has a value or is missing. Nested lists go through Array, which
 * calls the matching ToJSON overload per item and gives [] when empty.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "admin/service.h"
#include "jsonx/marshal.h"
#include "strx/utf8.h"
#include "timex/timex.h"

namespace mirelo::admin {
namespace {

// A linear scan with an exact, case-sensitive match; an unknown value is its own label, so
// StatusLabel("frozen") gives "frozen".
std::string LookupLabel(std::string_view value,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> table) {
  for (const auto& [key, label] : table) {
    if (key == value) return std::string(label);
  }
  return std::string(value);
}

// Only the empty string is dropped; whitespace-only text is still written.
void PutText(nlohmann::json& out, const char* key, const std::string& v) {
  if (!v.empty()) out[key] = v;
}

void PutOpt(nlohmann::json& out, const char* key,
            const std::optional<std::string>& v) {
  if (v) out[key] = *v;
}

// The stored before/after text as a JSON value; empty, "{}" or
// undecodable text gives none.
std::optional<nlohmann::json> StoredObject(std::string_view text) {
  // Trimming first means " {} " also gives none. Parsing with exceptions off returns a discarded
  // value rather than throwing, and any other decodable value, such as an array, is returned as it
  // is.
  const std::string_view t = strx::TrimUnicodeSpace(text);
  if (t.empty() || t == "{}") return std::nullopt;
  nlohmann::json v = nlohmann::json::parse(t, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

template <class T>
nlohmann::json Array(const std::vector<T>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const T& item : items) out.push_back(ToJSON(item));
  return out;
}

}  // namespace

std::string KindLabel(std::string_view kind) {
  return LookupLabel(kind, {{"customer", "Customer"}, {"installation", "Installation"}});
}

std::string StatusLabel(std::string_view status) {
  return LookupLabel(status, {{"active", "Active"},
                              {"disabled", "Disabled"},
                              {"pending_verification", "Pending verification"}});
}

std::string RoleLabel(std::string_view role) {
  return LookupLabel(role, {{"admin", "Admin"}, {"member", "Member"}});
}

std::string AuditLabel(std::string_view action) {
  return LookupLabel(action, {{"account_disabled", "Account disabled"},
                              {"account_enabled", "Account enabled"},
                              {"verification_resent", "Verification email resent"},
                              {"token_revoked", "API token revoked"},
                              {"user_disabled", "User disabled"},
                              {"user_enabled", "User enabled"},
                              {"superadmin_granted", "SuperAdmin granted"},
                              {"superadmin_revoked", "SuperAdmin revoked"}});
}

// Gives "" when the text does not decode or is not an object, or when kind is missing or not a
// string. Otherwise the trimmed kind is mapped: {"kind":"weekly"} gives "Weekly", an unmapped kind
// such as "cron" stays "cron", and "not json" gives "".
std::string ScheduleLabel(std::string_view schedule_json) {
  nlohmann::json v = nlohmann::json::parse(schedule_json, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return "";
  const nlohmann::json* kind = jsonx::FindFold(v, "kind");
  if (kind == nullptr || !kind->is_string()) return "";
  const std::string text = kind->get<std::string>();
  return LookupLabel(strx::TrimUnicodeSpace(text), {{"hourly", "Hourly"},
                                                    {"daily", "Daily"},
                                                    {"weekly", "Weekly"},
                                                    {"interval", "Interval"}});
}

// Surrounds the escaped text with % for a contains-match; the escapes only work in a LIKE whose
// escape character is the backslash. Input is trimmed first, so "  MIXED  " gives "%MIXED%".
std::string LikePattern(std::string_view search) {
  const std::string_view text = strx::TrimUnicodeSpace(search);
  if (text.empty()) return "";
  // Backslashes first, so the escapes added for % and _ stay single.
  std::string out = "%";
  // Works byte by byte; multibyte UTF-8 passes through unchanged, since none of its bytes equals
  // these ASCII characters.
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "\\%";
    else if (c == '_') out += "\\_";
    else out += c;
  }
  out += "%";
  return out;
}

void SortActivity(std::vector<ActivityItem>& items) {
  // Stored stamps drop trailing fraction zeros and audit stamps keep all
  // nine digits, so text order is not time order: compare the sort keys.
  std::stable_sort(items.begin(), items.end(),
                   [](const ActivityItem& a, const ActivityItem& b) {
                     // Greater-than gives newest first.
                     return timex::SortKey(a.at) > timex::SortKey(b.at);
                   });
}

nlohmann::json ToJSON(const Overview& v) {
  return nlohmann::json{{"deployment", v.deployment},
                        {"shared", v.shared},
                        {"accounts", v.accounts},
                        {"users", v.users},
                        {"enabled_jobs", v.enabled_jobs}};
}

// The labels are computed at output time from kind and status; they are never stored.
nlohmann::json ToJSON(const AccountListItem& v) {
  nlohmann::json out = {{"id", v.id}, {"name", v.name}};
  PutText(out, "primary_email", v.primary_email);
  PutText(out, "primary_username", v.primary_username);
  out["kind"] = v.kind;
  out["kind_label"] = KindLabel(v.kind);
  out["status"] = v.status;
  out["status_label"] = StatusLabel(v.status);
  out["user_count"] = v.user_count;
  out["job_count"] = v.job_count;
  out["created_at"] = v.created_at;
  return out;
}

nlohmann::json ToJSON(const AccountList& v) {
  return nlohmann::json{{"accounts", Array(v.accounts)},
                        {"page", v.page},
                        {"per_page", v.per_page},
                        {"total", v.total},
                        {"shared", v.shared}};
}

nlohmann::json ToJSON(const AccountDetail& v) {
  return nlohmann::json{{"id", v.id},
                        {"kind", v.kind},
                        {"kind_label", KindLabel(v.kind)},
                        {"status", v.status},
                        {"status_label", StatusLabel(v.status)},
                        {"created_at", v.created_at},
                        {"shared", v.shared},
                        {"user_count", v.user_count},
                        {"job_count", v.job_count}};
}

nlohmann::json ToJSON(const AdminUser& v) {
  nlohmann::json out = {{"id", v.id}, {"display_name", v.display_name}};
  PutText(out, "email", v.email);
  PutText(out, "username", v.username);
  out["role"] = v.role;
  out["role_label"] = RoleLabel(v.role);
  out["is_superadmin"] = v.is_superadmin;
  out["disabled"] = v.disabled;
  out["verification_status"] = v.verification_status;
  out["created_at"] = v.created_at;
  PutOpt(out, "last_seen_at", v.last_seen_at);
  return out;
}

nlohmann::json ToJSON(const AdminJob& v) {
  nlohmann::json out = {{"id", v.id}, {"name", v.name}, {"enabled", v.enabled}};
  PutText(out, "schedule", v.schedule);
  PutOpt(out, "last_run_at", v.last_run_at);
  PutText(out, "last_status", v.last_status);
  PutOpt(out, "next_run_at", v.next_run_at);
  out["created_at"] = v.created_at;
  return out;
}

nlohmann::json ToJSON(const Connection& v) {
  return nlohmann::json{{"id", v.id},
                        {"name", v.name},
                        {"type", v.type},
                        {"kind", v.kind},
                        {"created_at", v.created_at}};
}

nlohmann::json ToJSON(const Connections& v) {
  return nlohmann::json{{"sources", Array(v.sources)},
                        {"destinations", Array(v.destinations)}};
}

nlohmann::json ToJSON(const AdminToken& v) {
  nlohmann::json out = {{"id", v.id},
                        {"name", v.name},
                        {"display", v.display},
                        {"scopes", v.scopes},
                        {"created_at", v.created_at}};
  PutOpt(out, "last_used_at", v.last_used_at);
  out["revoked"] = v.revoked;
  out["active"] = v.active;
  out["owner_user_id"] = v.owner_user_id;
  return out;
}

nlohmann::json ToJSON(const ActivityItem& v) {
  return nlohmann::json{{"at", v.at}, {"kind", v.kind}, {"label", v.label}};
}

nlohmann::json ToJSON(const AuditEntry& v) {
  nlohmann::json out = {{"id", v.id},
                        {"created_at", v.created_at},
                        {"actor_user_id", v.actor_user_id}};
  PutText(out, "actor_username", v.actor_username);
  out["action"] = v.action;
  out["action_label"] = AuditLabel(v.action);
  PutText(out, "target_account_id", v.target_account_id);
  PutText(out, "target_user_id", v.target_user_id);
  PutText(out, "target_token_id", v.target_token_id);
  // Before and after appear only when the stored text decodes to something other than {}.
  if (auto b = StoredObject(v.before_json)) out["before"] = *b;
  if (auto a = StoredObject(v.after_json)) out["after"] = *a;
  return out;
}

nlohmann::json ToJSON(const AuditList& v) {
  return nlohmann::json{{"entries", Array(v.entries)},
                        {"page", v.page},
                        {"per_page", v.per_page},
                        {"total", v.total}};
}

}  // namespace mirelo::admin
