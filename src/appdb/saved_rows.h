// The start-up check shared by the stores of records with credentials
// sealed by the server key (saved sources and destinations, Drive
// connections, notification webhooks): the key must still open every
// stored secret. Their ids are codec::RandomHex(16), checked with
// codec::IsHexID.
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
