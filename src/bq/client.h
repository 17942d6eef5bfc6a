// The BigQuery client: a small layer over the BigQuery REST API (v2) on
// the server's HTTP engine, authenticated as a Google service account (a
// JWT signed with the key's RSA private key, exchanged at Google's token
// endpoint for a bearer token that lasts the client's one operation).
//
// Every operation checks its identifiers before any request is made.
// Errors are returned as the API gave them (GoogleAPIError,
// NetworkError, or plain errors); callers pass them through WrapSource,
// WrapDest or WrapProbe, which classify them and remove the key. Ping and
// the opener classify their own failures.
//
// A client serves one request task at a time; the rest of the system only
// sees the Client interface and the OpenFunc that makes one.
#ifndef MIRELO_BQ_CLIENT_H_
#define MIRELO_BQ_CLIENT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bq/schema.h"
#include "ctx/context.h"
#include "encerr/result.h"
#include "httpc/body.h"
#include "httpc/client.h"

namespace mirelo::bq {

struct DatasetInfo {
  std::string id;
};

struct TableInfo {
  std::string id;
  std::string type;  // "TABLE" when the metadata could not be read
  bool geography = false;
  std::vector<std::string> geography_fields;
};

struct LoadRequest {
  std::string dataset;
  std::string table;
  std::vector<Field> schema;
  std::string write_mode;  // "create", "replace" or "append"
  // Newline-delimited JSON rows, read to its end by the load.
  std::shared_ptr<httpc::BodySource> body;
};

// One row: column name to exported value (texts, 64-bit integers,
// doubles, booleans, embedded JSON, null).
using RowCallback = std::function<Status(const nlohmann::json& row)>;

class Client {
 public:
  virtual ~Client() = default;
  virtual Status Close() = 0;
  // The project's datasets in listing order, invalid ids left out.
  virtual Result<std::vector<DatasetInfo>> Datasets(const ctx::Context& c) = 0;
  // One load job, waited for; its final error is the failure.
  virtual Status Load(const ctx::Context& c, const LoadRequest& req) = 0;
  // The first dataset of the project is asked for; none is still success.
  virtual Status Ping(const ctx::Context& c) = 0;
  // Every row in the service's order; a callback error ends the read and
  // comes back unchanged.
  virtual Status Read(const ctx::Context& c, std::string_view dataset,
                      std::string_view table, const RowCallback& row) = 0;
  // The judged schema (InspectSchema).
  virtual Result<TableSchema> Schema(const ctx::Context& c,
                                     std::string_view dataset,
                                     std::string_view table) = 0;
  virtual Result<bool> TableExists(const ctx::Context& c,
                                   std::string_view dataset,
                                   std::string_view table) = 0;
  // The dataset's tables with their kind and GEOGRAPHY columns; a table
  // whose metadata cannot be read is listed as "TABLE".
  virtual Result<std::vector<TableInfo>> Tables(const ctx::Context& c,
                                                std::string_view dataset) = 0;
};

// (context, project, trimmed service-account key text) -> client.
using OpenFunc = std::function<Result<std::unique_ptr<Client>>(
    const ctx::Context&, std::string_view project, std::string_view key)>;

// Where the client sends its requests. Production uses Google's fixed
// hosts and the strict address guard; only tests change these, so a key's
// own token_uri is never used.
struct Endpoints {
  std::string token_url = "https://oauth2.googleapis.com/token";
  std::string api_base = "https://bigquery.googleapis.com/bigquery/v2";
  std::string upload_base =
      "https://bigquery.googleapis.com/upload/bigquery/v2";
  httpc::DialGuard guard;  // empty: the strict guard
  std::string ca_pem;      // trusted roots replacing the system's (tests)
  std::chrono::milliseconds poll_interval{1000};
};

// The opener over the given endpoints.
OpenFunc OpenWith(Endpoints endpoints);
// The opener of production: OpenWith(Endpoints{}).
Result<std::unique_ptr<Client>> DefaultOpen(const ctx::Context& c,
                                            std::string_view project,
                                            std::string_view key);

// The opener deliveries and connection tests go through: DefaultOpen,
// unless a test has installed another (before any call; an empty function
// restores DefaultOpen).
Result<std::unique_ptr<Client>> Open(const ctx::Context& c,
                                     std::string_view project,
                                     std::string_view key);
void SetOpenForTest(OpenFunc open);

// One REST value (as the API sends it, mostly text) in its exported form
// for a column type: TIMESTAMP as RFC 3339 UTC text, NUMERIC as the exact
// fraction in lowest terms ("5/2"), TIME with nine fraction digits, JSON
// embedded, INT64 and FLOAT64 as numbers.
nlohmann::json ExportValue(std::string_view type, const nlohmann::json& v);

}  // namespace mirelo::bq

#endif  // MIRELO_BQ_CLIENT_H_
