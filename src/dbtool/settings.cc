/*
 * These are shared building blocks for database connection settings: the invalid-parameter and
 * driver-unavailable errors, byte-level checks on identifiers and values, SQL literal quoting,
 * common normalization of host, port, database and user, and the message for a classified tool
 * failure.
 */
#include "dbtool/settings.h"

#include <nlohmann/json.hpp>

#include "strx/ascii.h"

namespace mirelo::dbtool {

using strx::TrimSpace;

encerr::Error Invalid(std::string message) {
  return encerr::Error::New("invalid_parameter", std::move(message));
}

encerr::Error DriverUnavailable(const std::string& code, const std::string& product,
                                const std::string& driver, bool write) {
  return encerr::Error::New(
      code,
      product + (write ? " writes are" : " is") + " not available in this Quarvel runtime.",
      nlohmann::json{{"driver", driver}});
}

bool IsSafeValue(std::string_view v, size_t max, std::string_view forbidden) {
  return !v.empty() && v.size() <= max &&
         v.find_first_of(forbidden) == std::string_view::npos;
}

bool IsIdent(std::string_view name, size_t max, std::string_view extra) {
  if (name.empty() || name.size() > max) return false;
  auto alpha = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  // Only the first byte is barred from digits and extra: with extra "-", "_a-1" passes, while "-a"
  // and "9a" fail.
  if (!alpha(name[0])) return false;
  for (char c : name) {
    if (!alpha(c) && !(c >= '0' && c <= '9') &&
        extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string QuoteLiteral(std::string_view text) {
  // Example: O'Brien becomes 'O''Brien'.
  return "'" + ReplaceAll(std::string(text), "'", "''") + "'";
}

Status NormalizeCommon(std::string& host, int& port, std::string& database,
                       std::string& username, const ConnRules& r) {
  // The trimmed values are written back through the references even when a later check fails.
  host = std::string(TrimSpace(host));
  database = std::string(TrimSpace(database));
  username = std::string(TrimSpace(username));
  const std::string p(r.product);
  if (host.empty()) return Fail(Invalid(p + " host is required."));
  if (!r.host_ok(host)) return Fail(Invalid(p + " host is not valid."));
  // Only 0 takes the default; a negative port is not defaulted, so it fails the range check.
  if (port == 0) port = r.default_port;
  if (port < 1 || port > 65535) return Fail(Invalid(p + " port is not valid."));
  if (!r.value_ok(database)) {
    return Fail(Invalid(p + " " + std::string(r.database_word) + " is required."));
  }
  if (!r.value_ok(username)) return Fail(Invalid(p + " username is required."));
  return Ok();
}

std::string RuleMessage(const Table& t, const Rule* rule,
                        const std::string& excerpt, std::string_view host,
                        int port) {
  if (rule == nullptr) {
    // The catch-all has no full stop of its own, so either "." is added or ": " and the excerpt
    // follow.
    return excerpt.empty() ? t.catch_all + "." : t.catch_all + ": " + excerpt;
  }
  if (rule->id == kConnectionRule) {
    // The rule's own message is not used here. Host and port come from the caller, giving e.g.
    // "Could not connect to MySQL at db port 3306."
    return "Could not connect to " + t.product + " at " + std::string(host) +
           " port " + std::to_string(port) + ".";
  }
  if (rule->with_excerpt) {
    return rule->message + (excerpt.empty() ? "." : ": " + excerpt);
  }
  return rule->message;
}

}  // namespace mirelo::dbtool
