/*
 * Lists and imports SQL Server tables by running external GDAL tools. ogrinfo with JSON output
 * lists layers for Discover, and ogr2ogr copies one table or view into a GeoPackage for
 * Materialize. Both normalize the connection through MSConnOf first. When a tool run fails, its
 * output goes through mssql::MapErrorProbing, which can consult an isql login built by ODBCProbe.
 * SplitMSLayer turns each listed layer name into a validated schema and table.
 */
#include <nlohmann/json.hpp>

#include "gdal/catalog.h"
#include "gdal/inspection.h"
#include "importers/database.h"
#include "mssql/mssql.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

// One listed layer. The geometry fields stay empty for non-spatial layers.
struct MSLayer {
  std::string schema;
  std::string table;
  std::string geometry_type;
  std::string geometry_column;
};

// A null registry skips the driver support check. The password is not part of the normalized
// connection and travels separately.
mirelo::Result<mssql::Conn> MSConnOf(const gdal::Registry* registry, const SQLServerRequest& req) {
  if (registry != nullptr && !gdal::MSSQLSpatialSupported(registry, false)) {
    return Fail(mssql::Unavailable(false));
  }
  mirelo::Result<mssql::Conn> conn =
      mssql::Normalize({.host = req.host, .port = req.port, .database = req.database,
                        .username = req.username, .encrypt_mode = req.encrypt_mode,
                        .trust_server_certificate = req.trust_server_certificate});
  if (!conn) return Fail(mssql::WrapSource(conn.error()));
  return *conn;
}

// Returns nullopt for blank names and for names failing schema or table validation, so those
// layers drop silently from listings. "dbo" is passed as the fallback schema for unqualified
// names.
std::optional<MSLayer> SplitMSLayer(const ListedLayer& listed) {
  std::string name = strx::Trim(listed.name);
  if (name.empty()) return std::nullopt;
  auto [schema, table] = SplitQualified(name, "dbo");
  if (!mssql::ValidateSchema(schema) || !mssql::ValidateTable(table)) return std::nullopt;
  MSLayer layer;
  layer.schema = schema;
  layer.table = table;
  std::string type = strx::Trim(listed.geometry_type);
  // The geometry type and column are kept only for a spatial type, so a non-spatial type leaves
  // has_geometry false later.
  if (gdal::IsSpatialGeometryType(type)) {
    layer.geometry_type = type;
    layer.geometry_column = strx::Trim(listed.geometry_column);
  }
  return layer;
}

// The second opinion on a connection the GDAL driver only reports as not
// opened: a plain isql login with the same ODBC string, in the same
// directory, run at most once by MapErrorProbing.
mssql::Probe ODBCProbe(const NetworkTool& tool, const ctx::Context& c, const std::string& dir,
                       const mssql::Conn& conn, const std::string& password) {
  // tool, c and dir are captured by reference, so the probe may only run inside the Discover or
  // Materialize call that built it. conn and password are copied. Without a tool, the probe
  // returns empty output.
  return [&tool, &c, &dir, conn, password]() -> mssql::ProbeOutput {
    if (!tool) return {};
    gdal::ToolRun run =
        tool(c, dir, "isql", {"-v", "-b", "-k", mssql::ODBCDatasource(password, conn)}, {});
    return {.out = run.result.stdout_text, .err = run.result.stderr_text, .error = run.error};
  };
}

}  // namespace

Descriptor SQLServer::Descriptor() const {
  return {.kind = "sqlserver", .title = "Import from SQL Server",
          .hint = "Connect to SQL Server and import one table or view", .implemented = true};
}

mirelo::Result<SQLServerInfo> SQLServer::Discover(const ctx::Context& c, const std::string& dir,
                                                  const SQLServerRequest& req) const {
  // Without a tool runner, nothing is attempted.
  if (!tool_) return Fail(encerr::RuntimeDown());
  mirelo::Result<mssql::Conn> conn = MSConnOf(registry_, req);
  if (!conn) return Fail(conn.error());
  if (Status ok = RequireJobDir(dir); !ok) return Fail(ok.error());
  gdal::ToolRun run = tool_(c, dir, "ogrinfo",
                            {"-ro", "-so", "-json", mssql::Datasource(*conn, req.password)}, {});
  if (!run.ok()) {
    // The requested schema and table give the error mapping its context, and the probe is passed
    // in for a second opinion.
    return Fail(mssql::MapErrorProbing(
        run.result.stdout_text, run.result.stderr_text, &*run.error, req.password,
        {.conn = *conn, .schema = req.schema, .table = req.table},
        ODBCProbe(tool_, c, dir, *conn, req.password)));
  }
  std::vector<MSLayer> layers =
      ParseListing<MSLayer>(run.result.stdout_text, run.result.stderr_text, SplitMSLayer);
  SQLServerInfo info;
  info.host = conn->host;
  info.database = conn->database;
  for (const MSLayer& l : layers) {
    // Schemas are collected once each, in listing order, by exact comparison, while the table
    // filter below ignores case. "Sales" and "sales" are listed twice but both match a request for
    // "sales".
    if (std::find(info.schemas.begin(), info.schemas.end(), l.schema) == info.schemas.end()) {
      info.schemas.push_back(l.schema);
    }
  }
  std::string schema = strx::Trim(req.schema);
  // Without a schema, only the schema list is returned.
  if (schema.empty()) return info;
  if (Status ok = mssql::ValidateSchema(schema); !ok) return Fail(mssql::WrapSource(ok.error()));
  info.schema = schema;
  for (const MSLayer& l : layers) {
    // Case-insensitive match against the trimmed requested schema.
    if (!strx::EqualFold(l.schema, schema)) continue;
    DatabaseTable t;
    t.schema = l.schema;
    t.name = l.table;
    t.has_geometry = !l.geometry_type.empty();
    t.geometry_type = l.geometry_type;
    t.geometry_column = l.geometry_column;
    info.tables.push_back(std::move(t));
  }
  return info;
}

Outcome SQLServer::Materialize(const ctx::Context& c, const Request& req) const {
  if (!tool_) return Outcome::Failure(encerr::RuntimeDown());
  if (Status ok = RequireJobDir(req.job_dir); !ok) return Outcome::Failure(ok.error());
  const SQLServerRequest& r = req.sqlserver;
  mirelo::Result<mssql::Conn> conn = MSConnOf(registry_, r);
  if (!conn) return Outcome::Failure(conn.error());
  std::string schema = strx::Trim(r.schema);
  // A blank schema defaults to "dbo", so a bare table name imports from dbo.
  if (schema.empty()) schema = "dbo";
  std::string table = strx::Trim(r.table);
  if (Status ok = mssql::ValidateSchema(schema); !ok) {
    return Outcome::Failure(mssql::WrapSource(ok.error()));
  }
  if (Status ok = mssql::ValidateTable(table); !ok) {
    return Outcome::Failure(mssql::WrapSource(ok.error()));
  }
  // The qualified name selects the source layer, -nln names the output layer after the plain
  // table, and -lco FID=ogc_fid names the feature id column.
  std::string layer = mssql::QualifiedLayer(schema, table);
  mirelo::Result<GPKGTarget> target = PrepareGPKGTarget(req.job_dir, table);
  if (!target) return Outcome::Failure(target.error());
  gdal::ToolRun run = tool_(c, req.job_dir, "ogr2ogr",
                            {"-f", "GPKG", target->tool_path, mssql::Datasource(*conn, r.password),
                             layer, "-nln", table, "-lco", "FID=ogc_fid"},
                            {});
  if (!run.ok()) {
    // A partial GeoPackage is removed before the error is mapped.
    RemoveFileQuietly(target->host_path);
    encerr::Error mapped = mssql::MapErrorProbing(
        run.result.stdout_text, run.result.stderr_text, &*run.error, r.password,
        {.conn = *conn, .schema = schema, .table = table},
        ODBCProbe(tool_, c, req.job_dir, *conn, r.password));
    // Builds the import failure from the mapped error, with the detail and message used when the
    // schema or table was not found.
    return Outcome::Failure(ImportFailure(mapped, "sqlserver_failed", "sqlserver_import_failed",
                                          "schema or table was not found",
                                          "The SQL Server schema or table was not found."));
  }
  // A successful run that left no file still counts as a failed import.
  if (!FileExists(target->host_path)) {
    return Outcome::Failure(encerr::Error::New("sqlserver_import_failed",
                                               "The SQL Server table could not be imported."));
  }
  Result result;
  result.origin.kind = "sqlserver";
  result.origin.layer_name = table;
  // dataset holds the schema-qualified layer name, while layer_name and table hold the plain
  // table.
  result.origin.dataset = layer;
  result.origin.schema = schema;
  result.origin.table = table;
  result.info = GPKGInfo(target->host_path);
  return Outcome::Success(std::move(result));
}

}  // namespace mirelo::importers
