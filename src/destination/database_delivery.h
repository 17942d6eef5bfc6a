// Delivery into the four database kinds (postgis, sqlserver, mysql,
// oracle) and their connection tests: one ogr2ogr or ogrinfo run in a
// networked one-shot container of the GDAL runtime, with each kind's error
// rewrites on top of its connector's table. Internal to the destination
// package; reached through Deliver and Probe (deliver.h), which also pass
// every error through SanitizeError.
//
// Stateless; safe from any thread. Each call blocks while its runs last.
#ifndef MIRELO_DESTINATION_DATABASE_DELIVERY_H_
#define MIRELO_DESTINATION_DATABASE_DELIVERY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.h"
#include "destination/databases.h"
#include "destination/postgis.h"
#include "destination/spec.h"
#include "encerr/error.h"
#include "encerr/result.h"
#include "mssql/mssql.h"

namespace mirelo::gdal {
struct ToolRun;
}

namespace mirelo::destination {

// Deliveries read input.job_dir, output_path, dataset_kind and runtime, and
// of the secrets only the password. A create run refuses an existing table
// and an append run a missing one before anything is written (PostGIS and
// MySQL: ogr2ogr itself would append to an existing table without
// "-append" and create a missing one with it). PostGIS creates a missing
// schema for create and refuses it for replace and append.
mirelo::Result<Result> DeliverPostGIS(const ctx::Context& ctx, const Spec& spec,
                                      const Secrets& secrets,
                                      const Input& input);
mirelo::Result<Result> DeliverSQLServer(const ctx::Context& ctx,
                                        const Spec& spec,
                                        const Secrets& secrets,
                                        const Input& input);
mirelo::Result<Result> DeliverMySQL(const ctx::Context& ctx, const Spec& spec,
                                    const Secrets& secrets, const Input& input);
mirelo::Result<Result> DeliverOracle(const ctx::Context& ctx, const Spec& spec,
                                     const Secrets& secrets,
                                     const Input& input);

// Connection tests: one read-only ogrinfo of the connection settings.
mirelo::Result<ProbeResult> ProbePostGIS(const ctx::Context& ctx,
                                         const Spec& spec,
                                         const Secrets& secrets,
                                         const Input& input);
mirelo::Result<ProbeResult> ProbeSQLServer(const ctx::Context& ctx,
                                           const Spec& spec,
                                           const Secrets& secrets,
                                           const Input& input);
mirelo::Result<ProbeResult> ProbeMySQL(const ctx::Context& ctx,
                                       const Spec& spec, const Secrets& secrets,
                                       const Input& input);
mirelo::Result<ProbeResult> ProbeOracle(const ctx::Context& ctx,
                                        const Spec& spec,
                                        const Secrets& secrets,
                                        const Input& input);

// The rewrites of a failed run (standard error first, as the tools report
// it). The connector classifies; then, first match wins: an append whose
// table is missing, the connector's generic failure worded for writing,
// the connection container worded as the delivery container, a denied
// table worded for writing; anything else is the connector's error.
encerr::Error MapPostGISError(std::string_view stderr_text,
                              std::string_view stdout_text,
                              const encerr::Error* run_error,
                              std::string_view password,
                              const PostGISConfig& config);
// The rewrites of a failed CREATE SCHEMA: a refused privilege is the
// CREATE-permission sentence, a generic failure "Cannot create schema ...".
encerr::Error MapPostGISSchemaCreateError(std::string_view stderr_text,
                                          std::string_view stdout_text,
                                          const encerr::Error* run_error,
                                          std::string_view password,
                                          const PostGISConfig& config);
encerr::Error MapSQLServerError(std::string_view stderr_text,
                                std::string_view stdout_text,
                                const encerr::Error* run_error,
                                std::string_view password,
                                const mssql::Probe& probe,
                                const SQLServerConfig& config);
encerr::Error MapMySQLError(std::string_view stderr_text,
                            std::string_view stdout_text,
                            const encerr::Error* run_error,
                            std::string_view password,
                            const MySQLConfig& config);
encerr::Error MapOracleError(std::string_view stderr_text,
                             std::string_view stdout_text,
                             const encerr::Error* run_error,
                             std::string_view password,
                             const OracleConfig& config);

// The isql run that asks ODBC Driver 18 itself why GDAL could not connect;
// the SQL Server connector calls it at most once, only for a connection
// failure that names no cause. With no runtime it answers empty output.
// runtime and ctx must outlive the returned function.
mssql::Probe SQLServerODBCProbe(const gdal::Runtime* runtime,
                                const ctx::Context& ctx, std::string job_dir,
                                SQLServerConfig config, std::string password);

// The steps the kinds share.

// Delivery steps 1 to 3: a vector (or unknown) dataset, an output to load,
// a runtime to load it with.
Status CheckDeliverable(const Input& input, const char* vector_only_message);
// The output as the container sees it; a zipped result is read through
// /vsizip/.
mirelo::Result<std::string> ContainerSource(const Input& input);
// "-update -append" for append, "-overwrite" for replace, none for create.
std::vector<std::string> WriteModeArgs(std::string_view write_mode);

// One kind's sentences for the rewrites of a failed load.
struct WriteRewrites {
  const char* code;             // the kind's failure code
  const char* missing_table;    // lower-case needle of a missing table
  const char* generic_prefix;   // the connector's generic failure
  const char* generic_message;  // its writing form, without the full stop
  const char* connection_container;
  const char* delivery_container;
  const char* denied;
  const char* denied_write;
};
encerr::Error RewriteWriteError(const encerr::Error& classified,
                                std::string_view write_mode,
                                const WriteRewrites& rewrites);

// The integer a one-row "ogrinfo -sql" answer shows for column `name`
// ("  name (Integer) = 1"); nullopt when the output holds none.
std::optional<int64_t> SQLAnswerValue(std::string_view ogrinfo_stdout,
                                      std::string_view name);

// The coded error of a tool run, or null when it ran cleanly.
const encerr::Error* RunError(const gdal::ToolRun& run);

}  // namespace mirelo::destination

#endif  // MIRELO_DESTINATION_DATABASE_DELIVERY_H_
