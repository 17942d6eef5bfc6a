// Snowflake connection settings: the connection and credential records,
// the authentication methods, and the rules and quoting of account names,
// user names and SQL identifiers. Pure functions, safe from any thread;
// every refusal is "invalid_parameter" naming the trimmed value.
#ifndef MIRELO_SF_SETTINGS_H_
#define MIRELO_SF_SETTINGS_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"

namespace mirelo::sf {

// One connection, without credentials.
struct Config {
  std::string account;
  std::string username;
  std::string warehouse;
  std::string database;  // may be blank
  std::string schema;    // may be blank
  std::string role;      // blank: the user's default role
  std::string auth_method;
  bool operator==(const Config&) const = default;
};

// The credentials of one connection. The holder clears them when done.
struct Secrets {
  std::string password;
  std::string private_key;  // PEM text as pasted
  std::string passphrase;

  // password, private_key, passphrase, blanks included.
  std::vector<std::string> Values() const {
    return {password, private_key, passphrase};
  }
  // Values, then PrivateKeySecrets of the key and passphrase: the list
  // every Snowflake error is scrubbed of.
  std::vector<std::string> AllSecrets() const;
};

// "password" for blank, password, pwd, userpass, snowflake and
// username_password; "private_key" for private_key, privatekey, keypair,
// key, jwt and snowflake_jwt; otherwise the trimmed, lower-cased method.
std::string NormalizeAuth(std::string_view method);

// One to 255 characters: a letter or underscore, then letters, digits,
// underscores and dollars. Dotted and quoted names are refused.
bool ValidIdent(std::string_view text);

Status ValidateAccount(std::string_view account);
Status ValidateUsername(std::string_view username);
// A blank role passes.
Status ValidateRole(std::string_view role);
Status ValidateWarehouse(std::string_view warehouse);
Status ValidateDatabase(std::string_view database);
Status ValidateSchema(std::string_view schema);
Status ValidateTable(std::string_view table);

// The trimmed name in double quotes, inner quotes doubled.
std::string QuoteIdent(std::string_view name);
// The non-blank names quoted and joined with ".".
std::string Qualify(std::span<const std::string_view> names);

}  // namespace mirelo::sf

#endif  // MIRELO_SF_SETTINGS_H_
