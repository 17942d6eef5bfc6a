// SQL Server through the ODBC Driver 18: settings, the ODBC string and
// "MSSQL:" datasource (which carry the password, so every text that may show
// one goes through Redact), identifiers and tool error classification.
#ifndef MIRELO_MSSQL_MSSQL_H_
#define MIRELO_MSSQL_MSSQL_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::mssql {

struct Conn {
  std::string host;
  int port = 0;
  std::string database;
  std::string username;
  std::string encrypt_mode;
  bool trust_server_certificate = false;
};

struct Target {
  Conn conn;
  std::string schema;
  std::string table;
};

Result<Conn> Normalize(Conn conn);
std::string ODBCDatasource(std::string_view password, const Conn& conn);
std::string Datasource(const Conn& conn, std::string_view password);
// The datasource with pwd=***.
std::string RedactedDatasource(const Conn& conn);

Status ValidateSchema(std::string_view schema);
Status ValidateTable(std::string_view table);
std::string QualifiedLayer(std::string_view schema, std::string_view table);

encerr::Error Unavailable(bool write);
encerr::Error WrapSource(const encerr::Error& err);
encerr::Error WrapDest(const encerr::Error& err);

// Masks the password (4 bytes or more) and every pwd= value of ODBC strings.
std::string Redact(std::string_view text, std::string_view password);

encerr::Error MapError(std::string_view out, std::string_view err,
                       const encerr::Error* run_error,
                       std::string_view password, const Target& target);

// Output of the isql connection probe.
struct ProbeOutput {
  std::string out;
  std::string err;
  std::optional<encerr::Error> error;
};
using Probe = std::function<ProbeOutput()>;

// Like MapError, but when the driver only reports that it could not open
// the connection, runs the probe (at most once) to find out why.
encerr::Error MapErrorProbing(std::string_view out, std::string_view err,
                              const encerr::Error* run_error,
                              std::string_view password, const Target& target,
                              const Probe& probe);
bool SwallowedConnect(std::string_view out, std::string_view err);

// Exposed for tests.
std::string StripLocator(std::string_view text);

}  // namespace mirelo::mssql

#endif  // MIRELO_MSSQL_MSSQL_H_
