// What the stores of saved records with sealed credentials share (saved
// sources and destinations, and any table of the same shape): their ids and
// the start-up check that the server key still opens every stored secret.
#ifndef MIRELO_APPDB_SAVED_ROWS_H_
#define MIRELO_APPDB_SAVED_ROWS_H_

#include <string>
#include <string_view>

#include "appdb/sqlite.h"
#include "encerr/result.h"

namespace mirelo::appsecret {
class Key;
}

namespace mirelo::appdb {

// True for an id as the saved stores make them: exactly 32 lower-case
// hexadecimal characters, nothing trimmed. Any other text names no row, so
// stores answer it as not found without a query.
bool ValidSavedID(std::string_view id);

// A new id: 16 bytes of the secure random source as 32 lower-case
// hexadecimal characters; "internal_error" when the source fails.
Result<std::string> NewSavedID();

// The texts of one table's key check.
struct SealedCheck {
  // A table with columns id and secrets_ciphertext; a constant of the
  // calling store, never outside input (it is placed in the statements).
  std::string_view table;
  // Context of database errors: "destinations" gives "destinations: <error>".
  std::string_view context;
  // Rows exist but there is no key.
  std::string_view no_key;
  // The first ciphertext the key does not open.
  std::string_view wrong_key;
};

// Passes when the table is empty, else when the key opens every row's
// secrets_ciphertext. The failures are plain errors (never coded) with the
// texts of check, meant to stop the server start.
Status CheckSealedRows(Conn& db, const appsecret::Key& key, const SealedCheck& check);

}  // namespace mirelo::appdb

#endif  // MIRELO_APPDB_SAVED_ROWS_H_
