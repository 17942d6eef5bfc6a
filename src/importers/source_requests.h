// The request records of the database and warehouse importers, as the
// source definitions fill them. The same records serve as the connection
// records of table listings and connection tests, with the object empty.
// They carry the password; holders clear it when the call ends.
#ifndef MIRELO_IMPORTERS_SOURCE_REQUESTS_H_
#define MIRELO_IMPORTERS_SOURCE_REQUESTS_H_

#include <string>

namespace mirelo::importers {

struct PostGISRequest {
  std::string host;
  int port = 0;  // 0: 5432
  std::string database;
  std::string username;
  std::string password;
  std::string ssl_mode;  // empty: "prefer"
  std::string schema;
  std::string table;
  bool operator==(const PostGISRequest&) const = default;
};

struct SQLServerRequest {
  std::string host;
  int port = 0;  // 0: 1433
  std::string database;
  std::string username;
  std::string password;
  std::string encrypt_mode;
  bool trust_server_certificate = false;
  std::string schema;
  std::string table;
  bool operator==(const SQLServerRequest&) const = default;
};

struct MySQLRequest {
  std::string host;
  int port = 0;  // 0: 3306
  std::string database;
  std::string username;
  std::string password;
  std::string table;
  bool operator==(const MySQLRequest&) const = default;
};

struct OracleRequest {
  std::string host;
  int port = 0;  // 0: 1521
  std::string service_name;
  std::string username;
  std::string password;
  std::string schema;
  std::string table;
  bool operator==(const OracleRequest&) const = default;
};

struct SnowflakeRequest {
  std::string account;
  std::string username;
  std::string warehouse;
  std::string database;
  std::string schema;
  std::string role;
  std::string auth_method;  // "password" or "private_key"
  std::string table;
  std::string password;
  std::string private_key;
  std::string passphrase;
  bool operator==(const SnowflakeRequest&) const = default;
};

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_SOURCE_REQUESTS_H_
