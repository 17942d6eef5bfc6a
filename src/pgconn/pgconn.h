// PostGIS connection settings: checks, the libpq string and "PG:"
// datasource (never holding the password), identifiers, the schema SQL
// destinations run, and the classification of failed tool runs.
#ifndef MIRELO_PGCONN_PGCONN_H_
#define MIRELO_PGCONN_PGCONN_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "encerr/result.h"

namespace mirelo::pgconn {

struct Conn {
  std::string host;
  int port = 0;  // 0: not given
  std::string database;
  std::string username;
  std::string ssl_mode;
};

// What a failed tool run addressed.
struct Target {
  std::string host;
  int port = 0;
  std::string database;
  std::string username;
  std::string ssl_mode;
  std::string schema;
  std::string table;
};

Result<Conn> Normalize(Conn conn);
// host='…' port='…' dbname='…' user='…' sslmode='…' client_encoding='UTF8'
std::string Libpq(const Conn& conn);
std::string Datasource(const Conn& conn);
// Empty for an empty password, else {"PGPASSWORD=<password>"}.
std::vector<std::string> PasswordEnv(std::string_view password);

Status ValidateSchema(std::string_view schema);
Status ValidateTable(std::string_view table);
Result<std::string> QuoteIdent(std::string_view name);
std::string QuoteLiteral(std::string_view text);
Result<std::string> CreateSchemaSQL(std::string_view schema);
Result<std::string> SchemaExistsSQL(std::string_view schema);
bool SchemaExistsFromOgr(std::string_view stdout_text);
std::string QualifiedLayer(std::string_view schema, std::string_view table);

encerr::Error WrapSource(const encerr::Error& err);
encerr::Error WrapDest(const encerr::Error& err);

// Classifies a failed tool run against PostGIS ("postgis_failed"), passing
// "timeout" and "runtime_unavailable" through unchanged.
encerr::Error MapError(std::string_view out, std::string_view err,
                       const encerr::Error* run_error,
                       std::string_view password, const Target& target);
encerr::Error CreateSchemaDenied(std::string_view schema,
                                 const nlohmann::json& details);
encerr::Error SchemaMissingForWrite(std::string_view schema);

}  // namespace mirelo::pgconn

#endif  // MIRELO_PGCONN_PGCONN_H_
