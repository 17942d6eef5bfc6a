// The import adapter contract: one adapter per source kind turns a source
// into the input of a conversion job. It writes the dataset into the
// "input" directory of the job's workspace and reports where the data came
// from (Origin) and what it is (Info).
//
// Adapters are values holding settings only; a settings record is not
// changed after registration, and Materialize may run for many requests at
// once, each on its own request and job directory.
#ifndef MIRELO_IMPORTERS_ADAPTER_H_
#define MIRELO_IMPORTERS_ADAPTER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ctx/context.h"
#include "dataset/catalog.h"
#include "dataset/info.h"
#include "dataset/origin.h"
#include "encerr/error.h"
#include "encerr/result.h"
#include "blobstore/settings.h"
#include "httpc/body.h"
#include "importers/source_requests.h"
#include "importers/web_requests.h"
#include "objectstore/settings.h"
#include "security/archive.h"

namespace mirelo::importers {

struct Descriptor {
  std::string kind;
  std::string title;
  std::string hint;
  bool implemented = false;
  bool operator==(const Descriptor&) const = default;
};
// {"kind", "title", "hint", "implemented"}
nlohmann::json DescriptorToJSON(const Descriptor& d);

// One query parameter, header or form field of an HTTP/API request.
struct HTTPPair {
  std::string key;
  std::string value;
};

// The configured HTTP/API request of the "http" kind.
struct HTTPRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<HTTPPair> headers;
  std::vector<HTTPPair> query;
  std::string auth_type;  // "none", "basic", "bearer", "api_key"
  std::string username;   // basic only
  std::string password;   // the one credential: password, token or API key
  std::string api_key_name;
  std::string api_key_in;  // "header" or "query"
  std::string body_type;   // "json" or "form" (POST only)
  std::string json_body;
  std::vector<HTTPPair> form;
};

struct GDriveRequest {
  std::string connection_id;
  std::string file_id;
  std::string file_name;
  std::string email;
  std::string access_token;  // added from the stored Drive connection
};

struct DuckDBRequest {
  std::string filename;
  std::string table;
};

struct BigQueryRequest {
  std::string project;
  std::string dataset;
  std::string table;
  std::string credentials;  // the service-account JSON key text
};

// Everything one materialisation needs; each adapter reads only its own
// fields. The caller owns the job directory and everything it points at,
// and bounds the call with the context it passes to Materialize.
struct Request {
  // The job's workspace; the dataset goes into its "input" subdirectory.
  std::string job_dir;
  // The name the user gave an upload, and its bytes (read once).
  std::string filename;
  std::shared_ptr<httpc::BodySource> body;
  // The source address (url, featureserver).
  std::string url;
  // The FeatureServer layer chosen; wins over a layer inside url.
  std::optional<int64_t> layer_id;
  HTTPRequest http;
  GDriveRequest gdrive;
  DuckDBRequest duckdb;
  BigQueryRequest bigquery;
  // The object of an "s3" import, with its decrypted keys.
  objectstore::Config s3;
  // The blob of an "azureblob" import, with its decrypted credential.
  blobstore::Config azureblob;
  PostGISRequest postgis;
  SQLServerRequest sqlserver;
  MySQLRequest mysql;
  OracleRequest oracle;
  // The chosen asset of a "stac" import, the resource of a "ckan" one.
  STACRequest stac;
  CKANRequest ckan;
  // The collection of an "ogcfeatures" import.
  OGCFeaturesRequest ogc;
  SnowflakeRequest snowflake;
  // The layer of a "geoserver" import, with its password.
  GeoServerRequest geoserver;
  // The dataset of a "geonode" import, with its credential.
  GeoNodeRequest geonode;
  // The dataset version of a "hub" import, with its token.
  HubRequest hub;
  // The driver registry used to identify a stored file; null without a
  // GDAL runtime. Must outlive the call.
  const dataset::Catalog* catalog = nullptr;
  // Archive limits for unpacking.
  security::ZipLimits zip;
};

// What a materialisation reports. Adapters never copy credentials here.
// A caveat about a result the job should carry, e.g. a partial download.
struct ResultWarning {
  std::string code;
  std::string message;
};

struct Result {
  dataset::Origin origin;
  std::shared_ptr<dataset::Info> info;
  std::vector<ResultWarning> warnings;
};

// One of three outcomes: a result and no error; an error and no result
// (nothing usable was saved); or a result whose Info is partial (only
// source_path, filename and size) together with the identification error,
// when the file was saved but not recognised.
struct Outcome {
  std::optional<Result> result;
  std::optional<encerr::Error> error;

  bool ok() const { return !error.has_value(); }
  static Outcome Success(Result r) { return Outcome{std::move(r), std::nullopt}; }
  static Outcome Failure(encerr::Error e) { return Outcome{std::nullopt, std::move(e)}; }
};

// Converts a vector file an adapter wrote into a GeoPackage with the GDAL
// runtime: (context, job dir, source path, destination path, CRS text
// "EPSG:n" or empty). Fails with a coded error the adapter passes on.
using GPKGConvert = std::function<Status(const ctx::Context&, const std::string& job_dir,
                                         const std::string& src, const std::string& dst,
                                         const std::string& crs)>;

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual importers::Descriptor Descriptor() const = 0;
  // The kind key, a constant of the adapter.
  virtual std::string Kind() const = 0;
  virtual Outcome Materialize(const ctx::Context& c, const Request& req) const = 0;
};

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_ADAPTER_H_
