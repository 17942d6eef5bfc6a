// The database kinds of a source definition: postgis, sqlserver, mysql and
// oracle (a table on a database server) and duckdb (a table of an uploaded
// DuckDB file).
//
// Each server kind's configuration holds the connection and, when a run
// needs it, the schema and table; the password is split off into
// Secrets.password exactly as sent. The connection rules are the
// connectors' own (pgconn, mssql, mysql, oci, duckdb); their refusals reach
// the caller as "invalid_source" with message and details unchanged.
#ifndef MIRELO_SOURCE_KINDS_DATABASE_H_
#define MIRELO_SOURCE_KINDS_DATABASE_H_

#include <string_view>

#include "encerr/result.h"
#include "importers/source_requests.h"
#include "source/kinds.h"
#include "source/spec.h"

namespace mirelo::source {

// The kinds' parses, as the kind table names them.
Result<Parsed> ParsePostGIS(std::string_view configuration,
                            const KindFlags& flags);
Result<Parsed> ParseSQLServer(std::string_view configuration,
                              const KindFlags& flags);
Result<Parsed> ParseMySQL(std::string_view configuration,
                          const KindFlags& flags);
Result<Parsed> ParseOracle(std::string_view configuration,
                           const KindFlags& flags);
// Honours require_resource only; never yields credentials.
Result<Parsed> ParseDuckDB(std::string_view configuration,
                           const KindFlags& flags);

// The importer request of a resolved definition: the stored configuration
// is checked again and must name a table; the password comes from secrets.
Result<importers::PostGISRequest> ImportPostGIS(const Spec& spec,
                                                const Secrets& secrets);
Result<importers::SQLServerRequest> ImportSQLServer(const Spec& spec,
                                                    const Secrets& secrets);
Result<importers::MySQLRequest> ImportMySQL(const Spec& spec,
                                            const Secrets& secrets);
Result<importers::OracleRequest> ImportOracle(const Spec& spec,
                                              const Secrets& secrets);

// The connection record for table listings and connection tests: schema and
// table always empty.
Result<importers::PostGISRequest> PostGISConnection(const Spec& spec,
                                                    const Secrets& secrets);
Result<importers::SQLServerRequest> SQLServerConnection(const Spec& spec,
                                                        const Secrets& secrets);
Result<importers::MySQLRequest> MySQLConnection(const Spec& spec,
                                                const Secrets& secrets);
Result<importers::OracleRequest> OracleConnection(const Spec& spec,
                                                  const Secrets& secrets);

// Lays a selection ({"schema", "table"}; mysql {"table"}) over a saved
// definition in public form. Both fields replace the saved ones, also when
// blank, and the result is checked as for a run; it keeps the trimmed
// source_id and never carries credentials.
Result<Spec> ApplyPostGISResource(const Spec& saved,
                                  std::string_view selection);
Result<Spec> ApplySQLServerResource(const Spec& saved,
                                    std::string_view selection);
Result<Spec> ApplyMySQLResource(const Spec& saved, std::string_view selection);
Result<Spec> ApplyOracleResource(const Spec& saved, std::string_view selection);

}  // namespace mirelo::source

#endif  // MIRELO_SOURCE_KINDS_DATABASE_H_
