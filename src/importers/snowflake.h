// The Snowflake importer: browses an account level by level (databases,
// schemas, tables and views with their spatial columns) and imports one
// table or view into a job's input directory. Rows arrive through the
// Snowflake client one by one and are written as GeoJSON features; with a
// conversion function the file then becomes a GeoPackage.
//
// The adapter holds settings only; any number of calls may run at once.
// Every failure of the warehouse reaches the caller through sf::WrapSource,
// scrubbed of the request's credentials.
#ifndef MIRELO_IMPORTERS_SNOWFLAKE_H_
#define MIRELO_IMPORTERS_SNOWFLAKE_H_

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "importers/adapter.h"
#include "importers/source_requests.h"
#include "sf/client.h"

namespace mirelo::importers {

inline constexpr int64_t kSnowflakeDefaultMaxBytes = int64_t{256} << 20;
inline constexpr int64_t kSnowflakeDefaultMaxFeatures = 2'000'000;

struct SnowflakeTable {
  std::string name;
  std::string type;
  bool has_geometry = false;
  std::string geometry_type;
  std::string crs;
  std::vector<std::string> geography_fields;
  std::vector<std::string> geometry_fields;
};

// One level of an account: {"account", "databases"?, "database"?,
// "schemas"?, "schema"?, "tables"?}, lists and names only when not empty.
struct SnowflakeInfo {
  std::string account;
  std::vector<std::string> databases;
  std::string database;
  std::vector<std::string> schemas;
  std::string schema;
  std::vector<SnowflakeTable> tables;
};
nlohmann::json SnowflakeInfoToJSON(const SnowflakeInfo& info);

struct SnowflakeOptions {
  sf::OpenFunc open;  // empty: sf::DefaultOpen
  GPKGConvert convert;  // empty: the GeoJSON file is the result
  int64_t max_bytes = 0;     // 0 or less: kSnowflakeDefaultMaxBytes
  int64_t max_features = 0;  // 0 or less: kSnowflakeDefaultMaxFeatures
};

class Snowflake : public Adapter {
 public:
  explicit Snowflake(SnowflakeOptions options) : options_(std::move(options)) {}
  importers::Descriptor Descriptor() const override;
  std::string Kind() const override { return "snowflake"; }
  // No database: the databases; a database: its schemas; both: the tables.
  mirelo::Result<SnowflakeInfo> Discover(const ctx::Context& c, const SnowflakeRequest& req) const;
  Outcome Materialize(const ctx::Context& c, const Request& req) const override;

  int64_t MaxBytes() const;
  int64_t MaxFeatures() const;

 private:
  mirelo::Result<std::unique_ptr<sf::Client>> Open(const ctx::Context& c,
                                                   const SnowflakeRequest& req) const;
  const SnowflakeOptions options_;
};

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_SNOWFLAKE_H_
