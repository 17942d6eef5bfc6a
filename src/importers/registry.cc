/*
 * Keeps import adapters in a map keyed by their Kind and builds the default set. Kinds not built
 * here come from the kUnavailable table: each UnavailableAdapter describes its kind as not
 * implemented and fails every Materialize with "unsupported_source". Default registers the
 * built-in upload, url and hub adapters plus five of these refusing ones. Callers can add or
 * replace kinds later through Register.
 */
#include "importers/registry.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "importers/hub.h"
#include "importers/upload.h"
#include "importers/url.h"

namespace mirelo::importers {
namespace {

// name is used only in the refusal message, while title and hint go into the descriptor.
struct UnavailableKind {
  std::string_view kind, name, title, hint;
};

// Eighteen kinds. The views point at string literals, so the copies adapters hold never dangle.
// Unavailable matches kind exactly, letter case included.
constexpr UnavailableKind kUnavailable[] = {
    {"http", "HTTP/API", "Import from HTTP/API",
     "Download a spatial dataset from an authenticated or configurable HTTP API"},
    {"featureserver", "FeatureServer", "Import from ArcGIS FeatureServer",
     "Connect to a public FeatureServer and import one layer"},
    {"s3", "S3", "Import from S3", "Download an object from AWS S3 or an S3-compatible endpoint"},
    {"azureblob", "Azure Blob", "Import from Azure Blob Storage",
     "Download a blob from Azure Blob Storage"},
    {"gdrive", "Google Drive", "Import from Google Drive", "Download a file from Google Drive"},
    {"hub", "Hub", "Import from Hub", "Download a dataset version from Mirelo Hub"},
    {"postgis", "PostGIS", "Import from PostGIS", "Connect to PostGIS and import one table or view"},
    {"sqlserver", "SQL Server", "Import from SQL Server",
     "Connect to SQL Server and import one table or view"},
    {"mysql", "MySQL", "Import from MySQL / MariaDB",
     "Connect to MySQL or MariaDB and import one table"},
    {"oracle", "Oracle", "Import from Oracle Spatial",
     "Connect to Oracle Spatial and import one table or view"},
    {"duckdb", "DuckDB", "Import from DuckDB", "Upload a DuckDB database and import one table"},
    {"bigquery", "BigQuery", "Import from Google BigQuery",
     "Connect to BigQuery and import one table or view"},
    {"snowflake", "Snowflake", "Import from Snowflake",
     "Connect to Snowflake and import one table or view"},
    {"geoserver", "GeoServer", "Import from GeoServer",
     "Connect to GeoServer and import a published vector layer"},
    {"geonode", "GeoNode", "Import from GeoNode", "Connect to GeoNode and import a vector dataset"},
    {"ogcfeatures", "OGC Features", "Import from OGC Features",
     "Connect to OGC API Features and WFS services"},
    {"stac", "STAC", "Import from STAC", "Discover a STAC asset and import it as a Quarvel dataset"},
    {"ckan", "CKAN", "Import from CKAN",
     "Discover a CKAN resource and import it as a Quarvel dataset"},
};

class UnavailableAdapter final : public Adapter {
 public:
  explicit UnavailableAdapter(const UnavailableKind& k) : k_(k) {}
  importers::Descriptor Descriptor() const override {
    // Always reports implemented as false, which is how callers tell these adapters apart from
    // built ones.
    return {std::string(k_.kind), std::string(k_.title), std::string(k_.hint), false};
  }
  std::string Kind() const override { return std::string(k_.kind); }
  // The context and request are ignored, so even an empty Request fails. For example, "azureblob"
  // gives "Azure Blob import is not enabled.".
  Outcome Materialize(const ctx::Context&, const Request&) const override {
    return Outcome::Failure(encerr::Error::New(
        "unsupported_source", std::string(k_.name) + " import is not enabled."));
  }

 private:
  UnavailableKind k_;
};

}  // namespace

nlohmann::json DescriptorToJSON(const Descriptor& d) {
  return {{"kind", d.kind}, {"title", d.title}, {"hint", d.hint}, {"implemented", d.implemented}};
}

void Registry::Register(std::shared_ptr<const Adapter> adapter) {
  if (!adapter) return;
  // A later adapter of the same kind replaces the earlier one. The map's std::less<> lets Get and
  // Must search with a string_view without building a string.
  adapters_[adapter->Kind()] = std::move(adapter);
}

std::shared_ptr<const Adapter> Registry::Get(std::string_view kind) const {
  auto it = adapters_.find(kind);
  if (it == adapters_.end()) return nullptr;
  return it->second;
}

const Adapter& Registry::Must(std::string_view kind) const {
  auto it = adapters_.find(kind);
  if (it == adapters_.end()) {
    // %.*s with an explicit length is needed because a string_view need not be null-terminated.
    std::fprintf(stderr, "missing import adapter: %.*s\n", static_cast<int>(kind.size()),
                 kind.data());
    std::abort();
  }
  return *it->second;
}

std::vector<Descriptor> Registry::Descriptors() const {
  std::vector<Descriptor> out;
  // Map iteration returns the descriptors sorted by kind key, not in registration order.
  for (const auto& [kind, adapter] : adapters_) out.push_back(adapter->Descriptor());
  return out;
}

std::vector<std::string> Registry::Kinds() const {
  std::vector<std::string> out;
  for (const auto& [kind, adapter] : adapters_) out.push_back(kind);
  return out;
}

Registry NewRegistry() { return Registry(); }

// Returns a fresh adapter on each call. Kinds outside the table, such as "upload", give null.
std::shared_ptr<const Adapter> Unavailable(std::string_view kind) {
  for (const UnavailableKind& k : kUnavailable) {
    if (k.kind == kind) return std::make_shared<UnavailableAdapter>(k);
  }
  return nullptr;
}

Registry Default() {
  Registry r;
  r.Register(std::make_shared<Upload>());
  r.Register(std::make_shared<URL>());
  // All five kinds are in the table, so none of these registrations is the ignored null case.
  for (std::string_view kind : {"http", "featureserver", "s3", "azureblob", "gdrive"}) {
    r.Register(Unavailable(kind));
  }
  r.Register(std::make_shared<Hub>());
  return r;
}

}  // namespace mirelo::importers
