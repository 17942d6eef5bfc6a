// SQL Server, MySQL and Oracle deliveries and tests, and the steps all four
// database kinds share. PostGIS lives in postgis_delivery.cc.
#include "destination/database_delivery.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "gdal/catalog.h"
#include "gdal/engine.h"
#include "gdal/runtime.h"
#include "mysql/mysql.h"
#include "oci/oci.h"
#include "strx/ascii.h"

namespace mirelo::destination {
namespace {

using encerr::Error;

// Fields follow WriteRewrites order: failure code, lower-case missing-table needle, connector's
// generic prefix, its writing form, connection-container sentence, its delivery form, denied
// sentence, its writing form. RewriteWriteError matches these by prefix or exact equality, so they
// must match the connector's wording exactly.
constexpr WriteRewrites kSQLServerRewrites{
    "sqlserver_failed",
    "schema or table was not found",
    "The SQL Server operation failed",
    "The dataset could not be written to SQL Server",
    "Could not start the SQL Server connection container.",
    "Could not start the SQL Server delivery container.",
    "SQL Server denied permission for this table.",
    "SQL Server denied permission to write to this table.",
};

// The needle names no schema because a MySQL target is a table alone.
constexpr WriteRewrites kMySQLRewrites{
    "mysql_failed",
    "table was not found",
    "The MySQL operation failed",
    "The dataset could not be written to MySQL",
    "Could not start the MySQL connection container.",
    "Could not start the MySQL delivery container.",
    "MySQL denied permission for this table.",
    "MySQL denied permission to write to this table.",
};

constexpr WriteRewrites kOracleRewrites{
    "oracle_failed",
    "schema or table was not found",
    "The Oracle Spatial operation failed",
    "The dataset could not be written to Oracle Spatial",
    "Could not start the Oracle connection container.",
    "Could not start the Oracle delivery container.",
    "Oracle denied permission for this table.",
    "Oracle denied permission to write to this table.",
};

// Used by the MySQL pre-check before any write.
constexpr char kTableExists[] =
    "The table already exists. Use Replace or Append.";
// Shared by the MySQL pre-check and by RewriteWriteError for an append that failed on a missing
// table.
constexpr char kTableMissing[] =
    "The table does not exist. Use Create or Replace.";

// Only the extension of the last path component counts, in any case: "/out/data.ZIP" is a zip,
// while "/a.zip/file" and "/out/zip" are not.
bool IsZip(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view name =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  return dot != std::string_view::npos &&
         strx::Lower(name.substr(dot)) == ".zip";
}

// These conversions copy connection fields only; the password travels separately to each
// datasource builder or environment.
mssql::Conn ToMSSQLConn(const SQLServerConfig& c) {
  return mssql::Conn{c.host,     c.port,         c.database,
                     c.username, c.encrypt_mode, c.trust_server_certificate};
}
mysql::Conn ToMySQLConn(const MySQLConfig& c) {
  return mysql::Conn{c.host, c.port, c.database, c.username};
}
oci::Conn ToOCIConn(const OracleConfig& c) {
  return oci::Conn{c.host, c.port, c.service_name, c.username};
}

// "Connected to <name>." without a second full stop.
std::string ConnectedTo(const std::string& name) {
  // A name "sales" gives "Connected to sales.", and "sales." gives the same sentence rather than
  // "sales..".
  return "Connected to " + name + (name.ends_with('.') ? "" : ".");
}

// The ogr2ogr arguments of a load: driver, write mode, geometry promotion,
// layer name and options, then the target and the source.
std::vector<std::string> LoadArgs(const char* driver,
                                  std::string_view write_mode,
                                  std::string layer,
                                  std::initializer_list<const char*> options,
                                  std::string target, std::string source) {
  // For a MySQL append this builds "-f MySQL -update -append -nlt PROMOTE_TO_MULTI -nln t -lco
  // GEOMETRY_NAME=geom -lco FID=ogc_fid -lco ENGINE=InnoDB <target> <source>". Each option gets
  // its own -lco, and the destination comes before the source, as ogr2ogr takes them.
  std::vector<std::string> args{"-f", driver};
  for (auto& a : WriteModeArgs(write_mode)) args.push_back(std::move(a));
  args.insert(args.end(),
              {"-nlt", "PROMOTE_TO_MULTI", "-nln", std::move(layer)});
  for (const char* o : options) args.insert(args.end(), {"-lco", o});
  args.push_back(std::move(target));
  args.push_back(std::move(source));
  return args;
}

nlohmann::json MySQLDetails(const MySQLConfig& c) {
  return {{"host", c.host}, {"database", c.database}, {"table", c.table}};
}

// The MySQL half of the write-mode check: whether the database holds the
// table, compared ignoring case because the driver lowers the names it
// creates. The table passed the identifier rule, so it is safe as a
// quoted literal.
mirelo::Result<bool> MySQLTableExists(const ctx::Context& ctx,
                                      const MySQLConfig& c,
                                      const std::string& password,
                                      const Input& input) {
  // COUNT(*) is aliased table_found so that SQLAnswerValue can pick the value out of ogrinfo's
  // feature dump.
  const std::string sql =
      "SELECT COUNT(*) AS table_found FROM information_schema.tables WHERE "
      "table_schema = "
      "DATABASE() AND LOWER(table_name) = LOWER('" +
      c.table + "')";
  // A read-only ogrinfo run; the password goes in through the environment, as in the load itself.
  auto run = input.runtime->OgrInfoNetwork(
      ctx, input.job_dir, mysql::PasswordEnv(password),
      {"-ro", "-sql", sql, mysql::DatasourceWithoutPassword(ToMySQLConn(c))});
  if (!run.ok()) {
    return Fail(MapMySQLError(run.result.stderr_text, run.result.stdout_text,
                              RunError(run), password, c));
  }
  auto found = SQLAnswerValue(run.result.stdout_text, "table_found");
  // Output that holds no readable count is a failure rather than being taken as "no table".
  if (!found) {
    return Fail(Error::New("mysql_failed",
                           "The dataset could not be written to MySQL.",
                           MySQLDetails(c)));
  }
  // The case-insensitive comparison can match more than one table, so any count above zero means
  // the table exists.
  return *found > 0;
}

}  // namespace

Status CheckDeliverable(const Input& input, const char* vector_only_message) {
  // An empty dataset_kind passes, so only a kind known to be non-vector is refused.
  if (!input.dataset_kind.empty() && input.dataset_kind != "vector") {
    return Fail(Error::New("invalid_destination", vector_only_message));
  }
  // A path of only whitespace counts as no output.
  if (strx::TrimSpace(input.output_path).empty()) {
    return Fail(Error::New("job_not_ready",
                           "The converted result is not ready for delivery."));
  }
  // The runtime check comes last, so a raster or an unfinished job is reported before a missing
  // runtime.
  if (input.runtime == nullptr) return Fail(encerr::RuntimeDown());
  return Ok();
}

mirelo::Result<std::string> ContainerSource(const Input& input) {
  const std::string path(strx::TrimSpace(input.output_path));
  // The trimmed path is mapped to its location inside the container; a path that cannot be mapped
  // becomes a generic internal error.
  auto mapped = gdal::WorkspacePath(input.job_dir, path);
  if (!mapped) return Fail(encerr::WrapInternal());
  // "/vsizip/" + "/workspace/...": GDAL reads the two slashes as an
  // absolute container path.
  if (IsZip(path)) return "/vsizip/" + *mapped;
  return *mapped;
}

// Any other value, including "create" and an empty mode, adds no flag, leaving ogr2ogr's default
// behaviour.
std::vector<std::string> WriteModeArgs(std::string_view write_mode) {
  if (write_mode == "append") return {"-update", "-append"};
  if (write_mode == "replace") return {"-overwrite"};
  return {};
}

Error RewriteWriteError(const Error& classified, std::string_view write_mode,
                        const WriteRewrites& r) {
  // Errors with another code, such as a parameter refusal or an uncoded error, pass through
  // untouched.
  if (!classified.coded() || classified.code() != r.code) return classified;
  const std::string& msg = classified.message();
  const nlohmann::json& details = classified.details();
  // The message is lower-cased before the search, and the needle is already lower-case. This rule
  // applies only to append, because create and replace are expected to make the table.
  if (write_mode == "append" &&
      strx::Lower(msg).find(r.missing_table) != std::string::npos) {
    return Error::New(r.code, kTableMissing, details);
  }
  // A prefix match catches both "…failed." and "…failed: cause". For SQL Server, a "detail" of
  // "timeout" gives "The dataset could not be written to SQL Server: timeout", and a blank or
  // absent detail gives the sentence ending in a full stop.
  if (msg.starts_with(r.generic_prefix)) {
    std::string detail;
    if (details.is_object() && details.contains("detail") &&
        details["detail"].is_string()) {
      detail = details["detail"].get<std::string>();
    }
    if (strx::TrimSpace(detail).empty()) {
      return Error::New(r.code, std::string(r.generic_message) + ".", details);
    }
    return Error::New(r.code, std::string(r.generic_message) + ": " + detail,
                      details);
  }
  // The container and denied rules compare whole messages, so a connector sentence that differs by
  // one character falls through unchanged.
  if (msg == r.connection_container)
    return Error::New(r.code, r.delivery_container, details);
  if (msg == r.denied) return Error::New(r.code, r.denied_write, details);
  return classified;
}

std::optional<int64_t> SQLAnswerValue(std::string_view out,
                                      std::string_view name) {
  size_t pos = 0;
  // Scans line by line and returns the first value that parses fully.
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = strx::TrimSpace(out.substr(pos, end - pos));
    // Past the last line, pos exceeds out.size() and the loop ends.
    pos = end + 1;
    // "table_found (Integer) = 1"; the field list above the feature reads
    // "table_found: Integer (0.0)" and is skipped.
    if (!line.starts_with(name) || line.substr(name.size()).find(" (") != 0)
      continue;
    const size_t eq = line.find(") = ");
    if (eq == std::string_view::npos) continue;
    std::string_view value = line.substr(eq + 4);
    int64_t n = 0;
    auto [p, ec] =
        std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value must be an integer: "1" gives 1, while "1.0" is rejected and the scan goes
    // on to later lines.
    if (ec == std::errc() && p == value.data() + value.size()) return n;
  }
  return std::nullopt;
}

Error MapSQLServerError(std::string_view stderr_text,
                        std::string_view stdout_text, const Error* run_error,
                        std::string_view password, const mssql::Probe& probe,
                        const SQLServerConfig& c) {
  // The connector classifies first, and may call the probe for a cause; the kind's rewrites then
  // apply using the configured write mode.
  Error e = mssql::MapErrorProbing(
      stdout_text, stderr_text, run_error, password,
      mssql::Target{ToMSSQLConn(c), c.schema, c.table}, probe);
  return RewriteWriteError(e, c.write_mode, kSQLServerRewrites);
}

Error MapMySQLError(std::string_view stderr_text, std::string_view stdout_text,
                    const Error* run_error, std::string_view password,
                    const MySQLConfig& c) {
  Error e = mysql::MapError(stdout_text, stderr_text, run_error, password,
                            mysql::Target{ToMySQLConn(c), c.table});
  return RewriteWriteError(e, c.write_mode, kMySQLRewrites);
}

Error MapOracleError(std::string_view stderr_text, std::string_view stdout_text,
                     const Error* run_error, std::string_view password,
                     const OracleConfig& c) {
  Error e = oci::MapError(stdout_text, stderr_text, run_error, password,
                          oci::Target{ToOCIConn(c), c.schema, c.table});
  return RewriteWriteError(e, c.write_mode, kOracleRewrites);
}

mssql::Probe SQLServerODBCProbe(const gdal::Runtime* runtime,
                                const ctx::Context& ctx, std::string job_dir,
                                SQLServerConfig config, std::string password) {
  // runtime is captured as a pointer and ctx by reference; job_dir, config and password are moved
  // into the closure, so the probe keeps its own copies.
  return
      [runtime, &ctx, job_dir = std::move(job_dir), config = std::move(config),
       password = std::move(password)]() -> mssql::ProbeOutput {
        // Empty output gives the connector nothing to read from the probe.
        if (runtime == nullptr) return {};
        const std::string odbc =
            mssql::ODBCDatasource(password, ToMSSQLConn(config));
        gdal::ToolRun run =
            runtime->IsqlNetwork(ctx, job_dir, {"-v", "-b", "-k", odbc});
        // The run's error is passed back with both streams so the connector can tell a failed
        // probe from a silent one.
        return {run.result.stdout_text, run.result.stderr_text, run.error};
      };
}

mirelo::Result<Result> DeliverSQLServer(const ctx::Context& ctx,
                                        const Spec& spec,
                                        const Secrets& secrets,
                                        const Input& input) {
  MIRELO_RETURN_IF_ERROR(CheckDeliverable(
      input, "SQL Server destination is for vector datasets."));
  MIRELO_RETURN_IF_ERROR(gdal::RequireMSSQLSpatial(input.runtime, true));
  // Decoding with a required target fills in the default schema and the "create" write mode before
  // the arguments are built.
  MIRELO_ASSIGN_OR_RETURN(SQLServerConfig c, DecodeSQLServer(&spec, true));
  MIRELO_ASSIGN_OR_RETURN(std::string source, ContainerSource(input));
  const std::string& password = secrets.password;
  // SQL Server does no existence pre-check; a failed create or append surfaces through
  // MapSQLServerError instead.
  auto args = LoadArgs(
      "MSSQLSpatial", c.write_mode, mssql::QualifiedLayer(c.schema, c.table),
      {"GEOM_TYPE=geometry", "GEOM_NAME=geom", "FID=ogc_fid"},
      mssql::Datasource(ToMSSQLConn(c), password), std::move(source));
  // No environment is needed here because the password is part of the SQL Server datasource
  // argument.
  auto run = input.runtime->Ogr2OgrNetwork(ctx, input.job_dir, {}, args);
  if (!run.ok()) {
    // The probe is built only to be handed over; whether it runs is up to the connector.
    return Fail(MapSQLServerError(
        run.result.stderr_text, run.result.stdout_text, RunError(run), password,
        SQLServerODBCProbe(input.runtime, ctx, input.job_dir, c, password), c));
  }
  Result r;
  r.type = "sqlserver";
  r.host = c.host;
  r.database = c.database;
  r.schema = c.schema;
  r.table = c.table;
  r.write_mode = c.write_mode;
  return r;
}

mirelo::Result<ProbeResult> ProbeSQLServer(const ctx::Context& ctx,
                                           const Spec& spec,
                                           const Secrets& secrets,
                                           const Input& input) {
  // A connection test needs no dataset, so CheckDeliverable is skipped and only the runtime is
  // required.
  if (input.runtime == nullptr) return Fail(encerr::RuntimeDown());
  MIRELO_RETURN_IF_ERROR(gdal::RequireMSSQLSpatial(input.runtime, false));
  // Decoding without a target clears table and write mode, so only the connection settings matter;
  // -so asks ogrinfo for a summary only.
  MIRELO_ASSIGN_OR_RETURN(SQLServerConfig c, DecodeSQLServer(&spec, false));
  const std::string& password = secrets.password;
  auto run = input.runtime->OgrInfoNetwork(
      ctx, input.job_dir, {},
      {"-ro", "-so", mssql::Datasource(ToMSSQLConn(c), password)});
  if (!run.ok()) {
    return Fail(MapSQLServerError(
        run.result.stderr_text, run.result.stdout_text, RunError(run), password,
        SQLServerODBCProbe(input.runtime, ctx, input.job_dir, c, password), c));
  }
  return ProbeResult{"sqlserver", ConnectedTo(c.database)};
}

mirelo::Result<Result> DeliverMySQL(const ctx::Context& ctx, const Spec& spec,
                                    const Secrets& secrets,
                                    const Input& input) {
  MIRELO_RETURN_IF_ERROR(
      CheckDeliverable(input, "MySQL destination is for vector datasets."));
  MIRELO_RETURN_IF_ERROR(gdal::RequireMySQL(input.runtime, true));
  MIRELO_ASSIGN_OR_RETURN(MySQLConfig c, DecodeMySQL(&spec, true));
  MIRELO_ASSIGN_OR_RETURN(std::string source, ContainerSource(input));
  const std::string& password = secrets.password;
  // Replace skips the query because -overwrite handles both an existing and a missing table.
  if (c.write_mode != "replace") {
    MIRELO_ASSIGN_OR_RETURN(bool exists,
                            MySQLTableExists(ctx, c, password, input));
    // Create on an existing table and append on a missing one are refused here, before ogr2ogr can
    // write anything.
    if (c.write_mode == "create" && exists) {
      return Fail(Error::New("mysql_failed", kTableExists, MySQLDetails(c)));
    }
    if (c.write_mode == "append" && !exists) {
      return Fail(Error::New("mysql_failed", kTableMissing, MySQLDetails(c)));
    }
  }
  // The password goes in MYSQL_PWD, which the client library reads when the
  // datasource names none, so it shows in no process list.
  auto args = LoadArgs("MySQL", c.write_mode, c.table,
                       {"GEOMETRY_NAME=geom", "FID=ogc_fid", "ENGINE=InnoDB"},
                       mysql::DatasourceWithoutPassword(ToMySQLConn(c)),
                       std::move(source));
  // The same environment carries the password as in MySQLTableExists.
  auto run = input.runtime->Ogr2OgrNetwork(ctx, input.job_dir,
                                           mysql::PasswordEnv(password), args);
  if (!run.ok()) {
    return Fail(MapMySQLError(run.result.stderr_text, run.result.stdout_text,
                              RunError(run), password, c));
  }
  Result r;
  r.type = "mysql";
  r.host = c.host;
  r.database = c.database;
  r.table = c.table;
  r.write_mode = c.write_mode;
  return r;
}

mirelo::Result<ProbeResult> ProbeMySQL(const ctx::Context& ctx,
                                       const Spec& spec, const Secrets& secrets,
                                       const Input& input) {
  if (input.runtime == nullptr) return Fail(encerr::RuntimeDown());
  MIRELO_RETURN_IF_ERROR(gdal::RequireMySQL(input.runtime, false));
  MIRELO_ASSIGN_OR_RETURN(MySQLConfig c, DecodeMySQL(&spec, false));
  auto run = input.runtime->OgrInfoNetwork(
      ctx, input.job_dir, mysql::PasswordEnv(secrets.password),
      {"-ro", "-so", mysql::DatasourceWithoutPassword(ToMySQLConn(c))});
  if (!run.ok()) {
    return Fail(MapMySQLError(run.result.stderr_text, run.result.stdout_text,
                              RunError(run), secrets.password, c));
  }
  // Names the database, not the host.
  return ProbeResult{"mysql", ConnectedTo(c.database)};
}

mirelo::Result<Result> DeliverOracle(const ctx::Context& ctx, const Spec& spec,
                                     const Secrets& secrets,
                                     const Input& input) {
  MIRELO_RETURN_IF_ERROR(CheckDeliverable(
      input, "Oracle Spatial destination is for vector datasets."));
  MIRELO_RETURN_IF_ERROR(gdal::RequireOCI(input.runtime, true));
  MIRELO_ASSIGN_OR_RETURN(OracleConfig c, DecodeOracle(&spec, true));
  MIRELO_ASSIGN_OR_RETURN(std::string source, ContainerSource(input));
  const std::string& password = secrets.password;
  // The Oracle layer is schema-qualified, and the geometry column is given in upper case.
  auto args =
      LoadArgs("OCI", c.write_mode, oci::QualifiedLayer(c.schema, c.table),
               {"GEOMETRY_NAME=GEOM"}, oci::Datasource(ToOCIConn(c), password),
               std::move(source));
  // As with SQL Server, the password sits in the datasource, and no existence pre-check runs.
  auto run = input.runtime->Ogr2OgrNetwork(ctx, input.job_dir, {}, args);
  if (!run.ok()) {
    return Fail(MapOracleError(run.result.stderr_text, run.result.stdout_text,
                               RunError(run), password, c));
  }
  // The Oracle result leaves database unset; the connection is named by service_name in the probe
  // message instead.
  Result r;
  r.type = "oracle";
  r.host = c.host;
  r.schema = c.schema;
  r.table = c.table;
  r.write_mode = c.write_mode;
  return r;
}

mirelo::Result<ProbeResult> ProbeOracle(const ctx::Context& ctx,
                                        const Spec& spec,
                                        const Secrets& secrets,
                                        const Input& input) {
  if (input.runtime == nullptr) return Fail(encerr::RuntimeDown());
  MIRELO_RETURN_IF_ERROR(gdal::RequireOCI(input.runtime, false));
  MIRELO_ASSIGN_OR_RETURN(OracleConfig c, DecodeOracle(&spec, false));
  auto run = input.runtime->OgrInfoNetwork(
      ctx, input.job_dir, {},
      {"-ro", "-so", oci::Datasource(ToOCIConn(c), secrets.password)});
  if (!run.ok()) {
    return Fail(MapOracleError(run.result.stderr_text, run.result.stdout_text,
                               RunError(run), secrets.password, c));
  }
  // For service orcl on host h this gives "Connected to orcl on h."; unlike ConnectedTo, a
  // trailing full stop in the host is not dropped.
  return ProbeResult{"oracle",
                     "Connected to " + c.service_name + " on " + c.host + "."};
}

const encerr::Error* RunError(const gdal::ToolRun& run) {
  // The pointer points into run, so it is valid only while that ToolRun lives; each caller here
  // passes it straight to a Map*Error call in the same scope.
  return run.error ? &*run.error : nullptr;
}

}  // namespace mirelo::destination
