/*
 * Builds MySQL/MariaDB datasources and turns failed tool runs into coded errors, mostly by handing
 * off to one shared dbtool::Connector configured with a MySQL profile. Normalize applies the
 * common host, port and database rules, with 3306 as the default port. Datasource puts the
 * password into the comma-separated "MYSQL:" string, while DatasourceWithoutPassword plus
 * PasswordEnv carry it in MYSQL_PWD instead. Redact, Unavailable and MapError all go through the
 * same connector, so its rule table chooses the messages; MapError adds host, database and table
 * details.
 */
#include "mysql/mysql.h"

#include <nlohmann/json.hpp>

#include "dbtool/profile.h"
#include "strx/ascii.h"

namespace mirelo::mysql {

namespace {

using dbtool::Invalid;
using encerr::Error;
using strx::TrimSpace;

// The forbidden set includes ',', '=' and ';', which would split the comma-separated datasource;
// the tests show "a,b" refused.
bool ValidHost(std::string_view h) {
  return dbtool::IsSafeValue(h, 253, " \t\n\r'\"=,;");
}

// Database and user names are held to 128 bytes and also may not hold a backslash.
bool ValidValue(std::string_view v) {
  return dbtool::IsSafeValue(v, 128, " \t\n\r'\"\\=,;");
}

// Built on first use and never freed, so the connector stays valid even during static destruction.
const dbtool::Connector& Connector() {
  // password_pattern matches "password=" in any case and captures the value up to a comma or
  // whitespace; the rewrite keeps the key and puts "***" in place of the value. The connection
  // rule has no message of its own: the tests show it yields "Could not connect to MySQL at <host>
  // port <port>." from the host and port given to MapError.
  static const auto* connector = new dbtool::Connector(dbtool::Profile{
      .product = "MySQL / MariaDB",
      .tool = "MySQL",
      .unavailable_code = "mysql_unavailable",
      .password_pattern = R"((?i)(password\s*=\s*)([^,\s]+))",
      .password_rewrite = "\\1***",
      .table =
          {"mysql_failed",
           "MySQL",
           "The MySQL operation failed",
           {
               // "denied for user": the rest of "Access denied for user" once
               // GDAL's password mask has swallowed its first word.
               {{{{"access denied", "authentication failed",
                   "password authentication failed", "login failed",
                   "denied for user"}},
                 {{"using password"}, {"yes"}}},
                "Connection failed: login failed."},
               {{{{"add-host", "host-gateway"}}},
                "Could not start the MySQL connection container."},
               // Debian's MariaDB client words an unknown host "Unknown server
               // host"
               // and a refused port "Can't connect to server on"; GDAL masks
               // the
               // password in its message with a run of X that can swallow the
               // first
               // word of the client's text, so the rest of each phrase counts
               // too.
               {{{dbtool::NetworkFragments()},
                 {{"can't connect", "cannot connect",
                   "unknown mysql server host", "unknown server host",
                   "connect to server on", "connect to mysql server on",
                   " server host '"}}},
                "",
                dbtool::kConnectionRule},
               {{{{"unknown database"}},
                 {{"database"}, {"does not exist", "not found", "unknown"}}},
                "The MySQL database was not found."},
               {{{{"permission denied", "not have permission",
                   "insufficient privilege", "command denied"}}},
                "MySQL denied permission for this table."},
               {{{{"already exists", "layer already exists",
                   "createlayer failed"}}},
                "The table already exists. Use Replace or Append."},
               {{{{"doesn't exist"}},
                 {{"does not exist"}, {"table", "relation"}},
                 {{"unknown table"}}},
                "The MySQL table was not found."},
               {{{{"geometry type"}, {"does not match", "incompatible"}}},
                "The dataset geometry type does not match the MySQL table."},
               {{{{"srid"}, {"invalid", "not supported", "does not match"}}},
                "The coordinate system is not valid for this MySQL table."},
               {{{{"no spatial", "no geometry", "geometry column"}}},
                "The selected table has no spatial layer."},
           }},
      .style =
          {
              .skip_prefixes = {"exit status",
                                "mysql:", "the following drivers", "-> "},
              .skip_contains = {"password="},
              .important_contains = {"mysql", "mariadb"},
              .important_prefixes = {},
          },
  });
  return *connector;
}

}  // namespace

// NormalizeCommon edits the fields in place; the tests show " db " trimmed to "db" and port 0
// becoming 3306. Its error is returned unchanged.
Result<Conn> Normalize(Conn c) {
  static const dbtool::ConnRules rules{"MySQL", 3306, "database", ValidHost,
                                       ValidValue};
  MIRELO_RETURN_IF_ERROR(
      dbtool::NormalizeCommon(c.host, c.port, c.database, c.username, rules));
  return c;
}

// An empty password is written as "***", so the string takes the same shape as a redacted one. The
// fields are joined with commas, so none may contain one.
std::string Datasource(const Conn& c, std::string_view password) {
  return "MYSQL:" + c.database + ",host=" + c.host +
         ",port=" + std::to_string(c.port) + ",user=" + c.username +
         ",password=" + std::string(password.empty() ? "***" : password);
}

// Has no password key at all; the client reads the password from the environment that PasswordEnv
// builds.
std::string DatasourceWithoutPassword(const Conn& c) {
  return "MYSQL:" + c.database + ",host=" + c.host +
         ",port=" + std::to_string(c.port) + ",user=" + c.username;
}

std::vector<std::string> PasswordEnv(std::string_view password) {
  // An empty password sets no MYSQL_PWD at all, rather than setting an empty one.
  if (password.empty()) return {};
  return {"MYSQL_PWD=" + std::string(password)};
}

// Whitespace-only is refused, but the password is not trimmed: "trailing " passes with its space.
// A comma or '=' could add keys to the datasource; for example, "x,host=h2" would name a second
// host.
Status ValidatePassword(std::string_view password) {
  if (TrimSpace(password).empty()) {
    return Fail(Invalid("A MySQL password is required."));
  }
  if (password.find_first_of(",=") != std::string_view::npos) {
    return Fail(Invalid("MySQL password cannot contain comma or equals."));
  }
  return Ok();
}


// Trims before checking; the tests pin 64 characters as allowed and 65 as refused.
Status ValidateTable(std::string_view table) {
  table = TrimSpace(table);
  if (table.empty()) return Fail(Invalid("A MySQL table is required."));
  if (!dbtool::IsIdent(table, 64)) return Fail(Invalid("MySQL table is not valid."));
  return Ok();
}

Error Unavailable(bool write) { return Connector().Unavailable(write); }

Error WrapSource(const Error& err) { return dbtool::WrapSource(err); }
Error WrapDest(const Error& err) { return dbtool::WrapDest(err); }

std::string Redact(std::string_view text, std::string_view password) {
  return Connector().Redact(text, password);
}

// Table goes into details only when set. Host and port are passed on separately for the connection
// message.
Error MapError(std::string_view out, std::string_view err, const Error* run_error,
               std::string_view password, const Target& t) {
  nlohmann::json details = {{"host", t.conn.host}, {"database", t.conn.database}};
  if (!t.table.empty()) details["table"] = t.table;
  return Connector().MapError(out, err, run_error, password, std::move(details),
                              t.conn.host, t.conn.port);
}

}  // namespace mirelo::mysql
