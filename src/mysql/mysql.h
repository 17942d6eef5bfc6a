// MySQL and MariaDB through GDAL's MySQL driver: settings, the "MYSQL:"
// datasource (which carries the password), tables and error classification.
#ifndef MIRELO_MYSQL_MYSQL_H_
#define MIRELO_MYSQL_MYSQL_H_

#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"

namespace mirelo::mysql {

struct Conn {
  std::string host;
  int port = 0;
  std::string database;
  std::string username;
};

struct Target {
  Conn conn;
  std::string table;
};

Result<Conn> Normalize(Conn conn);
// "MYSQL:db,host=…,port=…,user=…,password=…" ("***" for an empty password).
std::string Datasource(const Conn& conn, std::string_view password);
// "MYSQL:db,host=…,port=…,user=…": the client library then takes the
// password from PasswordEnv, so it stands in no argument (and may hold any
// character, a comma included).
std::string DatasourceWithoutPassword(const Conn& conn);
// Empty for an empty password, else {"MYSQL_PWD=<password>"}.
std::vector<std::string> PasswordEnv(std::string_view password);
// Source passwords: required, no "," or "=".
Status ValidatePassword(std::string_view password);
Status ValidateTable(std::string_view table);

encerr::Error Unavailable(bool write);
encerr::Error WrapSource(const encerr::Error& err);
encerr::Error WrapDest(const encerr::Error& err);
std::string Redact(std::string_view text, std::string_view password);
encerr::Error MapError(std::string_view out, std::string_view err,
                       const encerr::Error* run_error,
                       std::string_view password, const Target& target);

}  // namespace mirelo::mysql

#endif  // MIRELO_MYSQL_MYSQL_H_
