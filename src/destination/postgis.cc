/*
 * Reads a PostGIS destination's JSON through the shared database-config reader. Normalize then
 * puts the connection fields through pgconn and the schema, table and write mode through
 * NormalizeTarget. ParsePostGIS also collects the password for Secrets and writes the stored form
 * without it. DecodePostGIS rereads a stored spec, skipping any password, and ends in the same
 * Normalize, so the parsed and decoded forms follow identical rules.
 */
#include "destination/postgis.h"

#include "destination/database_config.h"
#include "encerr/error.h"
#include "pgconn/pgconn.h"
#include "source/config.h"

namespace mirelo::destination {
namespace {

constexpr char kBadJSON[] = "PostGIS destination configuration is not valid JSON.";

// Port is read as int64_t and converted by PortFromJSON. The first Get that fails stops the read,
// leaving later fields unset.
Status ReadFields(const source::ConfigReader& r, PostGISConfig* c) {
  int64_t port = 0;
  MIRELO_RETURN_IF_ERROR(r.Get("host", &c->host));
  MIRELO_RETURN_IF_ERROR(r.Get("port", &port));
  MIRELO_RETURN_IF_ERROR(r.Get("database", &c->database));
  MIRELO_RETURN_IF_ERROR(r.Get("username", &c->username));
  MIRELO_RETURN_IF_ERROR(r.Get("ssl_mode", &c->ssl_mode));
  MIRELO_RETURN_IF_ERROR(r.Get("schema", &c->schema));
  MIRELO_RETURN_IF_ERROR(r.Get("table", &c->table));
  MIRELO_RETURN_IF_ERROR(r.Get("write_mode", &c->write_mode));
  c->port = PortFromJSON(port);
  return Ok();
}

pgconn::Conn ToPGConn(const PostGISConfig& c) {
  return pgconn::Conn{c.host, c.port, c.database, c.username, c.ssl_mode};
}

// Replaces each connection field with pgconn's normalised value. The target rules give "public" as
// the default schema and supply the table and write-mode messages. Failures from both steps go
// through WrapDest, so refusals come out in the destination's terms.
mirelo::Result<PostGISConfig> Normalize(bool require_target, PostGISConfig c) {
  static constexpr TargetRules kRules{
      pgconn::ValidateSchema, pgconn::ValidateTable, "PostGIS table is required.",
      "PostGIS write mode must be create, replace, or append."};
  auto conn = pgconn::Normalize(ToPGConn(c));
  if (!conn) return Fail(pgconn::WrapDest(conn.error()));
  c.host = conn->host;
  c.port = conn->port;
  c.database = conn->database;
  c.username = conn->username;
  c.ssl_mode = conn->ssl_mode;
  if (auto st = NormalizeTarget(require_target, kRules, "public", &c.schema, &c.table,
                                &c.write_mode);
      !st) {
    return Fail(pgconn::WrapDest(st.error()));
  }
  return c;
}

}  // namespace

// Keys are written in the fixed order documented on PostGISConfig.
std::string PostGISConfigJSON(const PostGISConfig& c) {
  return source::ConfigWriter()
      .Add("host", c.host, false)
      .Add("port", c.port)
      .Add("database", c.database, false)
      .Add("username", c.username, false)
      .Add("ssl_mode", c.ssl_mode)
      .Add("schema", c.schema)
      .Add("table", c.table)
      .Add("write_mode", c.write_mode)
      .Build();
}

mirelo::Result<Parsed> ParsePostGIS(std::string_view configuration, bool require_target) {
  PostGISConfig in;
  std::string password;
  MIRELO_RETURN_IF_ERROR(ReadDatabaseConfig(
      configuration, kBadJSON, [&](const source::ConfigReader& r) -> Status {
        MIRELO_RETURN_IF_ERROR(ReadFields(r, &in));
        return r.Get("password", &password);
      }));
  MIRELO_ASSIGN_OR_RETURN(PostGISConfig c, Normalize(require_target, std::move(in)));
  // The password is passed on exactly as read, untrimmed.
  return ParsedSpec("postgis", PostGISConfigJSON(c), std::move(password));
}

mirelo::Result<PostGISConfig> DecodePostGIS(const Spec* spec, bool require_target) {
  if (spec == nullptr) {
    return Fail(encerr::Error::New("invalid_destination", "PostGIS destination is required."));
  }
  PostGISConfig in;
  MIRELO_RETURN_IF_ERROR(ReadDatabaseConfig(
      spec->configuration, kBadJSON,
      [&](const source::ConfigReader& r) { return ReadFields(r, &in); }));
  return Normalize(require_target, std::move(in));
}

// Without a target, the table and write mode are dropped and only the connection and schema
// remain.
mirelo::Result<PostGISConfig> PostGISFromSpec(const Spec* spec) { return DecodePostGIS(spec, false); }

Status ValidateSchemaName(std::string_view schema) {
  if (auto st = pgconn::ValidateSchema(schema); !st) return Fail(pgconn::WrapDest(st.error()));
  return Ok();
}

std::string LibpqConnInfo(const PostGISConfig& config) {
  return pgconn::Libpq(ToPGConn(config));
}

}  // namespace mirelo::destination
