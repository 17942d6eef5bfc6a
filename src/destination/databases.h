// The configuration of the "sqlserver", "mysql" and "oracle" destinations:
// parsing a caller's configuration and decoding a stored one, the same
// steps as PostGIS (postgis.h) with each connector's rules and texts.
//
// Stateless; safe from any thread.
#ifndef MIRELO_DESTINATION_DATABASES_H_
#define MIRELO_DESTINATION_DATABASES_H_

#include <string>
#include <string_view>

#include "destination/spec.h"
#include "encerr/result.h"

namespace mirelo::destination {

// Key order: host, port (left out when 0), database, username,
// encrypt_mode, trust_server_certificate (left out when false), schema,
// table, write_mode (left out when empty).
struct SQLServerConfig {
  std::string host;
  int port = 0;
  std::string database;
  std::string username;
  std::string encrypt_mode;
  bool trust_server_certificate = false;
  std::string schema;
  std::string table;
  std::string write_mode;
  bool operator==(const SQLServerConfig&) const = default;
};

// Key order: host, port, database, username, table, write_mode.
struct MySQLConfig {
  std::string host;
  int port = 0;
  std::string database;
  std::string username;
  std::string table;
  std::string write_mode;
  bool operator==(const MySQLConfig&) const = default;
};

// Key order: host, port, service_name, username, schema, table,
// write_mode.
struct OracleConfig {
  std::string host;
  int port = 0;
  std::string service_name;
  std::string username;
  std::string schema;
  std::string table;
  std::string write_mode;
  bool operator==(const OracleConfig&) const = default;
};

std::string SQLServerConfigJSON(const SQLServerConfig& config);
std::string MySQLConfigJSON(const MySQLConfig& config);
std::string OracleConfigJSON(const OracleConfig& config);

// As ParsePostGIS. With a target the SQL Server schema defaults to "dbo"
// and the Oracle schema to the username (letter case kept, so a system
// owner's name then fails the schema rule). An Oracle password may hold
// neither "/" nor "@": it travels inside the driver's datasource text,
// where they would re-point the connection (the MySQL password travels in
// the environment and is not checked).
mirelo::Result<Parsed> ParseSQLServer(std::string_view configuration, bool require_target);
mirelo::Result<Parsed> ParseMySQL(std::string_view configuration, bool require_target);
mirelo::Result<Parsed> ParseOracle(std::string_view configuration, bool require_target);

// As DecodePostGIS, with "SQL Server destination is required.", "MySQL
// destination is required." and "Oracle Spatial destination is required."
// without a spec.
mirelo::Result<SQLServerConfig> DecodeSQLServer(const Spec* spec, bool require_target);
mirelo::Result<MySQLConfig> DecodeMySQL(const Spec* spec, bool require_target);
mirelo::Result<OracleConfig> DecodeOracle(const Spec* spec, bool require_target);

}  // namespace mirelo::destination

#endif  // MIRELO_DESTINATION_DATABASES_H_
