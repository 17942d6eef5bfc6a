// PostGIS delivery and connection test: one read-only look at the target,
// a CREATE SCHEMA when the schema is missing for a create run, then the
// ogr2ogr load; the password travels as PGPASSWORD only.
#include <nlohmann/json.hpp>

#include "destination/database_delivery.h"
#include "gdal/engine.h"
#include "gdal/runtime.h"
#include "pgconn/pgconn.h"
#include "strx/ascii.h"

namespace mirelo::destination {
namespace {

using encerr::Error;

// Messages and the code used when PostGIS errors are rewritten. Later code reads them by field
// name (code, generic_prefix, connection_container, delivery_container, denied, denied_write).
constexpr WriteRewrites kPostGISRewrites{
    "postgis_failed",
    "schema or table was not found",
    "The PostGIS operation failed",
    "The dataset could not be written to PostGIS",
    "Could not start the PostGIS connection container.",
    "Could not start the PostGIS delivery container.",
    "PostGIS denied permission for this table.",
    "PostGIS denied permission to write to this table.",
};

// Gives pgconn::MapError the full target so that its errors can name the schema and table.
pgconn::Target ToTarget(const PostGISConfig& c) {
  return pgconn::Target{c.host,     c.port,   c.database, c.username,
                        c.ssl_mode, c.schema, c.table};
}

// The GDAL datasource string, which carries no password.
std::string PGDatasource(const PostGISConfig& c) {
  return "PG:" + LibpqConnInfo(c);
}

// Error details name the host, database, schema and table only, never the username or password.
nlohmann::json Details(const PostGISConfig& c) {
  return {{"host", c.host},
          {"database", c.database},
          {"schema", c.schema},
          {"table", c.table}};
}

// Runs ogrinfo with -sql against the datasource, adding -ro when read_only. The password reaches
// the tool only through the environment built by PasswordEnv.
gdal::ToolRun ExecPostGISSQL(const ctx::Context& ctx,
                             const std::string& password,
                             const std::string& statement, bool read_only,
                             const Input& input, const PostGISConfig& c) {
  std::vector<std::string> args;
  if (read_only) args.push_back("-ro");
  args.insert(args.end(), {"-sql", statement, PGDatasource(c)});
  return input.runtime->OgrInfoNetwork(ctx, input.job_dir,
                                       pgconn::PasswordEnv(password), args);
}

struct TargetState {
  bool schema_found = false;
  bool table_found = false;
};

// One read-only statement answers both questions the write mode asks. The
// schema is compared exactly (CREATE SCHEMA keeps its case); the table
// ignoring case, since the driver launders "Roads" into "roads". The
// catalogue is read instead of information_schema, which hides what the
// role holds no privilege on. Both names passed the identifier rule and go
// in as quoted literals.
mirelo::Result<TargetState> ReadTargetState(const ctx::Context& ctx,
                                            const std::string& password,
                                            const Input& input,
                                            const PostGISConfig& c) {
  const std::string schema = pgconn::QuoteLiteral(c.schema);
  const std::string table = pgconn::QuoteLiteral(c.table);
  const std::string schema_found =
      "SELECT count(*) FROM pg_catalog.pg_namespace WHERE nspname = " + schema;
  const std::string table_found =
      "SELECT count(*) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace"
      " n ON n.oid = c.relnamespace WHERE n.nspname = " +
      schema + " AND lower(c.relname) = lower(" + table +
      ") AND c.relkind IN ('r', 'p', 'v', 'm', 'f')";
  // Both counts come back as one row, so a single ogrinfo run answers both questions.
  const std::string sql = "SELECT (" + schema_found +
                          ")::int AS schema_found, (" + table_found +
                          ")::int AS table_found";
  auto run = ExecPostGISSQL(ctx, password, sql, true, input, c);
  if (!run.ok()) {
    return Fail(MapPostGISError(run.result.stderr_text, run.result.stdout_text,
                                RunError(run), password, c));
  }
  // If either named column cannot be read from the output, the whole check fails with the generic
  // write error.
  auto has_schema = SQLAnswerValue(run.result.stdout_text, "schema_found");
  auto has_table = SQLAnswerValue(run.result.stdout_text, "table_found");
  if (!has_schema || !has_table) {
    return Fail(Error::New("postgis_failed",
                           "The dataset could not be written to PostGIS.",
                           Details(c)));
  }
  return TargetState{*has_schema > 0, *has_table > 0};
}

// The write mode checked against the target before anything is written;
// only a create run into a missing schema writes here (the schema).
// PostgreSQL checks the database privilege before IF NOT EXISTS, so an
// existing schema is never created again: a role allowed to create tables
// in public alone could not deliver at all otherwise.
Status PreparePostGISTarget(const ctx::Context& ctx,
                            const std::string& password, const Input& input,
                            const PostGISConfig& c) {
  // replace needs only the schema, and append needs both schema and table. create needs the table
  // to be absent, and it creates the schema only when that is missing. So a create into an
  // existing "public" with no table returns without running any SQL.
  MIRELO_ASSIGN_OR_RETURN(TargetState state,
                          ReadTargetState(ctx, password, input, c));
  if (c.write_mode != "create") {
    if (!state.schema_found)
      return Fail(pgconn::SchemaMissingForWrite(c.schema));
    if (c.write_mode == "append" && !state.table_found) {
      return Fail(Error::New("postgis_failed",
                             "The table does not exist. Use Create or Replace.",
                             Details(c)));
    }
    return Ok();
  }
  if (state.table_found) {
    return Fail(Error::New("postgis_failed",
                           "The table already exists. Use Replace or Append.",
                           Details(c)));
  }
  if (state.schema_found) return Ok();
  // CreateSchemaSQL can itself refuse the name, and that refusal is wrapped like the other
  // validation errors.
  auto sql = pgconn::CreateSchemaSQL(c.schema);
  if (!sql) return Fail(pgconn::WrapDest(sql.error()));
  // Not read-only, since this is the one statement here that writes.
  auto run = ExecPostGISSQL(ctx, password, *sql, false, input, c);
  if (!run.ok()) {
    return Fail(MapPostGISSchemaCreateError(run.result.stderr_text,
                                            run.result.stdout_text,
                                            RunError(run), password, c));
  }
  return Ok();
}

}  // namespace

// pgconn classifies the tool output first; RewriteWriteError then adjusts the result for the write
// mode using the PostGIS messages.
Error MapPostGISError(std::string_view stderr_text,
                      std::string_view stdout_text, const Error* run_error,
                      std::string_view password, const PostGISConfig& c) {
  Error e = pgconn::MapError(stdout_text, stderr_text, run_error, password,
                             ToTarget(c));
  return RewriteWriteError(e, c.write_mode, kPostGISRewrites);
}

// Only postgis_failed errors are recast. Permission phrases found in stderr, stdout or the
// message, lowercased, become CreateSchemaDenied. A generic failure becomes a "Cannot create
// schema" message. The connection-container and denied-table messages are swapped for their
// delivery forms, and anything else passes through unchanged.
Error MapPostGISSchemaCreateError(std::string_view stderr_text,
                                  std::string_view stdout_text,
                                  const Error* run_error,
                                  std::string_view password,
                                  const PostGISConfig& c) {
  Error e = pgconn::MapError(stdout_text, stderr_text, run_error, password,
                             ToTarget(c));
  if (!e.coded() || e.code() != "postgis_failed") return e;
  const std::string text =
      strx::Lower(std::string(stderr_text) + "\n" + std::string(stdout_text) +
                  "\n" + e.message());
  for (const char* needle :
       {"permission denied", "must be owner", "insufficient privilege"}) {
    if (text.find(needle) != std::string::npos) {
      return pgconn::CreateSchemaDenied(c.schema, e.details());
    }
  }
  // For schema "sales", a generic failure with no detail gives `Cannot create schema "sales".`,
  // and with a detail gives `Cannot create schema "sales": <detail>`.
  if (e.message().starts_with(kPostGISRewrites.generic_prefix)) {
    const nlohmann::json& details = e.details();
    std::string detail;
    if (details.is_object() && details.contains("detail") &&
        details["detail"].is_string()) {
      detail = details["detail"].get<std::string>();
    }
    const std::string head = "Cannot create schema \"" + c.schema + "\"";
    if (strx::TrimSpace(detail).empty())
      return Error::New("postgis_failed", head + ".", details);
    return Error::New("postgis_failed", head + ": " + detail, details);
  }
  // Of the load's rewrites only the container and the denied table apply.
  const WriteRewrites& r = kPostGISRewrites;
  if (e.message() == r.connection_container) {
    return Error::New(r.code, r.delivery_container, e.details());
  }
  if (e.message() == r.denied)
    return Error::New(r.code, r.denied_write, e.details());
  return e;
}

mirelo::Result<Result> DeliverPostGIS(const ctx::Context& ctx, const Spec& spec,
                                      const Secrets& secrets,
                                      const Input& input) {
  // CheckDeliverable runs before the config is decoded, so non-vector input is refused first. The
  // target check then runs before ogr2ogr, so a wrong write mode fails without loading anything.
  MIRELO_RETURN_IF_ERROR(
      CheckDeliverable(input, "PostGIS destination is for vector datasets."));
  MIRELO_ASSIGN_OR_RETURN(PostGISConfig c, DecodePostGIS(&spec, true));
  MIRELO_ASSIGN_OR_RETURN(std::string source, ContainerSource(input));
  const std::string& password = secrets.password;
  MIRELO_RETURN_IF_ERROR(PreparePostGISTarget(ctx, password, input, c));
  // Takes the write mode's flags from WriteModeArgs and promotes geometries to multi-types. The
  // layer is named schema.table, with geometry column geom and FID ogc_fid, and the destination
  // datasource comes before the source.
  std::vector<std::string> args{"-f", "PostgreSQL"};
  for (auto& a : WriteModeArgs(c.write_mode)) args.push_back(std::move(a));
  args.insert(args.end(),
              {"-nlt", "PROMOTE_TO_MULTI", "-nln", c.schema + "." + c.table,
               "-lco", "GEOMETRY_NAME=geom", "-lco", "FID=ogc_fid",
               PGDatasource(c), std::move(source)});
  auto run = input.runtime->Ogr2OgrNetwork(ctx, input.job_dir,
                                           pgconn::PasswordEnv(password), args);
  if (!run.ok()) {
    return Fail(MapPostGISError(run.result.stderr_text, run.result.stdout_text,
                                RunError(run), password, c));
  }
  // Echoes the target, leaving out the username and password.
  Result r;
  r.type = "postgis";
  r.host = c.host;
  r.database = c.database;
  r.schema = c.schema;
  r.table = c.table;
  r.write_mode = c.write_mode;
  return r;
}

mirelo::Result<ProbeResult> ProbePostGIS(const ctx::Context& ctx,
                                         const Spec& spec,
                                         const Secrets& secrets,
                                         const Input& input) {
  // The runtime is checked before decoding, because the probe cannot run without it.
  if (input.runtime == nullptr) return Fail(encerr::RuntimeDown());
  MIRELO_ASSIGN_OR_RETURN(PostGISConfig c, DecodePostGIS(&spec, false));
  auto run = input.runtime->OgrInfoNetwork(
      ctx, input.job_dir, pgconn::PasswordEnv(secrets.password),
      {"-ro", "-so", PGDatasource(c)});
  if (!run.ok()) {
    return Fail(MapPostGISError(run.result.stderr_text, run.result.stdout_text,
                                RunError(run), secrets.password, c));
  }
  // For database gis on host db at port 5432, the message reads "Connected to gis on db port
  // 5432.".
  return ProbeResult{"postgis", "Connected to " + c.database + " on " + c.host +
                                    " port " + std::to_string(c.port) + "."};
}

}  // namespace mirelo::destination
