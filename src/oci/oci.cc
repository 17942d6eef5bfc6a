/*
 * Turns Oracle connection settings into the "OCI:user/password@host:port/service" strings that
 * GDAL's OCI driver opens. A string may carry a ":schema.table" or ":DUAL" suffix. The file also
 * checks the pieces that go into those strings. Host, value and identifier checks are handed to
 * dbtool with Oracle limits, and one fixed list of system owners both refuses schemas and is
 * exported as sorted, quoted, upper-case literals. Redaction and error mapping go through a single
 * dbtool::Connector. Its profile hides the password segment of an OCI string and maps driver
 * output to user messages.
 */
#include "oci/oci.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "dbtool/profile.h"
#include "strx/ascii.h"

namespace mirelo::oci {

namespace {

using dbtool::Invalid;
using encerr::Error;
using strx::TrimSpace;

// The host check given to NormalizeCommon: IsSafeValue with a 253-character limit and a set of
// whitespace, quotes, "@" and "/", the characters that separate parts of the OCI identity.
bool ValidHost(std::string_view h) {
  return dbtool::IsSafeValue(h, 253, " \t\n\r'\"@/");
}

// The same check for the other settings, with a 128-character limit; this set also holds the
// backslash.
bool ValidValue(std::string_view v) {
  return dbtool::IsSafeValue(v, 128, " \t\n\r'\"\\@/");
}

// Identifiers of up to 128 characters that may also use "$" and "#". The tests accept "T$1#" and
// refuse "1T".
bool ValidIdent(std::string_view name) { return dbtool::IsIdent(name, 128, "$#"); }

// Stored in lower case so that IsSystemOwner can match after lower-casing its input.
constexpr std::array<std::string_view, 37> kSystemOwners = {
    "sys",        "system",           "sysaux",         "outln",
    "dbsnmp",     "appqossys",        "dbsfwuser",      "ctxsys",
    "mdsys",      "ordsys",           "orddata",        "si_informtn_schema",
    "xdb",        "wmsys",            "olapsys",        "exfsys",
    "gsmadmin_internal", "ggsys",     "dvsys",          "lbacsys",
    "remote_scheduler_agent", "anonymous", "apex_public_user", "flows_files",
    "ords_metadata", "ords_public_user", "xs$null",     "audsys",
    "gsmuser",    "gsmatuser",        "dip",            "ojvmsys",
    "mddata",     "sysbackup",        "sysdg",          "syskm",
    "sysrac"};

// The match ignores case: "SYS", "Xdb" and "xs$null" all match.
bool IsSystemOwner(std::string_view name) {
  const std::string lower = strx::Lower(name);
  return std::find(kSystemOwners.begin(), kSystemOwners.end(), lower) !=
         kSystemOwners.end();
}

// The password sits unescaped between "/" and "@", which is why passwords holding either character
// are refused. An empty password prints as "***".
std::string Identity(const Conn& c, std::string_view password) {
  return c.username + "/" + std::string(password.empty() ? "***" : password) +
         "@" + c.host + ":" + std::to_string(c.port) + "/" + c.service_name;
}

// Built on the first call and never deleted.
const dbtool::Connector& Connector() {
  // The password pattern replaces whatever lies between "OCI:user/" and the next "@" with "***".
  // Entry order in the rule table counts: the tests map text carrying both ORA-12545 and "TNS:" to
  // the connection message of the earlier entry, not the service-name one.
  static const auto* connector = new dbtool::Connector(dbtool::Profile{
      .product = "Oracle Spatial",
      .tool = "OCI",
      .unavailable_code = "oracle_unavailable",
      .password_pattern = R"((?i)(OCI:[^/@]+/)([^@]+)(@))",
      .password_rewrite = "\\1***\\3",
      .table =
          {"oracle_failed",
           "Oracle",
           "The Oracle Spatial operation failed",
           {
               {{{{"ora-01017", "invalid username/password", "logon denied",
                   "authentication failed", "password authentication failed",
                   "login failed"}}},
                "Connection failed: login failed."},
               {{{{"add-host", "host-gateway"}}},
                "Could not start the Oracle connection container."},
               {{{{"ora-12154", "ora-12514", "ora-12541", "ora-12505", "tns:"}},
                 {{"listener"}, {"not"}},
                 {dbtool::NetworkFragments()}},
                "",
                dbtool::kConnectionRule},
               {{{{"ora-12545"}},
                 {{"service"}, {"unknown", "not found", "does not exist"}}},
                "The Oracle service name was not found."},
               {{{{"permission denied", "insufficient privilege", "ora-01031"}},
                 {{"ora-00942"}, {"privilege"}}},
                "Oracle denied permission for this table."},
               {{{{"already exists", "layer already exists", "ora-00955",
                   "createlayer failed"}}},
                "The table already exists. Use Replace or Append."},
               {{{{"ora-00942", "table or view does not exist"}},
                 {{"does not exist"}, {"table", "schema", "relation"}}},
                "The Oracle schema or table was not found."},
               {{{{"geometry type"}, {"does not match", "incompatible"}}},
                "The dataset geometry type does not match the Oracle table."},
               {{{{"srid"}, {"invalid", "not supported", "does not match"}}},
                "The coordinate system is not valid for this Oracle table."},
               {{{{"georaster"}}}, "Quarvel does not import Oracle GeoRaster."},
           }},
      .style =
          {
              .skip_prefixes = {"exit status", "oci:", "the following drivers",
                                "-> "},
              .skip_contains = {},
              .important_contains = {"ora-", "oracle"},
              .important_prefixes = {},
          },
  });
  return *connector;
}

}  // namespace

// The tests show port 0 becoming 1521 here.
Result<Conn> Normalize(Conn c) {
  static const dbtool::ConnRules rules{"Oracle", 1521, "service name", ValidHost,
                                       ValidValue};
  MIRELO_RETURN_IF_ERROR(dbtool::NormalizeCommon(c.host, c.port, c.service_name,
                                                 c.username, rules));
  return c;
}

std::string Datasource(const Conn& c, std::string_view password) {
  return "OCI:" + Identity(c, password);
}

// The suffix follows QualifiedLayer: ":GIS.ROADS" with a schema, ":ROADS" without one, and nothing
// when both are blank.
std::string DatasourceWithLayer(const Conn& c, std::string_view password,
                                std::string_view schema, std::string_view table) {
  std::string ds = Datasource(c, password);
  const std::string layer = QualifiedLayer(schema, table);
  if (!layer.empty()) ds += ":" + layer;
  return ds;
}

std::string DatasourceSQL(const Conn& c, std::string_view password) {
  return Datasource(c, password) + ":DUAL";
}

// A blank or space-only password is refused first; otherwise the same "/" and "@" check as for
// destinations applies.
Status ValidatePassword(std::string_view password) {
  if (TrimSpace(password).empty()) {
    return Fail(Invalid("An Oracle password is required."));
  }
  return ValidateDestinationPassword(password);
}

Status ValidateDestinationPassword(std::string_view password) {
  if (password.find_first_of("/@") != std::string_view::npos) {
    return Fail(Invalid("Oracle password cannot contain / or @."));
  }
  return Ok();
}

// The schema is trimmed before checking. System owners get the same message as malformed names.
Status ValidateSchema(std::string_view schema) {
  schema = TrimSpace(schema);
  if (schema.empty()) return Fail(Invalid("An Oracle schema is required."));
  if (!ValidIdent(schema) || IsSystemOwner(schema)) {
    return Fail(Invalid("Oracle schema is not valid."));
  }
  return Ok();
}

Status ValidateTable(std::string_view table) {
  table = TrimSpace(table);
  if (table.empty()) return Fail(Invalid("An Oracle table is required."));
  if (!ValidIdent(table)) return Fail(Invalid("Oracle table is not valid."));
  return Ok();
}

// Both parts are trimmed. With no schema the table stands alone, so a blank schema and a blank
// table give an empty layer.
std::string QualifiedLayer(std::string_view schema, std::string_view table) {
  schema = TrimSpace(schema);
  table = TrimSpace(table);
  if (schema.empty()) return std::string(table);
  return std::string(schema) + "." + std::string(table);
}

std::string QuoteLiteral(std::string_view text) {
  return dbtool::QuoteLiteral(text);
}

// Each owner is upper-cased and quoted, then the literals are sorted and comma-joined. The result
// starts "'ANONYMOUS','APEX_PUBLIC_USER'" and ends "'XDB','XS$NULL'".
std::string BlockedOwnerLiterals() {
  std::vector<std::string> lits;
  for (auto o : kSystemOwners) lits.push_back(QuoteLiteral(strx::Upper(o)));
  std::sort(lits.begin(), lits.end());
  std::string out;
  for (const auto& l : lits) {
    if (!out.empty()) out += ',';
    out += l;
  }
  return out;
}

// An owner is listed only if it passes ValidateSchema and is not "APEX_" followed by digits alone.
// So "APEX_230200" is hidden, while "APEX_", "APEX_PUBLIC" and "APEX_1A" stay.
bool IsDiscoverableOwner(std::string_view owner) {
  owner = TrimSpace(owner);
  if (!ValidateSchema(owner)) return false;
  const std::string upper = strx::Upper(owner);
  // The size test keeps bare "APEX_" out of the digit loop, where an empty tail would count as all
  // digits.
  if (dbtool::HasPrefix(upper, "APEX_") && upper.size() > 5) {
    bool digits = true;
    for (size_t i = 5; i < upper.size(); ++i) {
      digits = digits && upper[i] >= '0' && upper[i] <= '9';
    }
    if (digits) return false;
  }
  return true;
}

Error Unavailable(bool write) { return Connector().Unavailable(write); }

Error WrapSource(const Error& err) { return dbtool::WrapSource(err); }
Error WrapDest(const Error& err) { return dbtool::WrapDest(err); }

std::string Redact(std::string_view text, std::string_view password) {
  return Connector().Redact(text, password);
}

// The details always carry host and service name, and add schema and table only when they are set.
// Host and port are also passed for messages about reaching the server.
Error MapError(std::string_view out, std::string_view err, const Error* run_error,
               std::string_view password, const Target& t) {
  nlohmann::json details = {{"host", t.conn.host},
                            {"service_name", t.conn.service_name}};
  if (!t.schema.empty()) details["schema"] = t.schema;
  if (!t.table.empty()) details["table"] = t.table;
  return Connector().MapError(out, err, run_error, password, std::move(details),
                              t.conn.host, t.conn.port);
}

}  // namespace mirelo::oci
