// The registry of import adapters, one per kind key. Filled while the
// conversion-job service is built and only read afterwards, so it has no
// lock.
#ifndef MIRELO_IMPORTERS_REGISTRY_H_
#define MIRELO_IMPORTERS_REGISTRY_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "importers/adapter.h"

namespace mirelo::importers {

class Registry {
 public:
  // Stores the adapter under its Kind, replacing an earlier one; a null
  // adapter is ignored.
  void Register(std::shared_ptr<const Adapter> adapter);
  // The adapter of a kind, or null when there is none.
  std::shared_ptr<const Adapter> Get(std::string_view kind) const;
  // The adapter of a kind; a missing kind is a programming error and aborts
  // with "missing import adapter: <kind>".
  const Adapter& Must(std::string_view kind) const;
  // Every registered adapter's descriptor, ordered by kind key.
  std::vector<importers::Descriptor> Descriptors() const;
  std::vector<std::string> Kinds() const;

 private:
  std::map<std::string, std::shared_ptr<const Adapter>, std::less<>> adapters_;
};

Registry NewRegistry();

// A registry holding the zero-value adapters of "upload", "url", "http",
// "featureserver", "s3", "azureblob", "gdrive" and "hub", in that order
// (stand-ins for those not built into this package's defaults).
Registry Default();

// A stand-in for a kind whose adapter is not part of this build: it
// describes the kind as not implemented and refuses every import with
// "unsupported_source" "<Name> import is not enabled.". Known kinds are
// "http", "featureserver", "s3", "azureblob", "gdrive", "hub", "postgis",
// "sqlserver", "mysql", "oracle", "duckdb", "bigquery", "snowflake",
// "geoserver", "geonode", "ogcfeatures", "stac", "ckan"; null for others.
std::shared_ptr<const Adapter> Unavailable(std::string_view kind);

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_REGISTRY_H_
