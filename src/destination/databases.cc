/*
 * Turns a caller's JSON configuration for the SQL Server, MySQL and Oracle destinations into a
 * stored spec plus a password kept apart from it, and turns a stored spec back into a typed
 * config. Both paths read keys through ReadDatabaseConfig with the kind's ReadFields overload.
 * They then run the kind's Normalize, which first normalises the connection through the connector
 * library and then the target (schema, table, write mode) through NormalizeTarget. Parsing writes
 * the normalised config back as JSON without the password; decoding reads no password and
 * normalises with an empty one.
 */
#include "destination/databases.h"

#include "destination/database_config.h"
#include "encerr/error.h"
#include "mssql/mssql.h"
#include "mysql/mysql.h"
#include "oci/oci.h"
#include "source/config.h"

namespace mirelo::destination {
namespace {

constexpr char kSQLServerBadJSON[] = "SQL Server destination configuration is not valid JSON.";
constexpr char kMySQLBadJSON[] = "MySQL destination configuration is not valid JSON.";
constexpr char kOracleBadJSON[] =
    "Oracle Spatial destination configuration is not valid JSON.";

// Error used when a Decode function receives a null spec; its code is "invalid_destination" with
// the kind's own sentence.
encerr::Error Required(const char* message) {
  return encerr::Error::New("invalid_destination", message);
}

// Each Get that fails returns at once, so later keys stay unread. The port is read as int64 into a
// local and narrowed through PortFromJSON only after every key has been read.
Status ReadFields(const source::ConfigReader& r, SQLServerConfig* c) {
  int64_t port = 0;
  MIRELO_RETURN_IF_ERROR(r.Get("host", &c->host));
  MIRELO_RETURN_IF_ERROR(r.Get("port", &port));
  MIRELO_RETURN_IF_ERROR(r.Get("database", &c->database));
  MIRELO_RETURN_IF_ERROR(r.Get("username", &c->username));
  MIRELO_RETURN_IF_ERROR(r.Get("encrypt_mode", &c->encrypt_mode));
  MIRELO_RETURN_IF_ERROR(r.Get("trust_server_certificate", &c->trust_server_certificate));
  MIRELO_RETURN_IF_ERROR(r.Get("schema", &c->schema));
  MIRELO_RETURN_IF_ERROR(r.Get("table", &c->table));
  MIRELO_RETURN_IF_ERROR(r.Get("write_mode", &c->write_mode));
  c->port = PortFromJSON(port);
  return Ok();
}

Status ReadFields(const source::ConfigReader& r, MySQLConfig* c) {
  int64_t port = 0;
  MIRELO_RETURN_IF_ERROR(r.Get("host", &c->host));
  MIRELO_RETURN_IF_ERROR(r.Get("port", &port));
  MIRELO_RETURN_IF_ERROR(r.Get("database", &c->database));
  MIRELO_RETURN_IF_ERROR(r.Get("username", &c->username));
  MIRELO_RETURN_IF_ERROR(r.Get("table", &c->table));
  MIRELO_RETURN_IF_ERROR(r.Get("write_mode", &c->write_mode));
  c->port = PortFromJSON(port);
  return Ok();
}

Status ReadFields(const source::ConfigReader& r, OracleConfig* c) {
  int64_t port = 0;
  MIRELO_RETURN_IF_ERROR(r.Get("host", &c->host));
  MIRELO_RETURN_IF_ERROR(r.Get("port", &port));
  MIRELO_RETURN_IF_ERROR(r.Get("service_name", &c->service_name));
  MIRELO_RETURN_IF_ERROR(r.Get("username", &c->username));
  MIRELO_RETURN_IF_ERROR(r.Get("schema", &c->schema));
  MIRELO_RETURN_IF_ERROR(r.Get("table", &c->table));
  MIRELO_RETURN_IF_ERROR(r.Get("write_mode", &c->write_mode));
  c->port = PortFromJSON(port);
  return Ok();
}

// The connection fields are normalised by mssql::Normalize and copied back.
// trust_server_certificate is passed in but not copied back, so c keeps the value it was read
// with. Both connection and target errors go through WrapDest.
mirelo::Result<SQLServerConfig> Normalize(bool require_target, SQLServerConfig c) {
  // Rules handed to NormalizeTarget: the connector's schema and table checks, plus the texts for a
  // missing table and a bad write mode.
  static constexpr TargetRules kRules{
      mssql::ValidateSchema, mssql::ValidateTable, "SQL Server table is required.",
      "SQL Server write mode must be create, replace, or append."};
  auto conn = mssql::Normalize(mssql::Conn{c.host, c.port, c.database, c.username,
                                           c.encrypt_mode, c.trust_server_certificate});
  if (!conn) return Fail(mssql::WrapDest(conn.error()));
  c.host = conn->host;
  c.port = conn->port;
  c.database = conn->database;
  c.username = conn->username;
  c.encrypt_mode = conn->encrypt_mode;
  // "dbo" is the schema NormalizeTarget may fall back to when the caller leaves the schema empty.
  if (auto st = NormalizeTarget(require_target, kRules, "dbo", &c.schema, &c.table,
                                &c.write_mode);
      !st) {
    return Fail(mssql::WrapDest(st.error()));
  }
  return c;
}

mirelo::Result<MySQLConfig> Normalize(bool require_target, MySQLConfig c) {
  // MySQL has no schema, so the schema check is null, and NormalizeTarget gets an empty default
  // and a null schema pointer.
  static constexpr TargetRules kRules{nullptr, mysql::ValidateTable,
                                      "MySQL table is required.",
                                      "MySQL write mode must be create, replace, or append."};
  auto conn = mysql::Normalize(mysql::Conn{c.host, c.port, c.database, c.username});
  if (!conn) return Fail(mysql::WrapDest(conn.error()));
  c.host = conn->host;
  c.port = conn->port;
  c.database = conn->database;
  c.username = conn->username;
  if (auto st = NormalizeTarget(require_target, kRules, "", nullptr, &c.table, &c.write_mode);
      !st) {
    return Fail(mysql::WrapDest(st.error()));
  }
  return c;
}

// Only this overload takes the password; the SQL Server and MySQL lambdas discard the one they are
// given.
mirelo::Result<OracleConfig> Normalize(bool require_target, OracleConfig c, std::string_view password) {
  static constexpr TargetRules kRules{oci::ValidateSchema, oci::ValidateTable,
                                      "Oracle table is required.",
                                      "Oracle write mode must be create, replace, or append."};
  auto conn = oci::Normalize(oci::Conn{c.host, c.port, c.service_name, c.username});
  if (!conn) return Fail(oci::WrapDest(conn.error()));
  c.host = conn->host;
  c.port = conn->port;
  c.service_name = conn->service_name;
  c.username = conn->username;
  // The password is checked after the connection and before the target, so a bad password is
  // reported even when the table is also missing.
  if (auto st = oci::ValidateDestinationPassword(password); !st) {
    return Fail(oci::WrapDest(st.error()));
  }
  // c.username was already replaced by the normalised username above, so the default schema is the
  // normalised name, not the raw input.
  if (auto st = NormalizeTarget(require_target, kRules, c.username, &c.schema, &c.table,
                                &c.write_mode);
      !st) {
    return Fail(oci::WrapDest(st.error()));
  }
  return c;
}

// The parse of one kind: the configuration and its password read, the
// configuration normalised (norm), written back without the password.
template <class Config, class Norm, class Write>
mirelo::Result<Parsed> ParseKind(std::string_view kind, std::string_view configuration,
                         const char* bad_json, Norm norm, Write write) {
  // The password is read in the same reader callback, after ReadFields, so a bad field stops the
  // read before the password key is touched.
  Config in;
  std::string password;
  MIRELO_RETURN_IF_ERROR(ReadDatabaseConfig(
      configuration, bad_json, [&](const source::ConfigReader& r) -> Status {
        MIRELO_RETURN_IF_ERROR(ReadFields(r, &in));
        return r.Get("password", &password);
      }));
  // norm receives the password so Oracle can check it. The JSON written below comes from the
  // normalised config and never contains the password; the password travels beside it in the
  // Parsed result.
  MIRELO_ASSIGN_OR_RETURN(Config c, norm(std::move(in), password));
  return ParsedSpec(kind, write(c), std::move(password));
}

// Counterpart of ParseKind for a stored spec. No password key is read here, so norm is always
// given an empty password.
template <class Config, class Norm>
mirelo::Result<Config> DecodeKind(const Spec* spec, const char* required, const char* bad_json,
                          Norm norm) {
  if (spec == nullptr) return Fail(Required(required));
  Config in;
  MIRELO_RETURN_IF_ERROR(ReadDatabaseConfig(
      spec->configuration, bad_json,
      [&](const source::ConfigReader& r) { return ReadFields(r, &in); }));
  // For Oracle this empty password goes through oci::ValidateDestinationPassword like any other.
  return norm(std::move(in), "");
}

}  // namespace

// Keys are written in Add order; that order and which keys are left out are the ones documented on
// SQLServerConfig in the header.
std::string SQLServerConfigJSON(const SQLServerConfig& c) {
  return source::ConfigWriter()
      .Add("host", c.host, false)
      .Add("port", c.port)
      .Add("database", c.database, false)
      .Add("username", c.username, false)
      .Add("encrypt_mode", c.encrypt_mode)
      .Add("trust_server_certificate", c.trust_server_certificate)
      .Add("schema", c.schema)
      .Add("table", c.table)
      .Add("write_mode", c.write_mode)
      .Build();
}

std::string MySQLConfigJSON(const MySQLConfig& c) {
  return source::ConfigWriter()
      .Add("host", c.host, false)
      .Add("port", c.port)
      .Add("database", c.database, false)
      .Add("username", c.username, false)
      .Add("table", c.table)
      .Add("write_mode", c.write_mode)
      .Build();
}

std::string OracleConfigJSON(const OracleConfig& c) {
  return source::ConfigWriter()
      .Add("host", c.host, false)
      .Add("port", c.port)
      .Add("service_name", c.service_name, false)
      .Add("username", c.username, false)
      .Add("schema", c.schema)
      .Add("table", c.table)
      .Add("write_mode", c.write_mode)
      .Build();
}

// require_target is captured by reference; that is sound because ParseKind calls the lambda before
// this function returns. Config is named explicitly, while Norm and Write are deduced.
mirelo::Result<Parsed> ParseSQLServer(std::string_view configuration, bool require_target) {
  return ParseKind<SQLServerConfig>(
      "sqlserver", configuration, kSQLServerBadJSON,
      [&](SQLServerConfig c, std::string_view) { return Normalize(require_target, c); },
      SQLServerConfigJSON);
}

mirelo::Result<Parsed> ParseMySQL(std::string_view configuration, bool require_target) {
  return ParseKind<MySQLConfig>(
      "mysql", configuration, kMySQLBadJSON,
      [&](MySQLConfig c, std::string_view) { return Normalize(require_target, c); },
      MySQLConfigJSON);
}

mirelo::Result<Parsed> ParseOracle(std::string_view configuration, bool require_target) {
  return ParseKind<OracleConfig>(
      "oracle", configuration, kOracleBadJSON,
      [&](OracleConfig c, std::string_view pw) { return Normalize(require_target, c, pw); },
      OracleConfigJSON);
}

// A null spec fails with the sentence passed here; otherwise the stored configuration is read and
// normalised like a parsed one.
mirelo::Result<SQLServerConfig> DecodeSQLServer(const Spec* spec, bool require_target) {
  return DecodeKind<SQLServerConfig>(
      spec, "SQL Server destination is required.", kSQLServerBadJSON,
      [&](SQLServerConfig c, std::string_view) { return Normalize(require_target, c); });
}

mirelo::Result<MySQLConfig> DecodeMySQL(const Spec* spec, bool require_target) {
  return DecodeKind<MySQLConfig>(
      spec, "MySQL destination is required.", kMySQLBadJSON,
      [&](MySQLConfig c, std::string_view) { return Normalize(require_target, c); });
}

mirelo::Result<OracleConfig> DecodeOracle(const Spec* spec, bool require_target) {
  return DecodeKind<OracleConfig>(
      spec, "Oracle Spatial destination is required.", kOracleBadJSON,
      [&](OracleConfig c, std::string_view pw) { return Normalize(require_target, c, pw); });
}

}  // namespace mirelo::destination
