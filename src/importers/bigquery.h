// The BigQuery adapter: lists a project's datasets and a dataset's tables,
// and imports one table or view as GeoJSON features (the first GEOGRAPHY
// column as geometry), converted to a GeoPackage when a converter is set.
// It talks to BigQuery in process through the bq client; every failure
// leaves it through bq::WrapSource, free of the key.
//
// An immutable value, safe for parallel calls; each call opens its own
// client and closes it before returning.
#ifndef MIRELO_IMPORTERS_BIGQUERY_H_
#define MIRELO_IMPORTERS_BIGQUERY_H_

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bq/client.h"
#include "importers/adapter.h"

namespace mirelo::importers {

struct BigQueryTable {
  std::string name;
  std::string type;
  bool geography = false;
  std::vector<std::string> geography_fields;
};

// {"project", "datasets"?, "dataset"?, "tables"?}
struct BigQueryInfo {
  std::string project;
  std::vector<std::string> datasets;
  std::string dataset;
  std::vector<BigQueryTable> tables;
};
nlohmann::json BigQueryInfoToJSON(const BigQueryInfo& info);

inline constexpr int64_t kBigQueryDefaultMaxBytes = 256LL << 20;
inline constexpr int64_t kBigQueryDefaultMaxFeatures = 2000000;

struct BigQueryOptions {
  bq::OpenFunc open;      // empty: bq::DefaultOpen
  GPKGConvert convert;    // empty: the GeoJSON file is the result
  int64_t max_bytes = 0;  // zero or below: 256 MiB
  int64_t max_features = 0;  // zero or below: 2,000,000
};

class BigQuery : public Adapter {
 public:
  explicit BigQuery(BigQueryOptions options) : opts_(std::move(options)) {}
  importers::Descriptor Descriptor() const override;
  std::string Kind() const override { return "bigquery"; }
  // Datasets of the project without a dataset, else the dataset's tables.
  mirelo::Result<BigQueryInfo> Discover(const ctx::Context& c,
                                        const BigQueryRequest& req) const;
  Outcome Materialize(const ctx::Context& c, const Request& req) const override;

 private:
  const BigQueryOptions opts_;
};

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_BIGQUERY_H_
