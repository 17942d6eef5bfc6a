/*
 * Imports a MySQL or MariaDB table by running GDAL tools through tool_. Discover lists a
 * database's tables with ogrinfo, and Materialize copies one table into a GeoPackage inside the
 * job directory with ogr2ogr. Both build their connection with MySettingsOf: a normalised
 * connection, a datasource string without the password, and an environment carrying the password.
 * Tool failures go through mysql::MapError, which also receives the password and connection.
 * Discover validates the settings before the job directory, while Materialize checks the job
 * directory first.
 */
#include <nlohmann/json.hpp>

#include "gdal/catalog.h"
#include "gdal/inspection.h"
#include "importers/database.h"
#include "mysql/mysql.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

// The geometry fields stay empty for a non-spatial table.
struct MyLayer {
  std::string table;
  std::string geometry_type;
  std::string geometry_column;
};

struct MySettings {
  mysql::Conn conn;
  std::string datasource;
  std::vector<std::string> env;
};

// The password travels in MYSQL_PWD, which the client library reads when
// the datasource names none: a datasource argument would show it in the
// host's process list for the whole run.
mirelo::Result<MySettings> MySettingsOf(const gdal::Registry* registry, const MySQLRequest& req) {
  // A null registry skips the driver-support check, so the failure then appears only when the tool
  // runs.
  if (registry != nullptr && !gdal::MySQLSupported(registry, false)) {
    return Fail(mysql::Unavailable(false));
  }
  mirelo::Result<mysql::Conn> conn = mysql::Normalize(
      {.host = req.host, .port = req.port, .database = req.database, .username = req.username});
  // Normalisation errors are wrapped as source errors, the same way as table validation errors in
  // Materialize.
  if (!conn) return Fail(mysql::WrapSource(conn.error()));
  return MySettings{.conn = *conn,
                    .datasource = mysql::DatasourceWithoutPassword(*conn),
                    .env = mysql::PasswordEnv(req.password)};
}

// Blank names and names that fail table validation give nullopt.
std::optional<MyLayer> SplitMyLayer(const ListedLayer& listed) {
  std::string name = strx::Trim(listed.name);
  if (name.empty()) return std::nullopt;
  // Only the second part of SplitQualified's split is kept as the table name.
  std::string table = SplitQualified(name, "").second;
  if (!mysql::ValidateTable(table)) return std::nullopt;
  MyLayer layer;
  layer.table = table;
  std::string type = strx::Trim(listed.geometry_type);
  // The geometry column is recorded only for a spatial type, so a table whose column is listed but
  // whose type is not spatial reports has_geometry false.
  if (gdal::IsSpatialGeometryType(type)) {
    layer.geometry_type = type;
    layer.geometry_column = strx::Trim(listed.geometry_column);
  }
  return layer;
}

}  // namespace

// The "tables" key is omitted when no table was found. Geometry keys appear only when they are
// non-empty.
nlohmann::json MySQLInfoToJSON(const MySQLInfo& info) {
  nlohmann::json out = {{"host", info.host}, {"database", info.database}};
  if (!info.tables.empty()) {
    nlohmann::json tables = nlohmann::json::array();
    for (const DatabaseTable& t : info.tables) {
      nlohmann::json row = {{"name", t.name}, {"has_geometry", t.has_geometry}};
      if (!t.geometry_type.empty()) row["geometry_type"] = t.geometry_type;
      if (!t.geometry_column.empty()) row["geometry_column"] = t.geometry_column;
      tables.push_back(std::move(row));
    }
    out["tables"] = std::move(tables);
  }
  return out;
}

Descriptor MySQL::Descriptor() const {
  return {.kind = "mysql", .title = "Import from MySQL / MariaDB",
          .hint = "Connect to MySQL or MariaDB and import one table", .implemented = true};
}

mirelo::Result<MySQLInfo> MySQL::Discover(const ctx::Context& c, const std::string& dir,
                                  const MySQLRequest& req) const {
  if (!tool_) return Fail(encerr::RuntimeDown());
  mirelo::Result<MySettings> s = MySettingsOf(registry_, req);
  if (!s) return Fail(s.error());
  if (Status ok = RequireJobDir(dir); !ok) return Fail(ok.error());
  // Opened read-only with -so, so ogrinfo reports a summary of each layer rather than its
  // features.
  gdal::ToolRun run = tool_(c, dir, "ogrinfo", {"-ro", "-so", "-json", s->datasource}, s->env);
  if (!run.ok()) {
    return Fail(mysql::MapError(run.result.stdout_text, run.result.stderr_text, &*run.error,
                                req.password, {.conn = s->conn, .table = req.table}));
  }
  MySQLInfo info;
  info.host = s->conn.host;
  info.database = s->conn.database;
  // Duplicates are compared without regard to case, and the first spelling listed wins. For
  // example, "Roads" followed by "roads" keeps only "Roads". The check is a linear scan over the
  // tables already kept.
  for (const MyLayer& l : ParseListing<MyLayer>(run.result.stdout_text,
                                                run.result.stderr_text, SplitMyLayer)) {
    bool seen = false;
    for (const DatabaseTable& t : info.tables) seen = seen || strx::EqualFold(t.name, l.table);
    if (seen) continue;
    DatabaseTable t;
    t.name = l.table;
    t.has_geometry = !l.geometry_type.empty();
    t.geometry_type = l.geometry_type;
    t.geometry_column = l.geometry_column;
    info.tables.push_back(std::move(t));
  }
  return info;
}

Outcome MySQL::Materialize(const ctx::Context& c, const Request& req) const {
  if (!tool_) return Outcome::Failure(encerr::RuntimeDown());
  if (Status ok = RequireJobDir(req.job_dir); !ok) return Outcome::Failure(ok.error());
  mirelo::Result<MySettings> s = MySettingsOf(registry_, req.mysql);
  if (!s) return Outcome::Failure(s.error());
  std::string table = strx::Trim(req.mysql.table);
  // The trimmed name is validated before any output file is prepared. The same trimmed name is
  // used for the file, the layer and the origin.
  if (Status ok = mysql::ValidateTable(table); !ok) {
    return Outcome::Failure(mysql::WrapSource(ok.error()));
  }
  mirelo::Result<GPKGTarget> target = PrepareGPKGTarget(req.job_dir, table);
  if (!target) return Outcome::Failure(target.error());
  // -nln keeps the layer named after the table, and FID=ogc_fid fixes the feature-id column name
  // in the GeoPackage.
  gdal::ToolRun run = tool_(c, req.job_dir, "ogr2ogr",
                            {"-f", "GPKG", target->tool_path, s->datasource, table, "-nln",
                             table, "-lco", "FID=ogc_fid"},
                            s->env);
  if (!run.ok()) {
    // Removes any half-written GeoPackage before the mapped error is reported.
    RemoveFileQuietly(target->host_path);
    encerr::Error mapped =
        mysql::MapError(run.result.stdout_text, run.result.stderr_text, &*run.error,
                        req.mysql.password, {.conn = s->conn, .table = table});
    return Outcome::Failure(ImportFailure(mapped, "mysql_failed", "mysql_import_failed",
                                          "table was not found",
                                          "The MySQL table was not found."));
  }
  // A tool run that reports success but leaves no file is still treated as a failed import.
  if (!FileExists(target->host_path)) {
    return Outcome::Failure(encerr::Error::New("mysql_import_failed",
                                               "The MySQL table could not be imported."));
  }
  Result result;
  result.origin.kind = "mysql";
  result.origin.layer_name = table;
  result.origin.dataset = table;
  result.origin.table = table;
  result.info = GPKGInfo(target->host_path);
  return Outcome::Success(std::move(result));
}

}  // namespace mirelo::importers
