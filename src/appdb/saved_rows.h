// What the stores of records with credentials sealed by the server key
// (saved sources and destinations, notification webhooks) share: the
// owner-scoped reads and writes of their rows, the sealing and opening of
// a row's credentials, and the start-up check that the key still opens
// every stored secret. Their ids are codec::RandomHex(16), checked with
// codec::IsHexID.
//
// Every table has the columns id, owner_user_id, name, configuration_json,
// secrets_ciphertext, created_at and updated_at (stored stamps, compared as
// times through stamp_key). The functions hold no state; database errors
// come back as encerr::WrapInternal of the cause, coded errors are the
// store's own texts.
#ifndef MIRELO_APPDB_SAVED_ROWS_H_
#define MIRELO_APPDB_SAVED_ROWS_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "appdb/sqlite.h"
#include "encerr/result.h"
#include "timex/timex.h"

namespace mirelo::appsecret {
class Key;
}

namespace mirelo::appdb {

// One store's table and texts: constants of the calling store, never
// outside input (names are placed in the statements).
struct SealedTable {
  std::string_view table;
  // The columns a row is read and inserted in, id first.
  std::string_view columns;
  // What orders the rows of one update stamp in a listing ("id").
  std::string_view tie_break;
  // The message of "secret_key_required" when the store has no key.
  std::string_view key_required;
  // The message of "secret_key_required" when the key does not open a
  // row's credentials.
  std::string_view undecryptable;
  // The start-up check's plain errors: rows exist but there is no key; the
  // first ciphertext the key does not open.
  std::string_view no_key;
  std::string_view wrong_key;
};

// Passes when the table is empty, else when the key opens every row's
// secrets_ciphertext. The failures are plain errors (never coded) with the
// texts of t, or a database error wrapped as "<table>: <error>", meant to
// stop the server start.
Status CheckSealedRows(Conn& db, const appsecret::Key& key, const SealedTable& t);

// The owner's rows, most recently updated first; a blank owner has none.
Result<Rows> ListOwnedRows(Conn& db, const SealedTable& t, std::string_view owner);
// The owner's row of that id; nullopt for an id that is not a saved id, a
// blank owner, a missing row or another owner's row.
Result<std::optional<Row>> FindOwnedRow(Conn& db, const SealedTable& t, std::string_view id,
                                        std::string_view owner);
// Inserts one row, the values in the order of t.columns.
Status InsertRowArgs(Conn& db, const SealedTable& t, std::span<const Arg> values);
template <class... A>
Status InsertRow(Conn& db, const SealedTable& t, A&&... values) {
  const Arg a[] = {Arg(std::forward<A>(values))...};
  return InsertRowArgs(db, t, a);
}
// Replaces the name, configuration and sealed credentials of the owner's
// row; false when the owner has no row of that id.
Result<bool> UpdateOwnedRow(Conn& db, const SealedTable& t, std::string_view id,
                            std::string_view owner, std::string_view name,
                            std::string_view configuration, std::string_view ciphertext,
                            timex::TimePoint updated_at);
Status DeleteOwnedRow(Conn& db, const SealedTable& t, std::string_view id, std::string_view owner);

// The sealed form of a credentials document; plain is wiped whatever the
// outcome. Without a key, or when sealing fails: "secret_key_required"
// with t.key_required.
Result<std::string> SealSecrets(const appsecret::Key& key, const SealedTable& t,
                                std::string& plain);
// The credentials document of a row (the caller wipes it). Without a key
// "secret_key_required" with t.key_required; a text the key does not open,
// the same code with t.undecryptable.
Result<std::string> OpenSecrets(const appsecret::Key& key, const SealedTable& t,
                                std::string_view ciphertext);

}  // namespace mirelo::appdb

#endif  // MIRELO_APPDB_SAVED_ROWS_H_
