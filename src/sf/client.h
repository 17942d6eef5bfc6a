// The Snowflake client: Snowflake's SQL API v2 over httpc. One statement
// per POST /api/v2/statements at https://<account>.snowflakecomputing.com,
// the session context (warehouse, database, schema, role) in the body and
// "?" values as bindings; answers still running (202) are polled, further
// result partitions fetched, and values decoded by the result's rowType.
//
// Sign-in is per request: key-pair authentication sends a JWT (refreshed
// before it expires); the "password" method sends the password field as a
// programmatic access token, because the API takes no plain password.
//
// Failures are plain errors (the API's "code (sqlState): message", or
// tagged kNetworkTag / kEndOfInputTag) that callers pass through the
// adapters of errors.h; validation failures are coded. A client may be used
// from several threads; at most kMaxRequests requests run at once.
#ifndef MIRELO_SF_CLIENT_H_
#define MIRELO_SF_CLIENT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ctx/context.h"
#include "encerr/result.h"
#include "httpc/client.h"
#include "sf/schema.h"
#include "sf/settings.h"

namespace mirelo::sf {

inline constexpr int kMaxRequests = 4;
// The statement time-out the API is asked for, in seconds.
inline constexpr int kStatementTimeoutSeconds = 300;

struct TableInfo {
  std::string name;
  std::string type;  // "TABLE" or "VIEW"
  bool has_geometry = false;
  std::string geometry_type;  // of the first spatial column
  std::vector<std::string> geography_fields;
  std::vector<std::string> geometry_fields;
  std::string crs;  // "EPSG:4326" when the first spatial column is GEOGRAPHY
};

// One load into a table (see Client::Load).
struct LoadRequest {
  std::string database;
  std::string schema;
  std::string table;
  std::vector<Field> fields;  // the spatial column first, when there is one
  std::string write_mode;     // "create", "replace" or "append"
  int spatial_srid = 0;       // EPSG code of the data, 0 when unknown
  // One JSON object per line, keys are column names; a spatial value is
  // GeoJSON (an object or its text).
  std::string body_path;
};

struct ClientOptions {
  // Empty: the strict guard over the system resolver.
  httpc::DialGuard guard;
  // Tests only: replaces https://<account>.snowflakecomputing.com.
  std::string base_url;
  std::string ca_pem;  // tests: trusted roots instead of the system's
  std::chrono::milliseconds poll_interval{500};
  // Rows of one staging batch are bound up to about this many bytes.
  size_t load_batch_bytes = 4 << 20;
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the clock
};

class Client {
 public:
  // Validates account and user name, reads the key (key-pair sign-in) or
  // requires the token, and signs in with "SELECT CURRENT_VERSION()"; a
  // failed sign-in comes back through WrapProbe.
  static Result<std::unique_ptr<Client>> Open(const ctx::Context& c, const Config& config,
                                              const Secrets& secrets, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // AllSecrets of the credentials the client was opened with.
  const std::vector<std::string>& secrets() const;

  Status Ping(const ctx::Context& c);
  // Names that pass the validators, in the order returned.
  Result<std::vector<std::string>> Databases(const ctx::Context& c);
  // Without INFORMATION_SCHEMA.
  Result<std::vector<std::string>> Schemas(const ctx::Context& c, std::string_view database);
  // Tables and views with their spatial columns; when the information
  // schema cannot be read, the objects without spatial information.
  Result<std::vector<TableInfo>> Tables(const ctx::Context& c, std::string_view database,
                                        std::string_view schema);
  // The classified columns; a GEOMETRY primary column gets the SRID of its
  // first value. "snowflake_not_found" {table} for a table without columns.
  Result<TableSchema> Schema(const ctx::Context& c, std::string_view database,
                             std::string_view schema, std::string_view table);
  // Streams the rows of a table described by Schema: the primary spatial
  // column as a GeoJSON object, other spatial columns as WKT text,
  // semi-structured columns as JSON text, binary as Base64, dates and time
  // stamps as RFC 3339 UTC text. The context is checked before each row; a
  // callback error ends the read and is returned as it is.
  using RowFunc = std::function<Status(const nlohmann::json& row)>;
  Status Read(const ctx::Context& c, std::string_view database, std::string_view schema,
              std::string_view table, const TableSchema& described, const RowFunc& fn);
  // A missing database or schema is false, not an error.
  Result<bool> TableExists(const ctx::Context& c, std::string_view database,
                           std::string_view schema, std::string_view table);
  // Checks the write mode against the table ("create" over an existing
  // table and "append" to a missing one fail, an append is checked against
  // the table's columns), defines the table for create and replace, binds
  // the rows in batches into a transient staging table with a random name
  // in the target schema, moves them with one INSERT … SELECT (columns by
  // name ignoring case; spatial values through TO_GEOGRAPHY or TO_GEOMETRY
  // with the SRID), and drops the staging table on every way out.
  Status Load(const ctx::Context& c, const LoadRequest& req);

 private:
  class Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How the importer and the destination open clients; tests replace it.
using OpenFunc = std::function<Result<std::unique_ptr<Client>>(
    const ctx::Context&, const Config&, const Secrets&)>;
// Client::Open with default options.
Result<std::unique_ptr<Client>> DefaultOpen(const ctx::Context& c, const Config& config,
                                            const Secrets& secrets);

// The value of one column of the statement API's answer ("fixed", "real",
// "text", "boolean", "date", "time", "timestamp_*", "binary", "variant" …)
// as a row holds it. Exposed for tests.
nlohmann::json DecodeValue(std::string_view type, int scale, const nlohmann::json& raw);

}  // namespace mirelo::sf

#endif  // MIRELO_SF_CLIENT_H_
