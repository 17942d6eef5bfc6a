// Connection-setting checks shared by the database connector packages.
#ifndef MIRELO_DBTOOL_SETTINGS_H_
#define MIRELO_DBTOOL_SETTINGS_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dbtool/rules.h"
#include "encerr/result.h"

namespace mirelo::dbtool {

// "invalid_parameter" with the message and no details.
encerr::Error Invalid(std::string message);

// 1..max bytes holding none of the forbidden bytes.
bool IsSafeValue(std::string_view value, size_t max, std::string_view forbidden);

// 1..max bytes; an ASCII letter or "_" first, then ASCII letters, digits,
// "_" or one of extra.
bool IsIdent(std::string_view name, size_t max, std::string_view extra = "");

// Single-quoted SQL literal with single quotes doubled.
std::string QuoteLiteral(std::string_view text);

// How one database names and checks its connection settings.
struct ConnRules {
  std::string_view product;        // "PostGIS", "SQL Server", "MySQL", "Oracle"
  int default_port;
  std::string_view database_word;  // "database" or "service name"
  std::function<bool(std::string_view)> host_ok;
  std::function<bool(std::string_view)> value_ok;  // database and user name
};

// The shared steps of every Normalize: trims, host required then valid,
// port 0 to the default and within 1..65535, database and user name required
// and valid (one message for both failures).
Status NormalizeCommon(std::string& host, int& port, std::string& database,
                       std::string& username, const ConnRules& rules);

// "<code>" "<product> is not available in this Quarvel runtime." (or
// "<product> writes are not available …" for writing), details {"driver"}.
encerr::Error DriverUnavailable(const std::string& code, const std::string& product,
                                const std::string& driver, bool write);

// The fixed parts of one database's error table.
struct Table {
  std::string code;            // "mysql_failed"
  std::string product;         // for "Could not connect to <product> at …"
  std::string catch_all;       // "The MySQL operation failed" (no full stop)
  std::vector<Rule> rules;
};

// Rule ids with generated messages or codes.
inline constexpr int kConnectionRule = -1;   // the connection message
inline constexpr int kUnavailableRule = -2;  // the product's unavailable code

// The message for the rule that matched (nullptr: the catch-all).
std::string RuleMessage(const Table& table, const Rule* rule,
                        const std::string& excerpt, std::string_view host,
                        int port);

}  // namespace mirelo::dbtool

#endif  // MIRELO_DBTOOL_SETTINGS_H_
