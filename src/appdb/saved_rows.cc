#include "appdb/saved_rows.h"

#include "appsecret/key.h"
#include "encerr/error.h"

namespace mirelo::appdb {

Status CheckSealedRows(Conn& db, const appsecret::Key& key, const SealedCheck& check) {
  const std::string table(check.table);
  auto with_context = [&](const encerr::Error& err) {
    return encerr::Error::Wrap(check.context, err);
  };
  auto count = db.QueryRow("SELECT COUNT(1) FROM " + table);
  if (!count) return Fail(with_context(count.error()));
  if (!*count || (*count)->Int(0) == 0) return Ok();
  if (!key.present()) return Fail(encerr::Error(std::string(check.no_key)));
  bool opened_all = true;
  Status read = db.WithConnection([&](Session& s) -> Status {
    return s.QueryEach("SELECT id, secrets_ciphertext FROM " + table, {},
                       [&](const Row& row) -> Status {
                         if (!key.Decrypt(row.Text(1))) {
                           opened_all = false;
                           return Fail(encerr::Error(std::string(check.wrong_key)));
                         }
                         return Ok();
                       });
  });
  if (!read) {
    if (!opened_all) return read;
    return Fail(with_context(read.error()));
  }
  return Ok();
}

}  // namespace mirelo::appdb
