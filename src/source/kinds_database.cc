/*
 * Parses, rechecks and turns into importer requests the four server-database kinds and the DuckDB
 * kind. Each server kind is a traits struct with Config, Request, key, malformed-JSON message and
 * static Read, Select, Encode, Normalize and ToRequest, and the templates ParseServer,
 * SourceConfig, ImportServer, ServerConnection and ApplyServerResource drive all four through the
 * same steps. The data path is JSON text read by ConfigReader into Config, then Normalize through
 * the connector's own rules, then Encode back to JSON without the password, with the password kept
 * apart in Secrets. Stored definitions are reread and normalised again before they become
 * requests, and selections are merged into a saved config and parsed anew.
 */
#include "source/kinds_database.h"

#include <cstdint>
#include <string>

#include "duckdb/duckdb.h"
#include "mssql/mssql.h"
#include "mysql/mysql.h"
#include "oci/oci.h"
#include "pgconn/pgconn.h"
#include "source/config.h"
#include "strx/ascii.h"

namespace mirelo::source {
namespace {

using encerr::Error;

// A port outside the int range still has to be refused by the connector's
// range check, not wrap into a valid one.
int ToPort(int64_t port) {
  // The check runs on the 64-bit value before the cast. 70000 and 4294972728 both become -1, which
  // the connector refuses as an invalid port. A plain int cast of 4294972728, which is 2^32 +
  // 5432, would have given 5432.
  if (port < 0 || port > 65535) return -1;
  return static_cast<int>(port);
}

// Passes a connector's refusal on under the source code.
template <class Wrap>
Status Recode(Status status, Wrap wrap) {
  // On failure the connector's error goes through wrap, for example pgconn::WrapSource, so it
  // reaches the caller under the source's code. On success the status is dropped and Ok returned.
  if (!status) return Fail(wrap(status.error()));
  return Ok();
}

// A selection replaces schema and table together, also with blanks: a
// blank schema then takes the kind's default and a blank table is refused.
template <class C>
Status SelectSchemaTable(const ConfigReader& sel, C* c) {
  // Reads into locals and assigns both fields unconditionally. As the selection tests show, a key
  // missing from the selection comes back empty, so {"schema":"s"} clears a saved table and the
  // later run check refuses it.
  std::string schema, table;
  MIRELO_RETURN_IF_ERROR(sel.Get("schema", &schema));
  MIRELO_RETURN_IF_ERROR(sel.Get("table", &table));
  c->schema = std::move(schema);
  c->table = std::move(table);
  return Ok();
}

// Traits for the "postgis" kind, consumed by the templates below. Schema and table are kept only
// when the resource is required, and the password never enters Config.
struct PostGIS {
  struct Config {
    std::string host;
    int64_t port = 0;
    std::string database, username, ssl_mode, schema, table;
  };
  using Request = importers::PostGISRequest;
  static constexpr std::string_view kKey = "postgis";
  // Passed to ConfigReader::Read. It becomes the refusal for unparsable text, for trailing text
  // after the object, and for a field of the wrong JSON type, such as a port given as "5432".
  static constexpr std::string_view kMessage =
      "PostGIS source configuration is not valid JSON.";

  // Reads every field except password. ParseServer reads the password separately, so it cannot
  // reach Encode and the stored configuration.
  static Status Read(const ConfigReader& in, Config* c) {
    MIRELO_RETURN_IF_ERROR(in.Get("host", &c->host));
    MIRELO_RETURN_IF_ERROR(in.Get("port", &c->port));
    MIRELO_RETURN_IF_ERROR(in.Get("database", &c->database));
    MIRELO_RETURN_IF_ERROR(in.Get("username", &c->username));
    MIRELO_RETURN_IF_ERROR(in.Get("ssl_mode", &c->ssl_mode));
    MIRELO_RETURN_IF_ERROR(in.Get("schema", &c->schema));
    return in.Get("table", &c->table);
  }
  static Status Select(const ConfigReader& sel, Config* c) {
    return SelectSchemaTable(sel, c);
  }
  // Key order here fixes the order of the written JSON. Empty schema and table are left out, as
  // the create and stored rows of the tests show, so a connection-only record ends at ssl_mode.
  static std::string Encode(const Config& c) {
    return ConfigWriter()
        .Add("host", c.host, false)
        .Add("port", c.port)
        .Add("database", c.database, false)
        .Add("username", c.username, false)
        .Add("ssl_mode", c.ssl_mode)
        .Add("schema", c.schema)
        .Add("table", c.table)
        .Build();
  }
  static Result<Config> Normalize(const KindFlags& flags, Config c,
                                  std::string_view password) {
    // The connector normalises the connection and fills its defaults. The tests show trimmed host,
    // database and username, port 5432 and ssl_mode "prefer" when absent, and a lower-cased mode
    // such as "REQUIRE" becoming "require".
    Result<pgconn::Conn> conn = pgconn::Normalize({.host = c.host,
                                                   .port = ToPort(c.port),
                                                   .database = c.database,
                                                   .username = c.username,
                                                   .ssl_mode = c.ssl_mode});
    if (!conn) return Fail(pgconn::WrapSource(conn.error()));
    // Copies back the connector's normalised values, so Encode writes the canonical form and not
    // the input's.
    c.host = conn->host;
    c.port = conn->port;
    c.database = conn->database;
    c.username = conn->username;
    c.ssl_mode = conn->ssl_mode;
    // Blankness is judged after TrimSpace, so "   " is refused when required. The password itself
    // is never trimmed: " pw " goes into Secrets as sent.
    if (flags.require_secrets && strx::TrimSpace(password).empty()) {
      return Fail(
          Error::New("invalid_source", "A PostGIS password is required."));
    }
    // Create and stored rows drop any schema or table given, so a saved connection never carries a
    // selection.
    if (!flags.require_resource) {
      c.schema.clear();
      c.table.clear();
      return c;
    }
    // Trimming and defaulting come before validation, so a schema of " " becomes "public" and is
    // then checked like any named schema. A reserved one such as "pg_temp" is refused.
    c.schema = strx::Trim(c.schema);
    if (c.schema.empty()) c.schema = "public";
    MIRELO_RETURN_IF_ERROR(
        Recode(pgconn::ValidateSchema(c.schema), pgconn::WrapSource));
    MIRELO_RETURN_IF_ERROR(
        Recode(pgconn::ValidateTable(c.table), pgconn::WrapSource));
    // The table is checked as given and then stored trimmed; " roads " is written as "roads".
    c.table = strx::Trim(c.table);
    return c;
  }
  // Called only with a Config that came through Normalize, where the port is within 0..65535, so
  // the narrowing cast keeps its value. The password comes from secrets, never from the
  // configuration.
  static Request ToRequest(const Config& c, const Secrets& secrets) {
    return {.host = c.host,
            .port = static_cast<int>(c.port),
            .database = c.database,
            .username = c.username,
            .password = secrets.password,
            .ssl_mode = c.ssl_mode,
            .schema = c.schema,
            .table = c.table};
  }
};

// Traits for "sqlserver". They follow PostGIS but add the encryption mode and trust flag, and the
// default schema is "dbo". The tests show defaults of port 1433 and encrypt_mode "required".
struct SQLServer {
  struct Config {
    std::string host;
    int64_t port = 0;
    std::string database, username, encrypt_mode;
    bool trust_server_certificate = false;
    std::string schema, table;
  };
  using Request = importers::SQLServerRequest;
  static constexpr std::string_view kKey = "sqlserver";
  static constexpr std::string_view kMessage =
      "SQL Server source configuration is not valid JSON.";

  static Status Read(const ConfigReader& in, Config* c) {
    MIRELO_RETURN_IF_ERROR(in.Get("host", &c->host));
    MIRELO_RETURN_IF_ERROR(in.Get("port", &c->port));
    MIRELO_RETURN_IF_ERROR(in.Get("database", &c->database));
    MIRELO_RETURN_IF_ERROR(in.Get("username", &c->username));
    MIRELO_RETURN_IF_ERROR(in.Get("encrypt_mode", &c->encrypt_mode));
    // A boolean field. A text value such as "yes" fails the read and yields the kind's
    // not-valid-JSON message.
    MIRELO_RETURN_IF_ERROR(
        in.Get("trust_server_certificate", &c->trust_server_certificate));
    MIRELO_RETURN_IF_ERROR(in.Get("schema", &c->schema));
    return in.Get("table", &c->table);
  }
  static Status Select(const ConfigReader& sel, Config* c) {
    return SelectSchemaTable(sel, c);
  }
  static std::string Encode(const Config& c) {
    return ConfigWriter()
        .Add("host", c.host, false)
        .Add("port", c.port)
        .Add("database", c.database, false)
        .Add("username", c.username, false)
        .Add("encrypt_mode", c.encrypt_mode)
        .Add("trust_server_certificate", c.trust_server_certificate)
        .Add("schema", c.schema)
        .Add("table", c.table)
        .Build();
  }
  static Result<Config> Normalize(const KindFlags& flags, Config c,
                                  std::string_view password) {
    // The connector lower-cases and checks the mode; " Optional " becomes "optional", and "strict"
    // is refused with the connector's message and details.
    Result<mssql::Conn> conn = mssql::Normalize(
        {.host = c.host,
         .port = ToPort(c.port),
         .database = c.database,
         .username = c.username,
         .encrypt_mode = c.encrypt_mode,
         .trust_server_certificate = c.trust_server_certificate});
    if (!conn) return Fail(mssql::WrapSource(conn.error()));
    c.host = conn->host;
    c.port = conn->port;
    c.database = conn->database;
    c.username = conn->username;
    c.encrypt_mode = conn->encrypt_mode;
    c.trust_server_certificate = conn->trust_server_certificate;
    // Only an all-blank password fails here. Any other content goes through untouched.
    if (flags.require_secrets && strx::TrimSpace(password).empty()) {
      return Fail(
          Error::New("invalid_source", "A SQL Server password is required."));
    }
    if (!flags.require_resource) {
      c.schema.clear();
      c.table.clear();
      return c;
    }
    c.schema = strx::Trim(c.schema);
    // The schema is trimmed and, when blank, set to "dbo" before validation, as ImportSQLServer
    // with no schema shows.
    if (c.schema.empty()) c.schema = "dbo";
    MIRELO_RETURN_IF_ERROR(
        Recode(mssql::ValidateSchema(c.schema), mssql::WrapSource));
    MIRELO_RETURN_IF_ERROR(
        Recode(mssql::ValidateTable(c.table), mssql::WrapSource));
    c.table = strx::Trim(c.table);
    return c;
  }
  static Request ToRequest(const Config& c, const Secrets& secrets) {
    return {.host = c.host,
            .port = static_cast<int>(c.port),
            .database = c.database,
            .username = c.username,
            .password = secrets.password,
            .encrypt_mode = c.encrypt_mode,
            .trust_server_certificate = c.trust_server_certificate,
            .schema = c.schema,
            .table = c.table};
  }
};

// Traits for "mysql", which has no schema. Select reads only the table, so a schema in a selection
// is ignored, and the default port is 3306.
struct MySQL {
  struct Config {
    std::string host;
    int64_t port = 0;
    std::string database, username, table;
  };
  using Request = importers::MySQLRequest;
  static constexpr std::string_view kKey = "mysql";
  static constexpr std::string_view kMessage =
      "MySQL source configuration is not valid JSON.";

  static Status Read(const ConfigReader& in, Config* c) {
    MIRELO_RETURN_IF_ERROR(in.Get("host", &c->host));
    MIRELO_RETURN_IF_ERROR(in.Get("port", &c->port));
    MIRELO_RETURN_IF_ERROR(in.Get("database", &c->database));
    MIRELO_RETURN_IF_ERROR(in.Get("username", &c->username));
    return in.Get("table", &c->table);
  }
  static Status Select(const ConfigReader& sel, Config* c) {
    std::string table;
    MIRELO_RETURN_IF_ERROR(sel.Get("table", &table));
    c->table = std::move(table);
    return Ok();
  }
  static std::string Encode(const Config& c) {
    return ConfigWriter()
        .Add("host", c.host, false)
        .Add("port", c.port)
        .Add("database", c.database, false)
        .Add("username", c.username, false)
        .Add("table", c.table)
        .Build();
  }
  static Result<Config> Normalize(const KindFlags& flags, Config c,
                                  std::string_view password) {
    Result<mysql::Conn> conn = mysql::Normalize({.host = c.host,
                                                 .port = ToPort(c.port),
                                                 .database = c.database,
                                                 .username = c.username});
    if (!conn) return Fail(mysql::WrapSource(conn.error()));
    c.host = conn->host;
    c.port = conn->port;
    c.database = conn->database;
    c.username = conn->username;
    // The connector's password rule is used instead of a blank check. As the tests show, it
    // refuses a missing password and one holding a comma or equals sign, such as "a,host=evil",
    // but only when credentials are required. A stored row keeps "a,b" in Secrets.
    if (flags.require_secrets) {
      MIRELO_RETURN_IF_ERROR(
          Recode(mysql::ValidatePassword(password), mysql::WrapSource));
    }
    if (!flags.require_resource) {
      c.table.clear();
      return c;
    }
    // No schema default applies; the table is validated, then stored trimmed.
    MIRELO_RETURN_IF_ERROR(
        Recode(mysql::ValidateTable(c.table), mysql::WrapSource));
    c.table = strx::Trim(c.table);
    return c;
  }
  static Request ToRequest(const Config& c, const Secrets& secrets) {
    return {.host = c.host,
            .port = static_cast<int>(c.port),
            .database = c.database,
            .username = c.username,
            .password = secrets.password,
            .table = c.table};
  }
};

// Traits for "oracle", addressed by service_name instead of database. The default port is 1521,
// and a blank schema falls back to the normalised username.
struct Oracle {
  struct Config {
    std::string host;
    int64_t port = 0;
    std::string service_name, username, schema, table;
  };
  using Request = importers::OracleRequest;
  static constexpr std::string_view kKey = "oracle";
  static constexpr std::string_view kMessage =
      "Oracle Spatial source configuration is not valid JSON.";

  static Status Read(const ConfigReader& in, Config* c) {
    MIRELO_RETURN_IF_ERROR(in.Get("host", &c->host));
    MIRELO_RETURN_IF_ERROR(in.Get("port", &c->port));
    MIRELO_RETURN_IF_ERROR(in.Get("service_name", &c->service_name));
    MIRELO_RETURN_IF_ERROR(in.Get("username", &c->username));
    MIRELO_RETURN_IF_ERROR(in.Get("schema", &c->schema));
    return in.Get("table", &c->table);
  }
  static Status Select(const ConfigReader& sel, Config* c) {
    return SelectSchemaTable(sel, c);
  }
  static std::string Encode(const Config& c) {
    return ConfigWriter()
        .Add("host", c.host, false)
        .Add("port", c.port)
        .Add("service_name", c.service_name, false)
        .Add("username", c.username, false)
        .Add("schema", c.schema)
        .Add("table", c.table)
        .Build();
  }
  static Result<Config> Normalize(const KindFlags& flags, Config c,
                                  std::string_view password) {
    Result<oci::Conn> conn = oci::Normalize({.host = c.host,
                                             .port = ToPort(c.port),
                                             .service_name = c.service_name,
                                             .username = c.username});
    // A missing service name is refused here with the connector's message, before any password or
    // resource check.
    if (!conn) return Fail(oci::WrapSource(conn.error()));
    c.host = conn->host;
    c.port = conn->port;
    c.service_name = conn->service_name;
    c.username = conn->username;
    // When required, the connector refuses a password that contains "/" or "@", for example
    // "p@other". A stored row passes it on unchanged.
    if (flags.require_secrets) {
      MIRELO_RETURN_IF_ERROR(
          Recode(oci::ValidatePassword(password), oci::WrapSource));
    }
    if (!flags.require_resource) {
      c.schema.clear();
      c.table.clear();
      return c;
    }
    c.schema = strx::Trim(c.schema);
    // The username was copied back from the connector first, so the default is the normalised
    // name: " scott " gives schema "scott". A username such as "SYS" thus becomes a schema that
    // ValidateSchema refuses.
    if (c.schema.empty()) c.schema = c.username;
    MIRELO_RETURN_IF_ERROR(
        Recode(oci::ValidateSchema(c.schema), oci::WrapSource));
    MIRELO_RETURN_IF_ERROR(
        Recode(oci::ValidateTable(c.table), oci::WrapSource));
    c.table = strx::Trim(c.table);
    return c;
  }
  static Request ToRequest(const Config& c, const Secrets& secrets) {
    return {.host = c.host,
            .port = static_cast<int>(c.port),
            .service_name = c.service_name,
            .username = c.username,
            .password = secrets.password,
            .schema = c.schema,
            .table = c.table};
  }
};

// Shared parse for the server kinds. It reads the JSON, reads the kind's fields and the password,
// normalises under the flags, then re-encodes, so the configuration it returns is canonical and
// holds no password.
template <class K>
Result<Parsed> ParseServer(std::string_view configuration,
                           const KindFlags& flags) {
  MIRELO_ASSIGN_OR_RETURN(
      ConfigReader in,
      ConfigReader::Read(configuration, std::string(K::kMessage)));
  typename K::Config config;
  MIRELO_RETURN_IF_ERROR(K::Read(in, &config));
  Secrets given;
  // The password is read from the same object but kept out of Config. A missing key leaves it
  // empty, which only the require_secrets checks refuse.
  MIRELO_RETURN_IF_ERROR(in.Get("password", &given.password));
  // Normalize sees the password only to check it. It is not altered and comes back through
  // given.password.
  MIRELO_ASSIGN_OR_RETURN(
      config, K::Normalize(flags, std::move(config), given.password));
  Parsed out;
  out.spec.type = std::string(K::kKey);
  // Encode never writes a password, so spec.configuration is safe to store; only out.secrets holds
  // it.
  out.spec.configuration = K::Encode(config);
  out.secrets.password = given.password;
  return out;
}

// The stored configuration, read without its credentials and checked again.
template <class K>
Result<typename K::Config> SourceConfig(const Spec& spec,
                                        bool require_resource) {
  // A "password" key left in the stored configuration is never read here, so requests always take
  // the password from the caller's secrets. The test with "from-config" shows this.
  MIRELO_ASSIGN_OR_RETURN(
      ConfigReader in,
      ConfigReader::Read(spec.configuration, std::string(K::kMessage)));
  typename K::Config config;
  MIRELO_RETURN_IF_ERROR(K::Read(in, &config));
  // Credentials are never required here because the password is absent; the empty string only
  // satisfies the signature.
  return K::Normalize(
      {.require_secrets = false, .require_resource = require_resource},
      std::move(config), "");
}

// Rechecks the stored row as for a run, so a saved connection without a table is refused with the
// kind's "table is required" message before any request is built.
template <class K>
Result<typename K::Request> ImportServer(const Spec& spec,
                                         const Secrets& secrets) {
  MIRELO_ASSIGN_OR_RETURN(typename K::Config config,
                          SourceConfig<K>(spec, true));
  return K::ToRequest(config, secrets);
}

// With require_resource false, Normalize clears schema and table, so the request connects but
// names no table, even when the stored row has one.
template <class K>
Result<typename K::Request> ServerConnection(const Spec& spec,
                                             const Secrets& secrets) {
  MIRELO_ASSIGN_OR_RETURN(typename K::Config config,
                          SourceConfig<K>(spec, false));
  return K::ToRequest(config, secrets);
}

// Merges a per-use selection into a saved definition. The saved config is read, the selection
// overlays its resource fields, and the result is encoded and parsed again as for a run, so the
// schema default and table checks apply to the merged values.
template <class K>
Result<Spec> ApplyServerResource(const Spec& saved,
                                 std::string_view selection) {
  MIRELO_ASSIGN_OR_RETURN(
      ConfigReader in,
      ConfigReader::Read(saved.configuration, std::string(K::kMessage)));
  typename K::Config config;
  MIRELO_RETURN_IF_ERROR(K::Read(in, &config));
  // Uses its own reader, whose malformed, wrong-typed or trailing-text input fails with "Source
  // resource configuration is not valid JSON.". A blank selection such as "  " reaches the table
  // check instead.
  MIRELO_ASSIGN_OR_RETURN(ConfigReader sel,
                          ConfigReader::ReadResource(selection));
  MIRELO_RETURN_IF_ERROR(K::Select(sel, &config));
  // The round trip through Encode and ParseServer renormalises the saved connection too, so a
  // saved row lacking a port comes back with the default.
  MIRELO_ASSIGN_OR_RETURN(
      Parsed parsed,
      ParseServer<K>(K::Encode(config),
                     {.require_secrets = false, .require_resource = true}));
  // ParseServer leaves source_id empty; the saved one is restored trimmed.
  parsed.spec.source_id = strx::Trim(saved.source_id);
  return std::move(parsed.spec);
}

}  // namespace

// These entry points are the parse functions named in the kind table.
Result<Parsed> ParsePostGIS(std::string_view configuration,
                            const KindFlags& flags) {
  return ParseServer<PostGIS>(configuration, flags);
}
Result<Parsed> ParseSQLServer(std::string_view configuration,
                              const KindFlags& flags) {
  return ParseServer<SQLServer>(configuration, flags);
}
Result<Parsed> ParseMySQL(std::string_view configuration,
                          const KindFlags& flags) {
  return ParseServer<MySQL>(configuration, flags);
}
Result<Parsed> ParseOracle(std::string_view configuration,
                           const KindFlags& flags) {
  return ParseServer<Oracle>(configuration, flags);
}

// DuckDB has no connection fields and no password. Any "password" key is ignored, and the parse
// never produces Secrets.
Result<Parsed> ParseDuckDB(std::string_view configuration,
                           const KindFlags& flags) {
  MIRELO_ASSIGN_OR_RETURN(
      ConfigReader in,
      ConfigReader::Read(configuration,
                         "DuckDB source configuration is not valid JSON."));
  std::string table;
  MIRELO_RETURN_IF_ERROR(in.Get("table", &table));
  // The table is always trimmed but checked only when a resource is required. A stored row keeps "
  // a b " as "a b", while "../x" is refused once the resource is required.
  table = strx::Trim(table);
  if (flags.require_resource) {
    MIRELO_RETURN_IF_ERROR(
        Recode(duckdb::ValidateTable(table), duckdb::WrapSource));
  }
  Parsed out;
  out.spec.type = "duckdb";
  // An empty table is left out, so a bare "{}" comes back as "{}".
  out.spec.configuration = ConfigWriter().Add("table", table).Build();
  return out;
}

// The import builders require the stored table; the password comes only from secrets.
Result<importers::PostGISRequest> ImportPostGIS(const Spec& spec,
                                                const Secrets& secrets) {
  return ImportServer<PostGIS>(spec, secrets);
}
Result<importers::SQLServerRequest> ImportSQLServer(const Spec& spec,
                                                    const Secrets& secrets) {
  return ImportServer<SQLServer>(spec, secrets);
}
Result<importers::MySQLRequest> ImportMySQL(const Spec& spec,
                                            const Secrets& secrets) {
  return ImportServer<MySQL>(spec, secrets);
}
Result<importers::OracleRequest> ImportOracle(const Spec& spec,
                                              const Secrets& secrets) {
  return ImportServer<Oracle>(spec, secrets);
}

// The connection builders never require a table and always return empty schema and table.
Result<importers::PostGISRequest> PostGISConnection(const Spec& spec,
                                                    const Secrets& secrets) {
  return ServerConnection<PostGIS>(spec, secrets);
}
Result<importers::SQLServerRequest> SQLServerConnection(
    const Spec& spec, const Secrets& secrets) {
  return ServerConnection<SQLServer>(spec, secrets);
}
Result<importers::MySQLRequest> MySQLConnection(const Spec& spec,
                                                const Secrets& secrets) {
  return ServerConnection<MySQL>(spec, secrets);
}
Result<importers::OracleRequest> OracleConnection(const Spec& spec,
                                                  const Secrets& secrets) {
  return ServerConnection<Oracle>(spec, secrets);
}

// Selection mergers. The result keeps the saved type and a trimmed source_id, and holds no
// credentials.
Result<Spec> ApplyPostGISResource(const Spec& saved,
                                  std::string_view selection) {
  return ApplyServerResource<PostGIS>(saved, selection);
}
Result<Spec> ApplySQLServerResource(const Spec& saved,
                                    std::string_view selection) {
  return ApplyServerResource<SQLServer>(saved, selection);
}
Result<Spec> ApplyMySQLResource(const Spec& saved, std::string_view selection) {
  return ApplyServerResource<MySQL>(saved, selection);
}
Result<Spec> ApplyOracleResource(const Spec& saved,
                                 std::string_view selection) {
  return ApplyServerResource<Oracle>(saved, selection);
}

}  // namespace mirelo::source
