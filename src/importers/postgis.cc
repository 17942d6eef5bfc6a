/*
 * Imports from a PostGIS database by running GDAL command-line tools through the injected tool_
 * runner. PGSettingsOf turns a request into a normalised connection, a datasource string and an
 * environment list carrying the password. Discover runs ogrinfo over that datasource, filters its
 * layers through SplitPGLayer, and reports the schemas plus, for one requested schema, its tables.
 * Materialize runs ogr2ogr to copy one validated schema.table into a GeoPackage in the job
 * directory. When a tool run fails, pgconn::MapError words the error from the tool output, the
 * password and a target built by PGTargetOf.
 */
#include <nlohmann/json.hpp>

#include "gdal/inspection.h"
#include "importers/database.h"
#include "pgconn/pgconn.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

// One layer from the ogrinfo listing. geometry_type stays empty unless the listed type counts as
// spatial, and Discover reads an empty value as has_geometry false.
struct PGLayer {
  std::string schema;
  std::string table;
  std::string geometry_type;
};

// Holds everything both tool runs need: the normalised connection, the PasswordEnv entries handed
// to the tool, and a datasource built from the connection alone, so the request's password reaches
// the tool only through env.
struct PGSettings {
  pgconn::Conn conn;
  std::vector<std::string> env;
  std::string datasource;
};

// Fails only when pgconn::Normalize rejects the host, port, database, username or SSL mode. That
// error is wrapped with WrapSource, the same wrapper used for schema and table rejections further
// down.
mirelo::Result<PGSettings> PGSettingsOf(const PostGISRequest& req) {
  mirelo::Result<pgconn::Conn> conn = pgconn::Normalize({.host = req.host,
                                                 .port = req.port,
                                                 .database = req.database,
                                                 .username = req.username,
                                                 .ssl_mode = req.ssl_mode});
  if (!conn) return Fail(pgconn::WrapSource(conn.error()));
  return PGSettings{.conn = *conn,
                    .env = pgconn::PasswordEnv(req.password),
                    .datasource = pgconn::Datasource(*conn)};
}

// Copies the connection fields and adds schema and table, giving MapError the context it words
// errors with. Discover passes the raw request schema and table here, while Materialize passes its
// trimmed and defaulted ones.
pgconn::Target PGTargetOf(const pgconn::Conn& conn, std::string schema, std::string table) {
  return {.host = conn.host, .port = conn.port, .database = conn.database,
          .username = conn.username, .ssl_mode = conn.ssl_mode,
          .schema = std::move(schema), .table = std::move(table)};
}

// A listed layer is dropped, rather than failing the whole listing, when its trimmed name is empty
// or its schema or table fails validation. SplitQualified gets "public" as its fallback schema,
// and a geometry type that IsSpatialGeometryType rejects becomes empty.
std::optional<PGLayer> SplitPGLayer(const ListedLayer& listed) {
  std::string name = strx::Trim(listed.name);
  if (name.empty()) return std::nullopt;
  auto [schema, table] = SplitQualified(name, "public");
  if (!pgconn::ValidateSchema(schema) || !pgconn::ValidateTable(table)) return std::nullopt;
  PGLayer layer{.schema = schema, .table = table, .geometry_type = ""};
  std::string type = strx::Trim(listed.geometry_type);
  if (gdal::IsSpatialGeometryType(type)) layer.geometry_type = type;
  return layer;
}

}  // namespace

// "host", "database" and "schemas" are always present, and "schemas" is an empty array when
// nothing was found. "tables" appears only with at least one table, and each row has geometry_type
// and geometry_column only when they are non-empty. "schema" is added only when one was requested.
nlohmann::json SchemaListingToJSON(const SchemaListing& info) {
  nlohmann::json out = {{"host", info.host},
                        {"database", info.database},
                        {"schemas", nlohmann::json::array()}};
  for (const std::string& s : info.schemas) out["schemas"].push_back(s);
  if (!info.tables.empty()) {
    nlohmann::json tables = nlohmann::json::array();
    for (const DatabaseTable& t : info.tables) {
      nlohmann::json row = {{"schema", t.schema}, {"name", t.name},
                            {"has_geometry", t.has_geometry}};
      if (!t.geometry_type.empty()) row["geometry_type"] = t.geometry_type;
      if (!t.geometry_column.empty()) row["geometry_column"] = t.geometry_column;
      tables.push_back(std::move(row));
    }
    out["tables"] = std::move(tables);
  }
  if (!info.schema.empty()) out["schema"] = info.schema;
  return out;
}

// Uses the same kind, title and hint as the "postgis" entry in the registry's unavailable table,
// but is reported as implemented.
Descriptor PostGIS::Descriptor() const {
  return {.kind = "postgis", .title = "Import from PostGIS",
          .hint = "Connect to PostGIS and import one table or view", .implemented = true};
}

// Checks run in a fixed order: runtime, then connection settings, then job directory. A bad host
// is therefore reported even when dir is also unusable.
mirelo::Result<PostGISInfo> PostGIS::Discover(const ctx::Context& c, const std::string& dir,
                                      const PostGISRequest& req) const {
  if (!tool_) return Fail(encerr::RuntimeDown());
  mirelo::Result<PGSettings> s = PGSettingsOf(req);
  if (!s) return Fail(s.error());
  if (Status ok = RequireJobDir(dir); !ok) return Fail(ok.error());
  // -ro opens the source read-only and -so asks for a summary, so only the layer list is fetched,
  // as JSON on stdout.
  gdal::ToolRun run = tool_(c, dir, "ogrinfo", {"-ro", "-so", "-json", s->datasource}, s->env);
  if (!run.ok()) {
    return Fail(pgconn::MapError(run.result.stdout_text, run.result.stderr_text, &*run.error,
                                 req.password, PGTargetOf(s->conn, req.schema, req.table)));
  }
  // Layers that SplitPGLayer rejects are skipped, so the result can hold fewer layers than ogrinfo
  // reported.
  std::vector<PGLayer> layers = ParseListing<PGLayer>(
      run.result.stdout_text, run.result.stderr_text, SplitPGLayer);
  PostGISInfo info;
  info.host = s->conn.host;
  info.database = s->conn.database;
  // Collects schemas in first-seen order without duplicates. The comparison is exact, so schemas
  // that differ only in letter case are listed separately.
  for (const PGLayer& l : layers) {
    if (std::find(info.schemas.begin(), info.schemas.end(), l.schema) == info.schemas.end()) {
      info.schemas.push_back(l.schema);
    }
  }
  std::string schema = strx::Trim(req.schema);
  // With no schema requested, the answer holds only the schema list, and info.schema and
  // info.tables stay empty.
  if (schema.empty()) return info;
  // Checked only now: a system schema asked for still costs a listing run,
  // but never reaches the answer.
  if (Status ok = pgconn::ValidateSchema(schema); !ok) {
    return Fail(pgconn::WrapSource(ok.error()));
  }
  info.schema = schema;
  for (const PGLayer& l : layers) {
    // Unlike the de-duplication above, this match ignores case, so a request for "PUBLIC" collects
    // the tables listed under "public".
    if (!strx::EqualFold(l.schema, schema)) continue;
    DatabaseTable t;
    t.schema = l.schema;
    t.name = l.table;
    // geometry_column is never filled here, only the type.
    t.has_geometry = !l.geometry_type.empty();
    t.geometry_type = l.geometry_type;
    info.tables.push_back(std::move(t));
  }
  return info;
}

// Unlike Discover, this checks the job directory before the connection settings. A blank schema
// falls back to "public", while a blank table goes on to ValidateTable, which decides whether it
// is accepted.
Outcome PostGIS::Materialize(const ctx::Context& c, const Request& req) const {
  if (!tool_) return Outcome::Failure(encerr::RuntimeDown());
  if (Status ok = RequireJobDir(req.job_dir); !ok) return Outcome::Failure(ok.error());
  mirelo::Result<PGSettings> s = PGSettingsOf(req.postgis);
  if (!s) return Outcome::Failure(s.error());
  std::string schema = strx::Trim(req.postgis.schema);
  if (schema.empty()) schema = "public";
  std::string table = strx::Trim(req.postgis.table);
  if (Status ok = pgconn::ValidateSchema(schema); !ok) {
    return Outcome::Failure(pgconn::WrapSource(ok.error()));
  }
  if (Status ok = pgconn::ValidateTable(table); !ok) {
    return Outcome::Failure(pgconn::WrapSource(ok.error()));
  }
  // The qualified name is the source layer argument. -nln renames the output layer to the bare
  // table name, and -lco FID=ogc_fid fixes the GeoPackage feature id column. For example, schema "
  // " and table " roads " read QualifiedLayer("public", "roads") into a layer named roads.
  std::string layer = pgconn::QualifiedLayer(schema, table);
  mirelo::Result<GPKGTarget> target = PrepareGPKGTarget(req.job_dir, table);
  if (!target) return Outcome::Failure(target.error());
  gdal::ToolRun run = tool_(c, req.job_dir, "ogr2ogr",
                            {"-f", "GPKG", target->tool_path, s->datasource, layer, "-nln",
                             table, "-lco", "FID=ogc_fid"},
                            s->env);
  if (!run.ok()) {
    // Removes whatever ogr2ogr may have left at the target before reporting, so a failed run
    // leaves no partial GeoPackage in the job directory.
    RemoveFileQuietly(target->host_path);
    encerr::Error mapped =
        pgconn::MapError(run.result.stdout_text, run.result.stderr_text, &*run.error,
                         req.postgis.password, PGTargetOf(s->conn, schema, table));
    return Outcome::Failure(ImportFailure(mapped, "postgis_failed", "postgis_import_failed",
                                          "schema or table was not found",
                                          "The PostGIS schema or table was not found."));
  }
  // A successful exit is not taken as proof of output. With no file the import still fails, with a
  // generic message instead of a mapped one.
  if (!FileExists(target->host_path)) {
    return Outcome::Failure(encerr::Error::New("postgis_import_failed",
                                               "The PostGIS table could not be imported."));
  }
  Result result;
  result.origin.kind = "postgis";
  result.origin.layer_name = table;
  // dataset keeps the schema-qualified layer, while layer_name and table keep the bare table name
  // that also names the output layer.
  result.origin.dataset = layer;
  result.origin.schema = schema;
  result.origin.table = table;
  result.info = GPKGInfo(target->host_path);
  return Outcome::Success(std::move(result));
}

}  // namespace mirelo::importers
