// Listing and importing database tables (PostGIS, SQL Server, MySQL /
// MariaDB, Oracle Spatial) for a source definition or a saved PostGIS
// destination: the definition is resolved with its credentials, the
// adapter of the kind lists or imports through the GDAL runtime in a
// scratch or job directory, and the credentials are cleared and masked
// out of any error on every way out.
//
// Every method may be called from any thread; the object holds no mutable
// state of its own.
#ifndef MIRELO_JOBS_DATABASE_IMPORT_H_
#define MIRELO_JOBS_DATABASE_IMPORT_H_

#include <memory>
#include <string_view>

#include "encerr/result.h"
#include "importers/bigquery.h"
#include "importers/database.h"
#include "importers/snowflake.h"
#include "jobs/identity.h"
#include "jobs/job_store.h"
#include "jobs/remote_import.h"
#include "source/spec.h"

namespace mirelo::jobs {

class Delivery;
class SourceResolver;

class DatabaseImports {
 public:
  // Every reference must outlive the object; runtime may be null.
  DatabaseImports(RemoteImports& frame, SourceResolver& resolver, Delivery& delivery,
                  const gdal::Runtime* runtime)
      : frame_(frame), resolver_(resolver), delivery_(delivery), gdal_(runtime) {}
  DatabaseImports(const DatabaseImports&) = delete;
  DatabaseImports& operator=(const DatabaseImports&) = delete;

  // The adapters of start-up: the network tool of the frame and the
  // runtime's driver registry.
  void RegisterAdapters(const std::function<void(std::shared_ptr<const importers::Adapter>)>& reg);

  // Listings of a definition. A saved reference lists as stored; a
  // "schema" key of the request's configuration (not blank) narrows
  // PostGIS, SQL Server and Oracle listings to that schema.
  Result<importers::PostGISInfo> DiscoverPostGISSpec(const Call& call, const source::Spec* spec);
  Result<importers::SQLServerInfo> DiscoverSQLServerSpec(const Call& call,
                                                         const source::Spec* spec);
  Result<importers::MySQLInfo> DiscoverMySQLSpec(const Call& call, const source::Spec* spec);
  Result<importers::OracleInfo> DiscoverOracleSpec(const Call& call, const source::Spec* spec);
  // Snowflake: the definition is resolved and built (so a refusal is
  // answered as such), then the kind's "unsupported_source", since its
  // client is not part of this build.
  Status DiscoverWarehouseSpec(const Call& call, const source::Spec* spec);
  // The datasets of a BigQuery project, or with a dataset (saved, or a
  // "dataset" key of the request's configuration) its tables; the key is
  // masked out of any failure.
  Result<importers::BigQueryInfo> DiscoverBigQuerySpec(const Call& call,
                                                       const source::Spec* spec);
  // Snowflake, in process: one level of the account (a "database" and a
  // "schema" hint of the request's configuration each narrow it on their
  // own), a job from one table, and the connection test.
  void SetSnowflakeMaxFeatures(int64_t cap) { snowflake_max_features_ = cap; }
  Result<importers::SnowflakeInfo> DiscoverSnowflakeSpec(const Call& call,
                                                         const source::Spec* spec);
  JobOutcome InspectSnowflake(const Call& call, const importers::SnowflakeRequest& req);
  Result<source::ProbeResult> ProbeSnowflake(const Call& call, importers::SnowflakeRequest req);
  // The schemas (and, for a schema, its tables) of a saved PostGIS
  // destination; a blank schema uses the destination's own.
  Result<importers::PostGISInfo> DiscoverPostGISDestination(const Call& call,
                                                            std::string_view destination_id,
                                                            std::string_view schema);

  // A job from one table, inspected; "empty_layer" for a table without
  // features. The request's password is the caller's to clear.
  JobOutcome InspectPostGIS(const Call& call, const importers::PostGISRequest& req);
  JobOutcome InspectSQLServer(const Call& call, const importers::SQLServerRequest& req);
  JobOutcome InspectMySQL(const Call& call, const importers::MySQLRequest& req);
  JobOutcome InspectOracle(const Call& call, const importers::OracleRequest& req);
  // The request's key is the caller's to clear.
  JobOutcome InspectBigQuery(const Call& call, const importers::BigQueryRequest& req);

  // Connection tests: the listing succeeds, with the kind's sentence.
  Result<source::ProbeResult> ProbePostGIS(const Call& call, importers::PostGISRequest req);
  Result<source::ProbeResult> ProbeSQLServer(const Call& call, importers::SQLServerRequest req);
  Result<source::ProbeResult> ProbeMySQL(const Call& call, importers::MySQLRequest req);
  Result<source::ProbeResult> ProbeOracle(const Call& call, importers::OracleRequest req);
  Result<source::ProbeResult> ProbeBigQuery(const Call& call, importers::BigQueryRequest req);

 private:
  std::shared_ptr<const importers::PostGIS> PostGISAdapter() const;
  std::shared_ptr<const importers::SQLServer> SQLServerAdapter() const;
  std::shared_ptr<const importers::MySQL> MySQLAdapter() const;
  std::shared_ptr<const importers::Oracle> OracleAdapter() const;
  std::shared_ptr<const importers::BigQuery> BigQueryAdapter() const;
  const gdal::Registry* Registry() const;
  std::shared_ptr<const importers::Snowflake> SnowflakeAdapter() const;
  std::shared_ptr<const importers::Snowflake> NewSnowflakeAdapter() const;
  JobOutcome Inspect(const Call& call, const importers::Adapter& adapter,
                     const std::function<void(importers::Request&)>& fill,
                     const dataset::Origin& seed);

  RemoteImports& frame_;
  SourceResolver& resolver_;
  Delivery& delivery_;
  const gdal::Runtime* const gdal_;
  int64_t snowflake_max_features_ = 0;  // set at start-up only
};

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_DATABASE_IMPORT_H_
