// Oracle Spatial through GDAL's OCI driver: settings, the "OCI:" identity
// (which carries the password), owner rules and error classification.
#ifndef MIRELO_OCI_OCI_H_
#define MIRELO_OCI_OCI_H_

#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::oci {

struct Conn {
  std::string host;
  int port = 0;
  std::string service_name;
  std::string username;
};

struct Target {
  Conn conn;
  std::string schema;
  std::string table;
};

Result<Conn> Normalize(Conn conn);
std::string Datasource(const Conn& conn, std::string_view password);
std::string DatasourceWithLayer(const Conn& conn, std::string_view password,
                                std::string_view schema, std::string_view table);
std::string DatasourceSQL(const Conn& conn, std::string_view password);
// Source passwords: required, no "/" or "@".
Status ValidatePassword(std::string_view password);
// Destination passwords: no "/" or "@" (they would re-point the identity).
Status ValidateDestinationPassword(std::string_view password);
Status ValidateSchema(std::string_view schema);
Status ValidateTable(std::string_view table);
std::string QualifiedLayer(std::string_view schema, std::string_view table);
std::string QuoteLiteral(std::string_view text);
std::string BlockedOwnerLiterals();
bool IsDiscoverableOwner(std::string_view owner);

encerr::Error Unavailable(bool write);
encerr::Error WrapSource(const encerr::Error& err);
encerr::Error WrapDest(const encerr::Error& err);
std::string Redact(std::string_view text, std::string_view password);
encerr::Error MapError(std::string_view out, std::string_view err,
                       const encerr::Error* run_error,
                       std::string_view password, const Target& target);

}  // namespace mirelo::oci

#endif  // MIRELO_OCI_OCI_H_
