/*
 * Shared SQL and secret handling for tables of per-owner saved rows whose secrets are stored
 * encrypted. A SealedTable supplies the table name, column list, tie-break order and error texts,
 * and each helper builds its statement from those. Reads, updates and deletes match both id and
 * owner_user_id, so a row is seen or changed only by its owner. CheckSealedRows proves the key can
 * decrypt every stored row, while SealSecrets and OpenSecrets encrypt and decrypt the secrets of
 * one row.
 */
#include "appdb/saved_rows.h"

#include <initializer_list>

#include "appsecret/key.h"
#include "appsecret/wipe.h"
#include "codec/codec.h"
#include "encerr/error.h"
#include "strx/ascii.h"

namespace mirelo::appdb {
namespace {

// The table and column names are the store's constants, never input.
std::string SavedRowsSQL(std::initializer_list<std::string_view> parts) {
  std::string sql;
  for (std::string_view part : parts) sql.append(part);
  return sql;
}

}  // namespace

Status CheckSealedRows(Conn& db, const appsecret::Key& key, const SealedTable& t) {
  auto with_context = [&](const encerr::Error& err) { return encerr::Error::Wrap(t.table, err); };
  auto count = db.QueryRow(SavedRowsSQL({"SELECT COUNT(1) FROM ", t.table}));
  if (!count) return Fail(with_context(count.error()));
  // A table with no rows passes even without a key, since there is nothing to decrypt.
  if (!*count || (*count)->Int(0) == 0) return Ok();
  if (!key.present()) return Fail(encerr::Error(std::string(t.no_key)));
  // Separates a decryption failure, returned as it is with the table's wrong_key text, from a
  // query failure, which is wrapped with the table name.
  bool opened_all = true;
  Status read = db.WithConnection([&](Session& s) -> Status {
    return s.QueryEach(SavedRowsSQL({"SELECT id, secrets_ciphertext FROM ", t.table}), {},
                       [&](const Row& row) -> Status {
                         Result<std::string> plain = key.Decrypt(row.Text(1));
                         if (!plain) {
                           opened_all = false;
                           return Fail(encerr::Error(std::string(t.wrong_key)));
                         }
                         // The decrypted text only proves that the key fits, so it is wiped at
                         // once.
                         appsecret::Wipe(*plain);
                         return Ok();
                       });
  });
  if (!read) {
    if (!opened_all) return read;
    return Fail(with_context(read.error()));
  }
  return Ok();
}

Result<Rows> ListOwnedRows(Conn& db, const SealedTable& t, std::string_view owner) {
  // A blank owner gets an empty list without a query.
  if (strx::IsBlank(owner)) return Rows{};
  // Stored stamps drop trailing fraction zeros, so they are ordered as
  // times, not as text.
  Result<Rows> rows = db.Query(SavedRowsSQL({"SELECT ", t.columns, " FROM ", t.table,
                                             " WHERE owner_user_id = ?"
                                             " ORDER BY stamp_key(updated_at) DESC, ",
                                             t.tie_break}),
                               owner);
  if (!rows) return Fail(encerr::WrapInternal(rows.error()));
  return rows;
}

Result<std::optional<Row>> FindOwnedRow(Conn& db, const SealedTable& t, std::string_view id,
                                        std::string_view owner) {
  // An id that is not hex, or a blank owner, finds nothing without touching the database.
  if (!codec::IsHexID(id) || strx::IsBlank(owner)) return std::optional<Row>();
  Result<std::optional<Row>> row =
      db.QueryRow(SavedRowsSQL({"SELECT ", t.columns, " FROM ", t.table,
                                " WHERE id = ? AND owner_user_id = ?"}),
                  id, owner);
  if (!row) return Fail(encerr::WrapInternal(row.error()));
  return row;
}

Status InsertRowArgs(Conn& db, const SealedTable& t, std::span<const Arg> values) {
  std::string sql = SavedRowsSQL({"INSERT INTO ", t.table, " (", t.columns, ") VALUES ("});
  // One placeholder per value, so three values give VALUES (?, ?, ?); the count must match
  // t.columns.
  for (size_t i = 0; i < values.size(); ++i) sql += i == 0 ? "?" : ", ?";
  sql += ")";
  Result<int64_t> inserted = db.ExecArgs(sql, values);
  if (!inserted) return Fail(encerr::WrapInternal(inserted.error()));
  return Ok();
}

Result<bool> UpdateOwnedRow(Conn& db, const SealedTable& t, std::string_view id,
                            std::string_view owner, std::string_view name,
                            std::string_view configuration, std::string_view ciphertext,
                            timex::TimePoint updated_at) {
  Result<int64_t> changed =
      db.Exec(SavedRowsSQL({"UPDATE ", t.table,
                            " SET name = ?, configuration_json = ?, secrets_ciphertext = ?, "
                            "updated_at = ? WHERE id = ? AND owner_user_id = ?"}),
              name, configuration, ciphertext, updated_at, id, owner);
  if (!changed) return Fail(encerr::WrapInternal(changed.error()));
  // false when no row has this id and owner, so callers can tell not found from an error.
  return *changed != 0;
}

Status DeleteOwnedRow(Conn& db, const SealedTable& t, std::string_view id, std::string_view owner) {
  Result<int64_t> deleted = db.Exec(
      SavedRowsSQL({"DELETE FROM ", t.table, " WHERE id = ? AND owner_user_id = ?"}), id, owner);
  // Deleting nothing, such as another owner's id, is still success.
  if (!deleted) return Fail(encerr::WrapInternal(deleted.error()));
  return Ok();
}

Result<std::string> SealSecrets(const appsecret::Key& key, const SealedTable& t,
                                std::string& plain) {
  // plain is handed to ClearOnExit before any return, including the failure paths.
  appsecret::ClearOnExit<std::string> wipe(plain);
  auto key_required = [&] {
    return encerr::Error::New("secret_key_required", std::string(t.key_required));
  };
  if (!key.present()) return Fail(key_required());
  Result<std::string> sealed = key.Encrypt(plain);
  // An encryption failure reports the same code and text as a missing key.
  if (!sealed) return Fail(key_required());
  return sealed;
}

Result<std::string> OpenSecrets(const appsecret::Key& key, const SealedTable& t,
                                std::string_view ciphertext) {
  if (!key.present()) {
    return Fail(encerr::Error::New("secret_key_required", std::string(t.key_required)));
  }
  Result<std::string> plain = key.Decrypt(ciphertext);
  // A ciphertext the key cannot open keeps the secret_key_required code but uses the undecryptable
  // text.
  if (!plain) {
    return Fail(encerr::Error::New("secret_key_required", std::string(t.undecryptable)));
  }
  return plain;
}

}  // namespace mirelo::appdb
