/*
 * Lists, probes and imports database sources for jobs, and registers the database and warehouse
 * adapters. The four database kinds share getters that fetch or build their adapter through
 * frame_. Discovery for a source spec goes through ListDefinition, which resolves the spec, builds
 * the connection request, lists inside a scratch directory and masks credentials in any error.
 * Inspect runs an adapter's Materialize inside a new job created by frame_ and then finishes its
 * inspection. Passwords copied into requests are wiped with WipeText after each use.
 */
#include "jobs/database_import.h"

#include <nlohmann/json.hpp>

#include "destination/postgis.h"
#include "destination/sanitize.h"
#include "gdal/runtime.h"
#include "jobs/delivery.h"
#include "jobs/source_resolution.h"
#include "source/kinds.h"
#include "source/kinds_database.h"
#include "source/kinds_warehouse.h"
#include "source/parse.h"
#include "source/wipe.h"
#include "strx/ascii.h"

namespace mirelo::jobs {
namespace {

using encerr::Error;

// The "schema" hint of a request's configuration: a non-blank string, else
// nothing (an unreadable configuration included).
std::optional<std::string> DatabaseSchemaHint(const source::Spec* spec) {
  // The key is matched case-insensitively, and the first matching key holding a string decides. A
  // matching key whose value is not a string is skipped, and a blank string yields no hint.
  if (spec == nullptr) return std::nullopt;
  nlohmann::json config;
  if (!JSONUnmarshal(spec->configuration, &config) || !config.is_object()) return std::nullopt;
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (!strx::EqualFold(it.key(), "schema") || !it.value().is_string()) continue;
    std::string value = it.value().get<std::string>();
    if (strx::IsBlank(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Resolve, build the connection request, narrow it, list it in a scratch
// directory, then mask the credentials out of any failure. The request's
// password and the resolved credentials are emptied on every way out.
template <class Req, class Info>
Result<Info> ListDefinition(
    SourceResolver& resolver, RemoteImports& frame, const Call& call, const source::Spec* spec,
    Result<Req> (*build)(const source::Spec&, const source::Secrets&), bool schema_hint,
    std::string_view fallback,
    const std::function<Result<Info>(const ctx::Context&, const std::string&, const Req&)>& list) {
  MIRELO_ASSIGN_OR_RETURN(source::Parsed parsed, resolver.ParseSource(call, spec, false));
  Result<Req> req = build(parsed.spec, parsed.secrets);
  if (!req) return Fail(req.error());
  // Only request types with a schema member take the hint, and only when the caller asks. Among
  // the callers shown, only the MySQL call passes false.
  if constexpr (requires { req->schema; }) {
    if (schema_hint) {
      if (std::optional<std::string> hint = DatabaseSchemaHint(spec)) req->schema = *hint;
    }
  }
  // The password is wiped before returning here as well, since the request was already built with
  // it.
  Result<Scratch> scratch = frame.ScratchDir();
  if (!scratch) {
    source::WipeText(req->password);
    return Fail(scratch.error());
  }
  Result<Info> info = list(call.ctx(), scratch->path, *req);
  source::WipeText(req->password);
  // The scratch directory is cleaned up before the error is inspected, so it goes whether listing
  // succeeded or not.
  scratch->Cleanup();
  // The fallback text is the message used when the error cannot be shown as it is; parsed.secrets
  // lets SanitizeError mask credentials that appear in it.
  if (!info) return Fail(source::SanitizeError(info.error(), fallback, parsed.secrets));
  return info;
}

source::ProbeResult DatabaseProbed(std::string type, std::string message) {
  source::ProbeResult out;
  out.type = std::move(type);
  out.message = std::move(message);
  return out;
}

}  // namespace

// Null when no runtime was given. The adapters built below receive that null as well.
const gdal::Registry* DatabaseImports::Registry() const {
  return gdal_ != nullptr ? gdal_->registry() : nullptr;
}

// Registers six adapters. The four database adapters share frame_'s network tool, and three of
// them also receive the GDAL registry.
void DatabaseImports::RegisterAdapters(
    const std::function<void(std::shared_ptr<const importers::Adapter>)>& reg) {
  reg(std::make_shared<importers::PostGIS>(frame_.NetworkToolFunc()));
  reg(std::make_shared<importers::SQLServer>(frame_.NetworkToolFunc(), Registry()));
  reg(std::make_shared<importers::MySQL>(frame_.NetworkToolFunc(), Registry()));
  reg(std::make_shared<importers::Oracle>(frame_.NetworkToolFunc(), Registry()));
  reg(BigQueryAdapter());
  reg(NewSnowflakeAdapter());
}

std::shared_ptr<const importers::PostGIS> DatabaseImports::PostGISAdapter() const {
  // Looked up by key through frame_. The lambda builds the adapter with the same arguments
  // RegisterAdapters uses.
  return frame_.AdapterOf<importers::PostGIS>("postgis", [this] {
    return std::make_shared<const importers::PostGIS>(frame_.NetworkToolFunc());
  });
}
std::shared_ptr<const importers::SQLServer> DatabaseImports::SQLServerAdapter() const {
  return frame_.AdapterOf<importers::SQLServer>("sqlserver", [this] {
    return std::make_shared<const importers::SQLServer>(frame_.NetworkToolFunc(), Registry());
  });
}
std::shared_ptr<const importers::MySQL> DatabaseImports::MySQLAdapter() const {
  return frame_.AdapterOf<importers::MySQL>("mysql", [this] {
    return std::make_shared<const importers::MySQL>(frame_.NetworkToolFunc(), Registry());
  });
}
std::shared_ptr<const importers::Oracle> DatabaseImports::OracleAdapter() const {
  return frame_.AdapterOf<importers::Oracle>("oracle", [this] {
    return std::make_shared<const importers::Oracle>(frame_.NetworkToolFunc(), Registry());
  });
}

Result<importers::PostGISInfo> DatabaseImports::DiscoverPostGISSpec(const Call& call,
                                                                    const source::Spec* spec) {
  auto adapter = PostGISAdapter();
  // PostGIS, SQL Server and Oracle discovery apply the request's schema hint. The adapter is
  // fetched before listing so the lambda only forwards to it.
  return ListDefinition<importers::PostGISRequest, importers::PostGISInfo>(
      resolver_, frame_, call, spec, &source::PostGISConnection, true,
      "The PostGIS database could not be listed.",
      [&](const ctx::Context& c, const std::string& dir, const importers::PostGISRequest& r) {
        return adapter->Discover(c, dir, r);
      });
}

Result<importers::SQLServerInfo> DatabaseImports::DiscoverSQLServerSpec(
    const Call& call, const source::Spec* spec) {
  auto adapter = SQLServerAdapter();
  return ListDefinition<importers::SQLServerRequest, importers::SQLServerInfo>(
      resolver_, frame_, call, spec, &source::SQLServerConnection, true,
      "The SQL Server database could not be listed.",
      [&](const ctx::Context& c, const std::string& dir, const importers::SQLServerRequest& r) {
        return adapter->Discover(c, dir, r);
      });
}

Result<importers::MySQLInfo> DatabaseImports::DiscoverMySQLSpec(const Call& call,
                                                                const source::Spec* spec) {
  auto adapter = MySQLAdapter();
  return ListDefinition<importers::MySQLRequest, importers::MySQLInfo>(
      resolver_, frame_, call, spec, &source::MySQLConnection, false,
      "The MySQL database could not be listed.",
      [&](const ctx::Context& c, const std::string& dir, const importers::MySQLRequest& r) {
        return adapter->Discover(c, dir, r);
      });
}

Result<importers::OracleInfo> DatabaseImports::DiscoverOracleSpec(const Call& call,
                                                                  const source::Spec* spec) {
  auto adapter = OracleAdapter();
  return ListDefinition<importers::OracleRequest, importers::OracleInfo>(
      resolver_, frame_, call, spec, &source::OracleConnection, true,
      "The Oracle database could not be listed.",
      [&](const ctx::Context& c, const std::string& dir, const importers::OracleRequest& r) {
        return adapter->Discover(c, dir, r);
      });
}

// A Snowflake spec is first built into a connection request. If that fails, its error is returned;
// otherwise the password, private key and passphrase are wiped. Every path then returns an error:
// the kind's unavailable error for a known type, else "unsupported_source".
Status DatabaseImports::DiscoverWarehouseSpec(const Call& call, const source::Spec* spec) {
  MIRELO_ASSIGN_OR_RETURN(source::Parsed parsed, resolver_.ParseSource(call, spec, false));
  const std::string& type = parsed.spec.type;
  if (type == "snowflake") {
    auto req = source::SnowflakeConnection(parsed.spec, parsed.secrets);
    if (!req) return Fail(req.error());
    source::WipeText(req->password);
    source::WipeText(req->private_key);
    source::WipeText(req->passphrase);
  }
  if (const source::KindRule* kind = source::FindKind(type)) {
    return Fail(source::KindUnavailable(*kind));
  }
  return Fail(encerr::Error::New("unsupported_source", "This source type is not available.",
                                 {{"type", type}}));
}

Result<importers::PostGISInfo> DatabaseImports::DiscoverPostGISDestination(
    const Call& call, std::string_view destination_id, std::string_view schema) {
  // The destination is referred to only by its trimmed id; its stored configuration and secrets
  // come from ParseConnection.
  destination::Spec ref{.type = "postgis",
                        .destination_id = strx::Trim(destination_id),
                        .configuration = ""};
  MIRELO_ASSIGN_OR_RETURN(destination::Parsed parsed, delivery_.ParseConnection(call, &ref));
  // Clears the destination secrets on every return, including the early ones from the macros
  // below.
  struct Wipe {
    destination::Secrets* s;
    ~Wipe() { s->Clear(); }
  } wipe{&parsed.secrets};
  MIRELO_ASSIGN_OR_RETURN(destination::PostGISConfig config,
                          destination::PostGISFromSpec(&parsed.spec));
  importers::PostGISRequest req;
  req.host = config.host;
  req.port = config.port;
  req.database = config.database;
  req.username = config.username;
  req.ssl_mode = config.ssl_mode;
  req.password = parsed.secrets.password;
  // An explicit, trimmed schema argument wins over the schema stored in the destination's
  // configuration.
  req.schema = strx::Trim(schema);
  if (req.schema.empty()) req.schema = strx::Trim(config.schema);
  MIRELO_ASSIGN_OR_RETURN(Scratch scratch, frame_.ScratchDir());
  Result<importers::PostGISInfo> info = PostGISAdapter()->Discover(call.ctx(), scratch.path, req);
  source::WipeText(req.password);
  scratch.Cleanup();
  if (!info) {
    return Fail(destination::SanitizeError(
        info.error(), "The PostGIS database could not be listed.", parsed.secrets));
  }
  return info;
}

JobOutcome DatabaseImports::Inspect(const Call& call, const importers::Adapter& adapter,
                                    const std::function<void(importers::Request&)>& fill,
                                    const dataset::Origin& seed) {
  // The callback runs with the new job's directory. It wipes the passwords of all four request
  // kinds after Materialize, whichever one fill set.
  JobOutcome created = frame_.CreateFromAdapter(
      call,
      [&](const std::string& job_dir) {
        importers::Request r;
        r.job_dir = job_dir;
        fill(r);
        importers::Outcome out = adapter.Materialize(call.ctx(), r);
        source::WipeText(r.postgis.password);
        source::WipeText(r.sqlserver.password);
        source::WipeText(r.mysql.password);
        source::WipeText(r.oracle.password);
        return out;
      },
      seed);
  // A failed creation is returned unchanged; only a created job goes on to inspection.
  if (!created.ok()) return created;
  return frame_.FinishInspect(call, created.job);
}

namespace {
template <class Req>
dataset::Origin DatabaseSeed(std::string kind, const Req& req) {
  dataset::Origin seed;
  seed.kind = std::move(kind);
  if constexpr (requires { req.schema; }) seed.schema = req.schema;
  seed.table = req.table;
  seed.layer_name = req.table;
  return seed;
}
}  // namespace

JobOutcome DatabaseImports::InspectPostGIS(const Call& call,
                                           const importers::PostGISRequest& req) {
  return Inspect(call, *PostGISAdapter(), [&](importers::Request& r) { r.postgis = req; },
                 DatabaseSeed("postgis", req));
}
JobOutcome DatabaseImports::InspectSQLServer(const Call& call,
                                             const importers::SQLServerRequest& req) {
  return Inspect(call, *SQLServerAdapter(), [&](importers::Request& r) { r.sqlserver = req; },
                 DatabaseSeed("sqlserver", req));
}
JobOutcome DatabaseImports::InspectMySQL(const Call& call, const importers::MySQLRequest& req) {
  return Inspect(call, *MySQLAdapter(), [&](importers::Request& r) { r.mysql = req; },
                 DatabaseSeed("mysql", req));
}
JobOutcome DatabaseImports::InspectOracle(const Call& call, const importers::OracleRequest& req) {
  return Inspect(call, *OracleAdapter(), [&](importers::Request& r) { r.oracle = req; },
                 DatabaseSeed("oracle", req));
}

// The request is taken by value, so wiping its password leaves the caller's copy untouched.
Result<source::ProbeResult> DatabaseImports::ProbePostGIS(const Call& call,
                                                          importers::PostGISRequest req) {
  MIRELO_ASSIGN_OR_RETURN(Scratch scratch, frame_.ScratchDir());
  auto info = PostGISAdapter()->Discover(call.ctx(), scratch.path, req);
  source::WipeText(req.password);
  scratch.Cleanup();
  if (!info) return Fail(info.error());
  // The message names database and host only when both are known. For example, database "gis" on
  // host "db1" reads "Connected to gis on db1.".
  if (info->host.empty() || info->database.empty()) {
    return DatabaseProbed("postgis", "Connected to PostGIS.");
  }
  return DatabaseProbed("postgis", "Connected to " + info->database + " on " + info->host + ".");
}

Result<source::ProbeResult> DatabaseImports::ProbeSQLServer(const Call& call,
                                                            importers::SQLServerRequest req) {
  MIRELO_ASSIGN_OR_RETURN(Scratch scratch, frame_.ScratchDir());
  auto info = SQLServerAdapter()->Discover(call.ctx(), scratch.path, req);
  source::WipeText(req.password);
  scratch.Cleanup();
  if (!info) return Fail(info.error());
  if (info->database.empty()) return DatabaseProbed("sqlserver", "Connected to SQL Server.");
  return DatabaseProbed("sqlserver", "Connected to " + info->database + ".");
}

Result<source::ProbeResult> DatabaseImports::ProbeMySQL(const Call& call,
                                                        importers::MySQLRequest req) {
  MIRELO_ASSIGN_OR_RETURN(Scratch scratch, frame_.ScratchDir());
  auto info = MySQLAdapter()->Discover(call.ctx(), scratch.path, req);
  source::WipeText(req.password);
  scratch.Cleanup();
  if (!info) return Fail(info.error());
  if (info->database.empty()) return DatabaseProbed("mysql", "Connected to MySQL.");
  return DatabaseProbed("mysql", "Connected to " + info->database + ".");
}

Result<source::ProbeResult> DatabaseImports::ProbeOracle(const Call& call,
                                                         importers::OracleRequest req) {
  MIRELO_ASSIGN_OR_RETURN(Scratch scratch, frame_.ScratchDir());
  auto info = OracleAdapter()->Discover(call.ctx(), scratch.path, req);
  source::WipeText(req.password);
  scratch.Cleanup();
  if (!info) return Fail(info.error());
  // Oracle reports its service name rather than a database name, so the generic message is used
  // when that name is empty.
  if (info->service_name.empty()) return DatabaseProbed("oracle", "Connected to Oracle Spatial.");
  return DatabaseProbed("oracle", "Connected to " + info->service_name + ".");
}

}  // namespace mirelo::jobs
