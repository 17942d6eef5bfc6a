/*
 * Lists and imports Oracle Spatial tables through a GDAL tool runner. Discover and Materialize
 * both refuse to start without a tool. Both build a normalised connection through OracleConnOf and
 * validate the schema before it reaches catalogue SQL or the ogr2ogr command line. Discover
 * reports the distinct schemas and, when a schema was asked for, that schema's objects with one
 * entry per name. Materialize copies one table into a GeoPackage in the job directory and turns
 * tool failures into coded errors.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "gdal/catalog.h"
#include "importers/database.h"
#include "importers/oracle_catalog.h"
#include "oci/oci.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

// A null registry skips the OCI support check. Normalize failures are wrapped as source errors.
mirelo::Result<oci::Conn> OracleConnOf(const gdal::Registry* registry, const OracleRequest& req) {
  if (registry != nullptr && !gdal::OCISupported(registry, false)) {
    return Fail(oci::Unavailable(false));
  }
  mirelo::Result<oci::Conn> conn = oci::Normalize({.host = req.host, .port = req.port,
                                                   .service_name = req.service_name,
                                                   .username = req.username});
  if (!conn) return Fail(oci::WrapSource(conn.error()));
  return *conn;
}

}  // namespace

// "schemas" is always an array, possibly empty, and has_geometry is always written. "tables" and
// the other optional fields appear only when they have a value.
nlohmann::json OracleInfoToJSON(const OracleInfo& info) {
  nlohmann::json out = {{"host", info.host},
                        {"service_name", info.service_name},
                        {"schemas", nlohmann::json::array()}};
  for (const std::string& s : info.schemas) out["schemas"].push_back(s);
  if (!info.tables.empty()) {
    nlohmann::json tables = nlohmann::json::array();
    for (const DatabaseTable& t : info.tables) {
      nlohmann::json row = {{"schema", t.schema}, {"name", t.name}};
      if (!t.kind.empty()) row["kind"] = t.kind;
      row["has_geometry"] = t.has_geometry;
      if (!t.geometry_type.empty()) row["geometry_type"] = t.geometry_type;
      if (!t.geometry_column.empty()) row["geometry_column"] = t.geometry_column;
      if (!t.crs.empty()) row["crs"] = t.crs;
      tables.push_back(std::move(row));
    }
    out["tables"] = std::move(tables);
  }
  if (!info.schema.empty()) out["schema"] = info.schema;
  return out;
}

Descriptor Oracle::Descriptor() const {
  return {.kind = "oracle", .title = "Import from Oracle Spatial",
          .hint = "Connect to Oracle Spatial and import one table or view", .implemented = true};
}

// Checks run in this order: tool, connection, job directory, then owner. A bad connection is
// reported before a missing job directory.
mirelo::Result<OracleInfo> Oracle::Discover(const ctx::Context& c, const std::string& dir,
                                            const OracleRequest& req) const {
  if (!tool_) return Fail(encerr::RuntimeDown());
  mirelo::Result<oci::Conn> conn = OracleConnOf(registry_, req);
  if (!conn) return Fail(conn.error());
  if (Status ok = RequireJobDir(dir); !ok) return Fail(ok.error());
  // The owner goes into catalogue SQL, so it is checked before any run.
  const std::string owner = strx::Trim(req.schema);
  if (!owner.empty()) {
    if (Status ok = oci::ValidateSchema(owner); !ok) return Fail(oci::WrapSource(ok.error()));
  }
  mirelo::Result<std::vector<OracleObject>> objects =
      DiscoverOracleObjects(tool_, c, dir, req.password, *conn, owner);
  if (!objects) return Fail(objects.error());
  OracleInfo info;
  info.host = conn->host;
  info.service_name = conn->service_name;
  // Schemas are de-duplicated without case, keeping the first spelling seen. The sort is
  // byte-wise, so upper-case names come before lower-case ones.
  for (const OracleObject& o : *objects) {
    bool seen = std::any_of(info.schemas.begin(), info.schemas.end(),
                            [&](const std::string& s) { return strx::EqualFold(s, o.schema); });
    if (!seen) info.schemas.push_back(o.schema);
  }
  std::sort(info.schemas.begin(), info.schemas.end());
  // Without a requested schema, only the schema list is returned.
  if (owner.empty()) return info;
  info.schema = owner;
  // The reported schema takes the catalogue's spelling: "scott" becomes "SCOTT" when an object
  // lists it so. With no matching object, it stays as typed.
  for (const OracleObject& o : *objects) {
    if (strx::EqualFold(o.schema, owner)) {
      info.schema = o.schema;
      break;
    }
  }
  // Only objects of the requested schema are kept, one per name regardless of case. A later
  // duplicate replaces the kept entry only when it adds geometry the kept one lacks. For example,
  // ROADS without geometry followed by roads with a geometry column keeps the second. An empty
  // kind is reported as TABLE.
  for (const OracleObject& o : *objects) {
    if (!strx::EqualFold(o.schema, owner)) continue;
    DatabaseTable t{.schema = o.schema, .name = o.table,
                    .kind = o.kind.empty() ? "TABLE" : o.kind,
                    .has_geometry = !o.geometry_type.empty() || !o.geometry_column.empty(),
                    .geometry_type = o.geometry_type, .geometry_column = o.geometry_column,
                    .crs = o.crs};
    auto kept = std::find_if(info.tables.begin(), info.tables.end(), [&](const DatabaseTable& k) {
      return strx::EqualFold(k.name, t.name);
    });
    if (kept == info.tables.end()) {
      info.tables.push_back(std::move(t));
    } else if (!kept->has_geometry && t.has_geometry) {
      *kept = std::move(t);
    }
  }
  // Names are compared byte-wise, so the order is case-sensitive.
  std::sort(info.tables.begin(), info.tables.end(),
            [](const DatabaseTable& a, const DatabaseTable& b) { return a.name < b.name; });
  return info;
}

// Checks run in this order: tool, job directory, connection, then names. The owner defaults to the
// normalised connection's username.
Outcome Oracle::Materialize(const ctx::Context& c, const Request& req) const {
  if (!tool_) return Outcome::Failure(encerr::RuntimeDown());
  if (Status ok = RequireJobDir(req.job_dir); !ok) return Outcome::Failure(ok.error());
  const OracleRequest& r = req.oracle;
  mirelo::Result<oci::Conn> conn = OracleConnOf(registry_, r);
  if (!conn) return Outcome::Failure(conn.error());
  std::string owner = strx::Trim(r.schema);
  if (owner.empty()) owner = conn->username;
  std::string table = strx::Trim(r.table);
  // Both names are validated before they reach the datasource string or the layer argument.
  if (Status ok = oci::ValidateSchema(owner); !ok) {
    return Outcome::Failure(oci::WrapSource(ok.error()));
  }
  if (Status ok = oci::ValidateTable(table); !ok) {
    return Outcome::Failure(oci::WrapSource(ok.error()));
  }
  // The source layer is schema-qualified, while -nln names the output layer with the bare table
  // and -lco sets its FID column to ogc_fid.
  std::string layer = oci::QualifiedLayer(owner, table);
  mirelo::Result<GPKGTarget> target = PrepareGPKGTarget(req.job_dir, table);
  if (!target) return Outcome::Failure(target.error());
  gdal::ToolRun run =
      tool_(c, req.job_dir, "ogr2ogr",
            {"-f", "GPKG", target->tool_path,
             oci::DatasourceWithLayer(*conn, r.password, owner, table), layer, "-nln", table,
             "-lco", "FID=ogc_fid"},
            {});
  // The partial GeoPackage is removed first. The tool's output, the password and the connection
  // details then go to oci::MapError, and ImportFailure turns the mapped error into an
  // Oracle-specific coded failure.
  if (!run.ok()) {
    RemoveFileQuietly(target->host_path);
    encerr::Error mapped =
        oci::MapError(run.result.stdout_text, run.result.stderr_text, &*run.error, r.password,
                      {.conn = *conn, .schema = owner, .table = table});
    return Outcome::Failure(ImportFailure(mapped, "oracle_failed", "oracle_import_failed",
                                          "schema or table was not found",
                                          "The Oracle schema or table was not found."));
  }
  // A run that reports success but leaves no file is still a failure.
  if (!FileExists(target->host_path)) {
    return Outcome::Failure(encerr::Error::New("oracle_import_failed",
                                               "The Oracle table could not be imported."));
  }
  Result result;
  result.origin.kind = "oracle";
  result.origin.layer_name = table;
  result.origin.dataset = layer;
  result.origin.schema = owner;
  result.origin.table = table;
  // origin.dataset keeps the qualified layer, while layer_name and table hold the bare table name.
  result.info = GPKGInfo(target->host_path);
  return Outcome::Success(std::move(result));
}

}  // namespace mirelo::importers
