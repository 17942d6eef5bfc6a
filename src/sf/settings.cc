/*
 * Validates Snowflake connection settings and builds quoted, dot-joined identifiers. Each Validate
 * function trims its input and reports a blank value as required, except ValidateRole, which
 * accepts blank. The rest is checked against a 255 code-point limit and a pattern, and failures
 * return an invalid_parameter error whose details carry the trimmed value. ValidIdent is also used
 * by the schema code to decide whether a geometry column name can be kept. QuoteIdent and Qualify
 * only quote and join; they do no validation.
 */
#include "sf/settings.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "sf/private_key.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::sf {
namespace {

using encerr::Error;


// Patterns are compiled once on first use. Account names must start with a letter or digit and may
// then use dots, underscores and hyphens.
const RE2& AccountPattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]*$");
  return re;
}
const RE2& IdentPattern() {
  static const RE2 re("^[A-Za-z_][A-Za-z0-9_$]*$");
  return re;
}
const RE2& UsernamePattern() {
  // Usernames allow $, dots and hyphens anywhere, including in first place.
  static const RE2 re("^[A-Za-z0-9._$-]+$");
  return re;
}

Error Required(const char* message) {
  return Error::New("invalid_parameter", message);
}
Error NotValid(const char* message, const char* key, std::string_view value) {
  return Error::New("invalid_parameter", message, {{key, std::string(value)}});
}

// Shared by the four required identifiers; the details hold the trimmed value under key.
Status ValidateIdent(std::string_view value, const char* required,
                     const char* invalid, const char* key) {
  std::string_view v = strx::TrimSpace(value);
  if (v.empty()) return Fail(Required(required));
  if (!ValidIdent(v)) return Fail(NotValid(invalid, key, v));
  return Ok();
}

}  // namespace

// Length is counted in code points, at most 255. The character exclusion list and the pattern both
// apply, so an identifier starts with a letter or underscore and continues with letters, digits, _
// or $.
bool ValidIdent(std::string_view text) {
  return strx::RuneCount(text) <= 255 &&
         text.find_first_of(" \t\r\n.`'\"\\/;") == std::string_view::npos &&
         RE2::FullMatch(text, IdentPattern());
}

// The plain secret values come first, followed by whatever PrivateKeySecrets derives from the key
// and passphrase.
std::vector<std::string> Secrets::AllSecrets() const {
  std::vector<std::string> out = Values();
  for (std::string& s : PrivateKeySecrets(private_key, passphrase))
    out.push_back(std::move(s));
  return out;
}

// A blank method means password. Names in neither list come back trimmed and lower-cased but
// otherwise unchanged.
std::string NormalizeAuth(std::string_view method) {
  std::string m = strx::Lower(strx::TrimSpace(method));
  for (std::string_view p :
       {"", "password", "pwd", "userpass", "snowflake", "username_password"}) {
    if (m == p) return "password";
  }
  for (std::string_view k : {"private_key", "privatekey", "keypair", "key",
                             "jwt", "snowflake_jwt"}) {
    if (m == k) return "private_key";
  }
  return m;
}

Status ValidateAccount(std::string_view account) {
  std::string_view v = strx::TrimSpace(account);
  if (v.empty())
    return Fail(Required("A Snowflake account identifier is required."));
  if (strx::RuneCount(v) > 255 || !RE2::FullMatch(v, AccountPattern())) {
    return Fail(
        NotValid("Snowflake account identifier is not valid.", "account", v));
  }
  return Ok();
}

Status ValidateUsername(std::string_view username) {
  std::string_view v = strx::TrimSpace(username);
  if (v.empty()) return Fail(Required("A Snowflake username is required."));
  if (strx::RuneCount(v) > 255 || !RE2::FullMatch(v, UsernamePattern())) {
    return Fail(NotValid("Snowflake username is not valid.", "username", v));
  }
  return Ok();
}

Status ValidateRole(std::string_view role) {
  std::string_view v = strx::TrimSpace(role);
  // The role is optional, so a blank value passes.
  if (v.empty()) return Ok();
  if (!ValidIdent(v))
    return Fail(NotValid("Snowflake role is not valid.", "role", v));
  return Ok();
}

Status ValidateWarehouse(std::string_view warehouse) {
  return ValidateIdent(warehouse, "A Snowflake warehouse is required.",
                       "Snowflake warehouse is not valid.", "warehouse");
}
Status ValidateDatabase(std::string_view database) {
  return ValidateIdent(database, "A Snowflake database is required.",
                       "Snowflake database is not valid.", "database");
}
Status ValidateSchema(std::string_view schema) {
  return ValidateIdent(schema, "A Snowflake schema is required.",
                       "Snowflake schema is not valid.", "schema");
}
Status ValidateTable(std::string_view table) {
  return ValidateIdent(table, "A Snowflake table is required.",
                       "Snowflake table is not valid.", "table");
}

// Embedded quotes are doubled after trimming, so a"b becomes "a""b". The name is not validated
// here.
std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : strx::TrimSpace(name)) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Blank parts are skipped, so {"db", "", "t"} gives "db"."t" and all-blank input gives an empty
// string.
std::string Qualify(std::span<const std::string_view> names) {
  std::string out;
  for (std::string_view name : names) {
    if (strx::TrimSpace(name).empty()) continue;
    if (!out.empty()) out.push_back('.');
    out += QuoteIdent(name);
  }
  return out;
}

}  // namespace mirelo::sf
