#include "pgconn/pgconn.h"

#include <array>

#include <nlohmann/json.hpp>

#include "dbtool/rules.h"

namespace mirelo::pgconn {

namespace {

using dbtool::Lower;
using dbtool::TrimSpace;
using encerr::Error;

Error Invalid(std::string message) {
  return Error::New("invalid_parameter", std::move(message));
}

bool IsSafeValue(std::string_view v) {
  if (v.empty() || v.size() > 253) return false;
  return v.find_first_of(" \t\n\r'\"\\=") == std::string_view::npos;
}

bool ValidIdent(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  auto alpha = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  if (!alpha(name[0])) return false;
  for (char c : name) {
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 6> kSSLModes = {
    "disable", "allow", "prefer", "require", "verify-ca", "verify-full"};

enum RuleId { kConnection = 1, kPermission, kCatchAll };

const std::vector<dbtool::Rule>& Rules() {
  static const auto* rules = new std::vector<dbtool::Rule>{
      {{{{"password authentication failed", "authentication failed"}}},
       "PostGIS rejected the username or password."},
      {{{{"add-host", "host-gateway"}}},
       "Could not start the PostGIS connection container."},
      {{{dbtool::NetworkFragments()}}, "", kConnection},
      {{{{"pg_hba.conf"}}},
       "PostGIS rejected the connection (host authentication)."},
      {{{{"type \"geometry\" does not exist", "type geometry does not exist"}}},
       "PostGIS is not enabled in this database."},
      {{{{"geometry type"}, {"does not match"}}},
       "The dataset geometry type does not match the PostGIS table."},
      {{{{"database"}, {"does not exist", "not found"}}},
       "The PostGIS database was not found."},
      {{{{"permission denied", "must be owner", "insufficient privilege"}}},
       "PostGIS denied permission for this table.", kPermission},
      {{{{"ssl syscall", "ssl error:", "certificate verify failed",
          "server does not support ssl", "ssl is required"}},
        {{"sslmode value"}, {"invalid"}}},
       "The SSL connection to PostGIS failed. Try SSL mode require or disable."},
      {{{{"already exists", "layer already exists", "createlayer failed"}}},
       "The table already exists. Use Replace or Append."},
      {{{{"does not exist"}, {"relation", "table", "schema"}}},
       "The PostGIS schema or table was not found."},
  };
  return *rules;
}

const dbtool::ExcerptStyle& Style() {
  static const auto* style = new dbtool::ExcerptStyle{
      .skip_prefixes = {"exit status", "pg:", "the following drivers", "-> "},
      .skip_contains = {"pgpassword"},
      .important_contains = {},
      .important_prefixes = {"pq"},
  };
  return *style;
}

}  // namespace

Result<Conn> Normalize(Conn c) {
  c.host = std::string(TrimSpace(c.host));
  c.database = std::string(TrimSpace(c.database));
  c.username = std::string(TrimSpace(c.username));
  c.ssl_mode = Lower(TrimSpace(c.ssl_mode));
  if (c.host.empty()) return Fail(Invalid("PostGIS host is required."));
  if (!IsSafeValue(c.host)) return Fail(Invalid("PostGIS host is not valid."));
  if (c.port == 0) c.port = 5432;
  if (c.port < 1 || c.port > 65535) {
    return Fail(Invalid("PostGIS port is not valid."));
  }
  if (!IsSafeValue(c.database)) {
    return Fail(Invalid("PostGIS database is required."));
  }
  if (!IsSafeValue(c.username)) {
    return Fail(Invalid("PostGIS username is required."));
  }
  if (c.ssl_mode.empty()) c.ssl_mode = "prefer";
  bool known = false;
  for (auto m : kSSLModes) known = known || c.ssl_mode == m;
  if (!known) {
    return Fail(Error::New("invalid_parameter", "PostGIS SSL mode is not valid.",
                           nlohmann::json{{"ssl_mode", c.ssl_mode}}));
  }
  return c;
}

std::string Libpq(const Conn& c) {
  return "host='" + c.host + "' port='" + std::to_string(c.port) +
         "' dbname='" + c.database + "' user='" + c.username + "' sslmode='" +
         c.ssl_mode + "' client_encoding='UTF8'";
}

std::string Datasource(const Conn& c) { return "PG:" + Libpq(c); }

std::vector<std::string> PasswordEnv(std::string_view password) {
  if (password.empty()) return {};
  return {"PGPASSWORD=" + std::string(password)};
}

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

Result<std::string> QuoteIdent(std::string_view name) {
  name = TrimSpace(name);
  if (!ValidIdent(name)) {
    return Fail(Invalid("The PostgreSQL name is not valid."));
  }
  return "\"" + dbtool::ReplaceAll(std::string(name), "\"", "\"\"") + "\"";
}

std::string QuoteLiteral(std::string_view text) {
  return "'" + dbtool::ReplaceAll(std::string(text), "'", "''") + "'";
}

Result<std::string> CreateSchemaSQL(std::string_view schema) {
  MIRELO_RETURN_IF_ERROR(ValidateSchema(schema));
  MIRELO_ASSIGN_OR_RETURN(std::string quoted, QuoteIdent(schema));
  return "CREATE SCHEMA IF NOT EXISTS " + quoted;
}

Result<std::string> SchemaExistsSQL(std::string_view schema) {
  MIRELO_RETURN_IF_ERROR(ValidateSchema(schema));
  return "SELECT 1 AS ok FROM information_schema.schemata WHERE schema_name = " +
         QuoteLiteral(TrimSpace(schema));
}

bool SchemaExistsFromOgr(std::string_view out) {
  const std::string lower = Lower(out);
  if (dbtool::Contains(lower, "ogrfeature")) return true;
  if (dbtool::Contains(lower, "\"ok\"") &&
      (dbtool::Contains(lower, ": 1") || dbtool::Contains(lower, ":1"))) {
    return true;
  }
  return dbtool::Contains(lower, " ok (integer) = 1");
}

std::string QualifiedLayer(std::string_view schema, std::string_view table) {
  schema = TrimSpace(schema);
  table = TrimSpace(table);
  return std::string(schema.empty() ? "public" : schema) + "." +
         std::string(table);
}

Error WrapSource(const Error& err) { return dbtool::WrapCode(err, "invalid_source"); }
Error WrapDest(const Error& err) {
  return dbtool::WrapCode(err, "invalid_destination");
}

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
  if (auto pass = dbtool::PassThrough(run_error, {"timeout", "runtime_unavailable"})) {
    return *pass;
  }
  const std::string combined = dbtool::CombinedText(out, err, run_error);
  const std::string masked = dbtool::MaskPassword(combined, password);
  const std::string excerpt = dbtool::Excerpt(masked, Style());
  const std::string text = Lower(masked);

  nlohmann::json details = {{"host", t.host}, {"database", t.database}};
  if (!t.schema.empty()) details["schema"] = t.schema;
  if (!t.table.empty()) details["table"] = t.table;
  if (!excerpt.empty()) details["detail"] = excerpt;

  const dbtool::Rule* rule = dbtool::FirstMatch(Rules(), text);
  std::string message;
  if (rule == nullptr) {
    message = excerpt.empty() ? "The PostGIS operation failed."
                              : "The PostGIS operation failed: " + excerpt;
  } else if (rule->id == kConnection) {
    message = "Could not connect to PostGIS at " + t.host + " port " +
              std::to_string(t.port) + ".";
  } else if (rule->id == kPermission &&
             (dbtool::ContainsAny(text, {"create schema", "create on database"}) ||
              (!t.schema.empty() &&
               dbtool::Contains(text, "permission denied for database")))) {
    return CreateSchemaDenied(t.schema, details);
  } else {
    message = rule->message;
  }
  return Error::New("postgis_failed", std::move(message), details);
}

}  // namespace mirelo::pgconn
