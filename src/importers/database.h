// The database adapters: PostGIS, SQL Server, MySQL / MariaDB and Oracle
// Spatial. Each lists a database's tables (Discover) and imports one table
// or view into a GeoPackage in the job's input directory (Materialize),
// always through the GDAL tools run by its NetworkTool; none talks to a
// database itself.
//
// The adapters are immutable values, safe for parallel calls. A registry,
// when given, must outlive the adapter; an adapter without a tool answers
// "runtime_unavailable".
#ifndef MIRELO_IMPORTERS_DATABASE_H_
#define MIRELO_IMPORTERS_DATABASE_H_

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "importers/adapter.h"
#include "importers/db_listing.h"
#include "importers/source_requests.h"

namespace mirelo::gdal {
class Registry;
}  // namespace mirelo::gdal

namespace mirelo::importers {

// One listed table or view. Keys: schema (left out for MySQL), name, kind,
// has_geometry (always), geometry_type, geometry_column, crs (left out when
// empty).
struct DatabaseTable {
  std::string schema;
  std::string name;
  std::string kind;  // Oracle: "TABLE" or "VIEW"
  bool has_geometry = false;
  std::string geometry_type;
  std::string geometry_column;
  std::string crs;
  bool operator==(const DatabaseTable&) const = default;
};

// The answer of PostGIS and SQL Server: {"host", "database", "schemas"
// (always an array), "tables"?, "schema"?}.
struct SchemaListing {
  std::string host;
  std::string database;
  std::vector<std::string> schemas;
  std::vector<DatabaseTable> tables;
  std::string schema;
};
nlohmann::json SchemaListingToJSON(const SchemaListing& info);
using PostGISInfo = SchemaListing;
using SQLServerInfo = SchemaListing;

// {"host", "database", "tables"?}; tables carry no schema.
struct MySQLInfo {
  std::string host;
  std::string database;
  std::vector<DatabaseTable> tables;
};
nlohmann::json MySQLInfoToJSON(const MySQLInfo& info);

// {"host", "service_name", "schemas" (always), "tables"?, "schema"?}.
struct OracleInfo {
  std::string host;
  std::string service_name;
  std::vector<std::string> schemas;
  std::vector<DatabaseTable> tables;
  std::string schema;
};
nlohmann::json OracleInfoToJSON(const OracleInfo& info);

class PostGIS : public Adapter {
 public:
  explicit PostGIS(NetworkTool tool) : tool_(std::move(tool)) {}
  importers::Descriptor Descriptor() const override;
  std::string Kind() const override { return "postgis"; }
  mirelo::Result<PostGISInfo> Discover(const ctx::Context& c, const std::string& dir,
                               const PostGISRequest& req) const;
  Outcome Materialize(const ctx::Context& c, const Request& req) const override;

 private:
  const NetworkTool tool_;
};

class SQLServer : public Adapter {
 public:
  SQLServer(NetworkTool tool, const gdal::Registry* registry)
      : tool_(std::move(tool)), registry_(registry) {}
  importers::Descriptor Descriptor() const override;
  std::string Kind() const override { return "sqlserver"; }
  mirelo::Result<SQLServerInfo> Discover(const ctx::Context& c, const std::string& dir,
                                 const SQLServerRequest& req) const;
  Outcome Materialize(const ctx::Context& c, const Request& req) const override;

 private:
  const NetworkTool tool_;
  const gdal::Registry* const registry_;
};

class MySQL : public Adapter {
 public:
  MySQL(NetworkTool tool, const gdal::Registry* registry)
      : tool_(std::move(tool)), registry_(registry) {}
  importers::Descriptor Descriptor() const override;
  std::string Kind() const override { return "mysql"; }
  mirelo::Result<MySQLInfo> Discover(const ctx::Context& c, const std::string& dir,
                             const MySQLRequest& req) const;
  Outcome Materialize(const ctx::Context& c, const Request& req) const override;

 private:
  const NetworkTool tool_;
  const gdal::Registry* const registry_;
};

// A catalogue object of an Oracle discovery.
struct OracleObject {
  std::string name;  // OWNER.TABLE; empty: no object
  std::string schema;
  std::string table;
  std::string kind;
  std::string geometry_type;
  std::string geometry_column;
  std::string crs;
};

class Oracle : public Adapter {
 public:
  Oracle(NetworkTool tool, const gdal::Registry* registry)
      : tool_(std::move(tool)), registry_(registry) {}
  importers::Descriptor Descriptor() const override;
  std::string Kind() const override { return "oracle"; }
  mirelo::Result<OracleInfo> Discover(const ctx::Context& c, const std::string& dir,
                              const OracleRequest& req) const;
  Outcome Materialize(const ctx::Context& c, const Request& req) const override;

 private:
  const NetworkTool tool_;
  const gdal::Registry* const registry_;
};

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_DATABASE_H_
