/*
 * Checks and normalises PostGIS connection settings, then renders them as a libpq key='value'
 * string and a "PG:" datasource, with the password kept out of both and handed over as a
 * PGPASSWORD environment entry. Schema and table names are checked against a 63-byte identifier
 * rule and quoted for the CREATE SCHEMA and schema-probe SQL, and the probe's printed answer is
 * read back by SchemaExistsFromOgr. A failed tool run goes through MapError, which uses the single
 * shared Connector and its rule table, and narrows permission failures about creating a schema
 * into CreateSchemaDenied.
 */
#include "pgconn/pgconn.h"

#include <array>

#include <nlohmann/json.hpp>

#include "dbtool/profile.h"
#include "strx/ascii.h"

namespace mirelo::pgconn {

namespace {

using dbtool::Invalid;
using encerr::Error;
using strx::Lower;
using strx::TrimSpace;

// Allows at most 253 bytes and none of space, tab, CR, LF, single quote, double quote, backslash
// or equals sign, so a value cannot end its quoted libpq field early. The tests show 253 'h'
// accepted, 254 refused, and "a b", "a'b", "a=b" refused.
bool IsSafeValue(std::string_view v) {
  return dbtool::IsSafeValue(v, 253, " \t\n\r'\"\\=");
}

// Allows 63 bytes, which is PostgreSQL's identifier length limit. The tests show 63 accepted and
// 64 refused, and also refuse "1abc", "a-b" and non-ASCII text.
bool ValidIdent(std::string_view name) { return dbtool::IsIdent(name, 63); }

// The sslmode values libpq knows; Normalize accepts nothing else.
constexpr std::array<std::string_view, 6> kSSLModes = {
    "disable", "allow", "prefer", "require", "verify-ca", "verify-full"};

// Tags the permission rule of the table so MapError can tell it apart from the other matches.
enum RuleId { kPermission = 1 };

// PostGIS has no unavailable error: the driver is in every runtime.
const dbtool::Connector& Connector() {
  // Built on first call and never deleted, so the reference stays valid even during static
  // destruction. The tests rely on the order of the entries: "connection refused" plus "permission
  // denied" classifies as a connection failure. The style lists choose which stderr lines the
  // excerpt drops; ExcerptTest shows "exit status", "PG:" and PGPASSWORD lines removed.
  static const auto* connector = new dbtool::Connector(dbtool::Profile{
      .product = "PostGIS",
      .tool = "PostgreSQL",
      .table =
          {"postgis_failed",
           "PostGIS",
           "The PostGIS operation failed",
           {
               {{{{"password authentication failed", "authentication failed"}}},
                "PostGIS rejected the username or password."},
               {{{{"add-host", "host-gateway"}}},
                "Could not start the PostGIS connection container."},
               {{{dbtool::NetworkFragments()}}, "", dbtool::kConnectionRule},
               {{{{"pg_hba.conf"}}},
                "PostGIS rejected the connection (host authentication)."},
               {{{{"type \"geometry\" does not exist",
                   "type geometry does not exist"}}},
                "PostGIS is not enabled in this database."},
               {{{{"geometry type"}, {"does not match"}}},
                "The dataset geometry type does not match the PostGIS table."},
               {{{{"database"}, {"does not exist", "not found"}}},
                "The PostGIS database was not found."},
               {{{{"permission denied", "must be owner",
                   "insufficient privilege"}}},
                "PostGIS denied permission for this table.",
                kPermission},
               {{{{"ssl syscall", "ssl error:", "certificate verify failed",
                   "server does not support ssl", "ssl is required"}},
                 {{"sslmode value"}, {"invalid"}}},
                "The SSL connection to PostGIS failed. Try SSL mode require or "
                "disable."},
               {{{{"already exists", "layer already exists",
                   "createlayer failed"}}},
                "The table already exists. Use Replace or Append."},
               {{{{"does not exist"}, {"relation", "table", "schema"}}},
                "The PostGIS schema or table was not found."},
           }},
      .style =
          {
              .skip_prefixes = {"exit status", "pg:", "the following drivers",
                                "-> "},
              .skip_contains = {"pgpassword"},
              .important_contains = {},
              .important_prefixes = {"pq"},
          },
  });
  return *connector;
}

}  // namespace

Result<Conn> Normalize(Conn c) {
  // Trimmed and lowercased before the check, so " Require " is stored as "require".
  c.ssl_mode = Lower(TrimSpace(c.ssl_mode));
  // Port 0 becomes 5432 here; NormalizeCommon also refuses ports outside 0..65535, as the tests
  // show with 65536 and -1.
  static const dbtool::ConnRules rules{"PostGIS", 5432, "database", IsSafeValue,
                                       IsSafeValue};
  MIRELO_RETURN_IF_ERROR(
      dbtool::NormalizeCommon(c.host, c.port, c.database, c.username, rules));
  // An empty mode becomes "prefer", which is also libpq's own default.
  if (c.ssl_mode.empty()) c.ssl_mode = "prefer";
  bool known = false;
  for (auto m : kSSLModes) known = known || c.ssl_mode == m;
  if (!known) {
    // Code "invalid_parameter", with the already trimmed and lowercased mode in the details under
    // "ssl_mode".
    return Fail(Error::New("invalid_parameter", "PostGIS SSL mode is not valid.",
                           nlohmann::json{{"ssl_mode", c.ssl_mode}}));
  }
  return c;
}

// Values are placed inside single quotes without escaping. The string therefore depends on
// Normalize having refused quotes and backslashes first. The password is never part of it.
std::string Libpq(const Conn& c) {
  return "host='" + c.host + "' port='" + std::to_string(c.port) +
         "' dbname='" + c.database + "' user='" + c.username + "' sslmode='" +
         c.ssl_mode + "' client_encoding='UTF8'";
}

// "PG:" followed by a libpq string is the datasource form GDAL's PostgreSQL driver reads.
std::string Datasource(const Conn& c) { return "PG:" + Libpq(c); }

// An empty password yields no entry at all rather than "PGPASSWORD=".
std::vector<std::string> PasswordEnv(std::string_view password) {
  if (password.empty()) return {};
  return {"PGPASSWORD=" + std::string(password)};
}

// The name is trimmed first. System schemas are refused without regard to case, so "PG_Catalog",
// "Information_Schema" and "pg_temp1" all fail. The "pg_" prefix test also covers pg_catalog and
// pg_toast.
Status ValidateSchema(std::string_view schema) {
  schema = TrimSpace(schema);
  if (schema.empty()) return Fail(Invalid("A PostGIS schema is required."));
  const std::string lower = Lower(schema);
  if (!ValidIdent(schema) || lower == "pg_catalog" ||
      lower == "information_schema" || lower == "pg_toast" ||
      dbtool::HasPrefix(lower, "pg_")) {
    return Fail(Invalid("PostGIS schema is not valid."));
  }
  return Ok();
}

Status ValidateTable(std::string_view table) {
  table = TrimSpace(table);
  if (table.empty()) return Fail(Invalid("A PostGIS table is required."));
  if (!ValidIdent(table)) return Fail(Invalid("PostGIS table is not valid."));
  return Ok();
}

// The name is wrapped in double quotes, so PostgreSQL keeps its case exactly: "Field_Data" stays
// mixed-case. Any embedded double quote is doubled by the SQL rule, although ValidIdent refuses
// names containing one.
Result<std::string> QuoteIdent(std::string_view name) {
  name = TrimSpace(name);
  if (!ValidIdent(name)) {
    return Fail(Invalid("The PostgreSQL name is not valid."));
  }
  return "\"" + dbtool::ReplaceAll(std::string(name), "\"", "\"\"") + "\"";
}

// Single quotes are doubled inside the literal: it's becomes 'it''s'.
std::string QuoteLiteral(std::string_view text) {
  return dbtool::QuoteLiteral(text);
}

// Validation runs first, so system schemas never reach the SQL. IF NOT EXISTS lets the statement
// run again on an existing schema without failing.
Result<std::string> CreateSchemaSQL(std::string_view schema) {
  MIRELO_RETURN_IF_ERROR(ValidateSchema(schema));
  MIRELO_ASSIGN_OR_RETURN(std::string quoted, QuoteIdent(schema));
  return "CREATE SCHEMA IF NOT EXISTS " + quoted;
}

// Compares the trimmed name as a string literal. The column is aliased "ok" so SchemaExistsFromOgr
// can find it in the tool's printout.
Result<std::string> SchemaExistsSQL(std::string_view schema) {
  MIRELO_RETURN_IF_ERROR(ValidateSchema(schema));
  return "SELECT 1 AS ok FROM information_schema.schemata WHERE schema_name = " +
         QuoteLiteral(TrimSpace(schema));
}

// Lowercases the output, then accepts any of three forms: a feature line (any row returned), JSON
// holding "ok" with a 1 after a colon, or the text form " ok (integer) = 1". Empty output, or a
// layer header with no row, gives false.
bool SchemaExistsFromOgr(std::string_view out) {
  const std::string lower = Lower(out);
  if (dbtool::Contains(lower, "ogrfeature")) return true;
  if (dbtool::Contains(lower, "\"ok\"") &&
      (dbtool::Contains(lower, ": 1") || dbtool::Contains(lower, ":1"))) {
    return true;
  }
  return dbtool::Contains(lower, " ok (integer) = 1");
}

// An empty schema falls back to "public". Neither part is validated here: "" and " roads " give
// "public.roads".
std::string QualifiedLayer(std::string_view schema, std::string_view table) {
  schema = TrimSpace(schema);
  table = TrimSpace(table);
  return std::string(schema.empty() ? "public" : schema) + "." +
         std::string(table);
}

// As WrapTest shows, an invalid_parameter error is recoded to invalid_source or
// invalid_destination with its message and details kept. Any other error comes back as the same
// record.
Error WrapSource(const Error& err) { return dbtool::WrapSource(err); }
Error WrapDest(const Error& err) { return dbtool::WrapDest(err); }

Error CreateSchemaDenied(std::string_view schema, const nlohmann::json& details) {
  schema = TrimSpace(schema);
  std::string msg =
      schema.empty()
          ? "Cannot create schema. The PostGIS user does not have CREATE "
            "permission on this database."
          : "Cannot create schema \"" + std::string(schema) +
                "\". The PostGIS user does not have CREATE permission on this "
                "database.";
  return Error::New("postgis_failed", std::move(msg), details);
}

// With no schema the details are an empty JSON object, not null; otherwise they carry the trimmed
// name under "schema".
Error SchemaMissingForWrite(std::string_view schema) {
  schema = TrimSpace(schema);
  if (schema.empty()) {
    return Error::New("postgis_failed",
                      "The PostGIS schema was not found. Replace and Append "
                      "require an existing schema.",
                      nlohmann::json::object());
  }
  return Error::New("postgis_failed",
                    "The PostGIS schema \"" + std::string(schema) +
                        "\" was not found. Replace and Append require an "
                        "existing schema.",
                    nlohmann::json{{"schema", std::string(schema)}});
}

Error MapError(std::string_view out, std::string_view err,
               const Error* run_error, std::string_view password,
               const Target& t) {
  // Errors such as a timeout, even when wrapped, are returned as the original record without
  // classification.
  if (auto pass = Connector().PassThrough(run_error)) return *pass;
  // Reads the run's output into the matched rule, the text and an excerpt. The password is masked
  // only when it is at least 4 characters long, as the masking test shows.
  const dbtool::Reading reading =
      Connector().Read(out, err, run_error, password);
  nlohmann::json details = {{"host", t.host}, {"database", t.database}};
  // Schema and table go into the details only when given, so an empty one leaves its key out.
  if (!t.schema.empty()) details["schema"] = t.schema;
  if (!t.table.empty()) details["table"] = t.table;
  const std::string& text = reading.text;
  // A permission failure is a denied CREATE SCHEMA when the text names schema or database
  // creation. "Permission denied for database" also counts, but only when a schema was targeted.
  // For example, that line with schema field_data gives "Cannot create schema "field_data"…",
  // while without a schema it stays the table-permission message.
  if (reading.rule != nullptr && reading.rule->id == kPermission &&
      (dbtool::ContainsAny(text, {"create schema", "create on database"}) ||
       (!t.schema.empty() &&
        dbtool::Contains(text, "permission denied for database")))) {
    if (!reading.excerpt.empty()) details["detail"] = reading.excerpt;
    return CreateSchemaDenied(t.schema, details);
  }
  // All other failures are classified from the reading; host and port fill the connection message,
  // e.g. "Could not connect to PostGIS at db.example port 5432."
  return Connector().Classified(reading, std::move(details), t.host, t.port);
}

}  // namespace mirelo::pgconn
