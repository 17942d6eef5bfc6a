/*
 * Handles SQL Server connections for the GDAL-based tools. It normalizes and validates connection
 * settings, schemas and tables, and builds ODBC datasource strings, with a redacted form for error
 * details. It maps tool output to user-facing errors through a single dbtool::Connector, whose
 * profile holds a password mask, an ordered rule table, an excerpt builder and a classifier.
 * Classification works on lowercased text with datasource locators and encryption settings
 * removed. MapErrorProbing adds a second run through a caller-supplied probe when the output shows
 * a connection that failed without a clearer cause.
 */
#include "mssql/mssql.h"

#include <array>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "dbtool/profile.h"
#include "strx/ascii.h"

namespace mirelo::mssql {

namespace {

using dbtool::Contains;
using dbtool::HasPrefix;
using dbtool::Invalid;
using encerr::Error;
using strx::Lower;
using strx::TrimSpace;

// Host: at most 253 characters, none of the listed delimiter characters, and at most one
// backslash, which allows the host\instance form.
bool ValidHost(std::string_view h) {
  if (!dbtool::IsSafeValue(h, 253, " \t\n\r'\"=,")) return false;
  size_t backslashes = 0;
  for (char c : h) backslashes += c == '\\';
  return backslashes <= 1;
}

// Other connection values: at most 128 characters, and backslash and semicolon are also rejected.
bool ValidValue(std::string_view v) {
  return dbtool::IsSafeValue(v, 128, " \t\n\r'\"\\=;");
}

bool ValidIdent(std::string_view name) { return dbtool::IsIdent(name, 128); }

// Schema names compared in lowercase by ValidateSchema and refused as targets.
constexpr std::array<std::string_view, 12> kReservedSchemas = {
    "sys",           "information_schema", "guest",
    "db_owner",      "db_accessadmin",     "db_securityadmin",
    "db_ddladmin",   "db_backupoperator",  "db_datareader",
    "db_datawriter", "db_denydatareader",  "db_denydatawriter"};

// Values that are empty or free of ODBC delimiters are returned unchanged. Otherwise the value is
// wrapped in braces with each "}" doubled, so "a;b}" becomes "{a;b}}}".
std::string ODBCQuote(std::string_view v) {
  if (v.empty() || v.find_first_of(";{}= \t") == std::string_view::npos) {
    return std::string(v);
  }
  return "{" + dbtool::ReplaceAll(std::string(v), "}", "}}") + "}";
}

// Compiled once and matches an encrypt or trustservercertificate setting, in any case, with
// optional spaces around "=", up to the next whitespace or ";".
const RE2& SecurityPattern() {
  static const RE2* re =
      new RE2(R"((?i)(trustservercertificate|encrypt)\s*=\s*[^\s;]+)");
  return *re;
}

// Lowercases first, because StripLocator looks for a lowercase "mssql:" marker. Then encryption
// settings echoed from the datasource are removed, so their words do not count toward rule
// matching.
std::string ClassifyText(std::string_view text) {
  std::string t = StripLocator(Lower(text));
  RE2::GlobalReplace(&t, SecurityPattern(), "");
  return t;
}

// Ids carried by the certificate and encryption rules in the table, so RuleById can find them;
// kEncrypted is 2.
enum RuleId { kCertificate = 1, kEncrypted };

const dbtool::AllOf kCertificateAlt = {
    {"untrusted authority", "certificate verify failed", "certificate chain",
     "principal name is incorrect"}};

// Declared ahead because the Connector profile below refers to it.
std::string Excerpt(std::string_view masked);

// Built once on first use. The password pattern keeps "pwd=" and masks a braced or plain value, so
// "PWD={a;b}" becomes "PWD=***". The rule table pairs fragment groups with the message shown to
// the user.
const dbtool::Connector& Connector() {
  static const auto* connector = new dbtool::Connector(dbtool::Profile{
      .product = "SQL Server",
      .tool = "MSSQLSpatial",
      .unavailable_code = "sqlserver_unavailable",
      .password_pattern = R"((?i)(pwd\s*=\s*)(\{[^}]*\}|[^\s;]+))",
      .password_rewrite = "\\1***",
      .table =
          {"sqlserver_failed",
           "SQL Server",
           "The SQL Server operation failed",
           {
               {{{{"login failed", "password authentication failed",
                   "authentication failed", "cannot generate sspi"}},
                 {{"login"}, {"failed"}}},
                "Connection failed: login failed."},
               {{{{"add-host", "host-gateway"}}},
                "Could not start the SQL Server connection container."},
               {{kCertificateAlt, {{"ssl provider"}, {"certificate"}}},
                "The SQL Server TLS certificate could not be verified",
                kCertificate,
                true},
               {{{{"ssl provider", "ssl security error", "ssl error"}},
                 {{"tls"}, {"fail", "error"}}},
                "The encrypted connection to SQL Server failed",
                kEncrypted,
                true},
               {{{{"network-related", "error locating server",
                   "server was not found", "unable to complete login process",
                   "tcp provider"}},
                 {dbtool::NetworkFragments()}},
                "",
                dbtool::kConnectionRule},
               {{{{"unable to initialize connection"}}},
                "SQL Server did not accept the connection."},
               {{{{"cannot open database"}},
                 {{"database"},
                  {"does not exist", "not found", "unable to open"}}},
                "The SQL Server database was not found."},
               {{{{"permission denied", "not have permission",
                   "insufficient privilege", "select permission was denied",
                   "insert permission was denied",
                   "alter permission was denied"}}},
                "SQL Server denied permission for this table."},
               {{{{"already exists", "layer already exists",
                   "createlayer failed"}}},
                "The table already exists. Use Replace or Append."},
               {{{{"invalid object"}},
                 {{"does not exist"}, {"table", "schema", "relation"}},
                 {{"cannot find the object"}}},
                "The SQL Server schema or table was not found."},
               {{{{"geometry type"}, {"does not match", "incompatible"}}},
                "The dataset geometry type does not match the SQL Server "
                "table."},
               {{{{"srid"}, {"invalid", "not supported", "does not match"}}},
                "The coordinate system is not valid for this SQL Server "
                "table."},
               {{{{"no spatial", "no geometry", "geometry column"}}},
                "The selected table has no spatial layer."},
           }},
      .style = {},
      .excerpt = Excerpt,
      .classify = ClassifyText,
  });
  return *connector;
}

// Falls back to the first rule in the table when no rule has the id.
const dbtool::Rule& RuleById(int id) {
  for (const auto& r : Connector().profile().table.rules) {
    if (r.id == id) return r;
  }
  return Connector().profile().table.rules.front();
}

// Walks the masked output line by line and keeps error-like lines apart from the rest for
// JoinExcerpt. It skips exit-status lines, "-> " lines, bare driver names and any driver list that
// follows a "try specifying the driver" or "the following drivers" line, up to the next blank
// line.
std::string Excerpt(std::string_view masked) {
  std::vector<std::string> important, other;
  bool list_open = false;
  size_t pos = 0;
  // Using "<=" lets a final line with no trailing newline be read; on a trailing newline or empty
  // input, the last pass sees an empty line and only closes the list.
  while (pos <= masked.size()) {
    size_t nl = masked.find('\n', pos);
    if (nl == std::string_view::npos) nl = masked.size();
    const std::string_view line = TrimSpace(masked.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) {
      list_open = false;
      continue;
    }
    const std::string lower = Lower(line);
    if (HasPrefix(lower, "exit status")) continue;
    if (HasPrefix(lower, "try specifying the driver") ||
        HasPrefix(lower, "the following drivers")) {
      list_open = true;
      continue;
    }
    if (list_open || HasPrefix(lower, "-> ")) continue;
    if (lower == "sql server" || lower == "odbc driver 17 for sql server" ||
        lower == "odbc driver 18 for sql server") {
      continue;
    }
    std::string cleaned = StripLocator(dbtool::StripErrorPrefixes(line));
    const size_t b = cleaned.find_first_not_of(",; ");
    if (b == std::string::npos) continue;
    // Trims commas, semicolons and spaces from both ends, so ", Login failed;" becomes "Login
    // failed"; find_last_not_of cannot fail once b was found.
    cleaned = cleaned.substr(b, cleaned.find_last_not_of(",; ") - b + 1);
    cleaned = std::string(TrimSpace(cleaned));
    // Drops a dangling trailing " for", so "abc for" becomes "abc".
    if (cleaned.size() >= 4 && cleaned.ends_with(" for")) {
      cleaned.resize(cleaned.size() - 4);
    }
    cleaned = std::string(TrimSpace(cleaned));
    const std::string lc = Lower(cleaned);
    // Lines that still hold a password setting, a leftover locator or a generic tool-failure
    // prefix are dropped.
    if (cleaned.empty() || Contains(lc, "pwd=") || HasPrefix(lc, "mssql:") ||
        HasPrefix(lc, "ogrinfo failed") || HasPrefix(lc, "ogr2ogr failed")) {
      continue;
    }
    // A line is important when it mentions error, fatal or failed, or starts with "odbc".
    const bool is_important =
        dbtool::ContainsAny(lc, {"error", "fatal", "failed"}) ||
        HasPrefix(lc, "odbc");
    (is_important ? important : other).push_back(std::move(cleaned));
  }
  return dbtool::JoinExcerpt(important, other);
}

// Error details carry the redacted datasource and never the password; schema and table appear only
// when set.
nlohmann::json BaseDetails(const Target& t) {
  nlohmann::json d = {{"host", t.conn.host},
                      {"database", t.conn.database},
                      {"connection", RedactedDatasource(t.conn)}};
  if (!t.schema.empty()) d["schema"] = t.schema;
  if (!t.table.empty()) d["table"] = t.table;
  return d;
}

bool IsCertificate(std::string_view t) {
  return dbtool::Matches(RuleById(kCertificate), t);
}
bool IsEncrypted(std::string_view t) {
  return dbtool::Matches(RuleById(kEncrypted), t);
}

}  // namespace

// Applies the shared host, port, database and user checks with port 1433 as the SQL Server value.
// The encryption mode is then trimmed and lowercased, and an empty mode becomes "required".
Result<Conn> Normalize(Conn c) {
  static const dbtool::ConnRules rules{"SQL Server", 1433, "database", ValidHost,
                                       ValidValue};
  MIRELO_RETURN_IF_ERROR(
      dbtool::NormalizeCommon(c.host, c.port, c.database, c.username, rules));
  c.encrypt_mode = std::string(TrimSpace(c.encrypt_mode));
  c.encrypt_mode = Lower(c.encrypt_mode);
  if (c.encrypt_mode.empty()) c.encrypt_mode = "required";
  if (c.encrypt_mode != "disabled" && c.encrypt_mode != "optional" &&
      c.encrypt_mode != "required") {
    return Fail(Error::New(
        "invalid_parameter",
        "SQL Server encryption must be required, optional, or disabled.",
        nlohmann::json{{"encrypt_mode", c.encrypt_mode}}));
  }
  return c;
}

// The port is appended unless the host already names an instance or a port with "\" or ",". Port 0
// means 1433, so host "db" gives server "db,1433". Any mode other than disabled or optional maps
// to Encrypt=yes.
std::string ODBCDatasource(std::string_view password, const Conn& c) {
  const std::string host(TrimSpace(c.host));
  std::string server = host;
  if (host.find_first_of("\\,") == std::string::npos) {
    server += "," + std::to_string(c.port == 0 ? 1433 : c.port);
  }
  const std::string mode = Lower(TrimSpace(c.encrypt_mode));
  const char* encrypt = mode == "disabled"   ? "no"
                        : mode == "optional" ? "optional"
                                             : "yes";
  return "driver=" + ODBCQuote("ODBC Driver 18 for SQL Server") +
         ";server=" + ODBCQuote(server) + ";database=" + ODBCQuote(c.database) +
         ";uid=" + ODBCQuote(c.username) +
         ";pwd=" + ODBCQuote(password.empty() ? "***" : password) +
         ";Encrypt=" + encrypt +
         ";TrustServerCertificate=" + (c.trust_server_certificate ? "yes" : "no");
}

std::string Datasource(const Conn& c, std::string_view password) {
  return "MSSQL:" + ODBCDatasource(password, c);
}

std::string RedactedDatasource(const Conn& c) { return Datasource(c, ""); }

// The reserved check is case-insensitive, so "SYS" is refused like "sys".
Status ValidateSchema(std::string_view schema) {
  schema = TrimSpace(schema);
  if (schema.empty()) return Fail(Invalid("A SQL Server schema is required."));
  const std::string lower = Lower(schema);
  bool reserved = false;
  for (auto r : kReservedSchemas) reserved = reserved || lower == r;
  if (!ValidIdent(schema) || reserved) {
    return Fail(Invalid("SQL Server schema is not valid."));
  }
  return Ok();
}

Status ValidateTable(std::string_view table) {
  table = TrimSpace(table);
  if (table.empty()) return Fail(Invalid("A SQL Server table is required."));
  if (!ValidIdent(table)) return Fail(Invalid("SQL Server table is not valid."));
  return Ok();
}

// A blank schema defaults to dbo, so ("", " roads ") gives "dbo.roads".
std::string QualifiedLayer(std::string_view schema, std::string_view table) {
  schema = TrimSpace(schema);
  return std::string(schema.empty() ? "dbo" : schema) + "." +
         std::string(TrimSpace(table));
}

Error Unavailable(bool write) { return Connector().Unavailable(write); }

Error WrapSource(const Error& err) { return dbtool::WrapSource(err); }
Error WrapDest(const Error& err) { return dbtool::WrapDest(err); }

std::string Redact(std::string_view text, std::string_view password) {
  return Connector().Redact(text, password);
}

// Keeps each "mssql:" marker but drops the datasource text after it. The drop ends at a line
// break, a single quote (also removed), or a comma followed by whitespace (kept). Example: "x
// mssql:a=b' y" becomes "x mssql: y". The match is case-sensitive.
std::string StripLocator(std::string_view text) {
  constexpr std::string_view kMarker = "mssql:";
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(kMarker, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos + kMarker.size()));
    size_t i = hit + kMarker.size();
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\n' || c == '\r') break;
      if (c == '\'') {
        ++i;  // the quote goes too
        break;
      }
      if (c == ',' && i + 1 < text.size() &&
          (text[i + 1] == ' ' || text[i + 1] == '\n' || text[i + 1] == '\r')) {
        break;
      }
    }
    pos = i;
  }
  out.append(text.substr(pos));
  return out;
}

Error MapError(std::string_view out, std::string_view err, const Error* run_error,
               std::string_view password, const Target& t) {
  return Connector().MapError(out, err, run_error, password, BaseDetails(t),
                              t.conn.host, t.conn.port);
}

// True when the output reports "unable to initialize connection" and nothing points to a login,
// authentication, certificate or encryption failure. The text is redacted with an empty password,
// so only the profile pattern masks it.
bool SwallowedConnect(std::string_view out, std::string_view err) {
  std::string joined(out);
  joined += '\n';
  joined += err;
  const std::string text = ClassifyText(Redact(joined, ""));
  return Contains(text, "unable to initialize connection") &&
         !Contains(text, "login failed") &&
         !Contains(text, "authentication failed") && !IsCertificate(text) &&
         !IsEncrypted(text);
}

// Errors the connector passes through return first. A probe is run only when one is given and the
// output shows a connection failure with no clearer cause. Otherwise the original output is
// mapped.
Error MapErrorProbing(std::string_view out, std::string_view err,
                      const Error* run_error, std::string_view password,
                      const Target& t, const Probe& probe) {
  if (auto pass = Connector().PassThrough(run_error)) return *pass;
  if (probe && SwallowedConnect(out, err)) {
    ProbeOutput p = probe();
    const Error* perr = p.error ? &*p.error : nullptr;
    // A probe that timed out or found no runtime returns that error unchanged.
    if (auto pass = dbtool::PassThrough(perr, {"timeout", "runtime_unavailable"})) {
      return *pass;
    }
    std::string joined = p.out + "\n" + p.err;
    // Output from the probe decides the result: with a probe error, that output is mapped; without
    // one, the fixed message says ODBC connected but GDAL did not. Empty probe output falls
    // through to the original mapping.
    if (!TrimSpace(joined).empty()) {
      if (perr != nullptr) return MapError(p.out, p.err, perr, password, t);
      return Error::New("sqlserver_failed",
                        "ODBC Driver 18 connected, but GDAL could not open the "
                        "SQL Server connection.",
                        BaseDetails(t));
    }
  }
  return MapError(out, err, run_error, password, t);
}

}  // namespace mirelo::mssql
