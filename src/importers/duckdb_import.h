// The DuckDB importer: an uploaded DuckDB database file, listed (Discover)
// or with one table exported into a GeoPackage in the job's input
// directory (Materialize), through the GDAL tools run locally by its tool.
// The reading driver and its open options come from the registry.
//
// An immutable value, safe for parallel calls; the registry, when given,
// must outlive it. Without a tool it answers "runtime_unavailable".
#ifndef MIRELO_IMPORTERS_DUCKDB_IMPORT_H_
#define MIRELO_IMPORTERS_DUCKDB_IMPORT_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "importers/adapter.h"
#include "importers/db_listing.h"

namespace mirelo::gdal {
class Registry;
}

namespace mirelo::importers {

struct DuckDBListedTable {
  std::string name;
  bool has_geometry = false;
  std::string geometry_type;
  std::string geometry_column;  // only from the JSON listing
  bool operator==(const DuckDBListedTable&) const = default;
};

struct DuckDBListing {
  std::string filename;
  std::vector<DuckDBListedTable> tables;
};

// The tables of an ogrinfo listing: its JSON form, else its text form
// ("1: roads (Point)" lines) of standard output and standard error.
std::vector<DuckDBListedTable> ParseDuckDBLayers(std::string_view stdout_text,
                                                 std::string_view stderr_text);

class DuckDB : public Adapter {
 public:
  DuckDB(NetworkTool tool, const gdal::Registry* registry)
      : tool_(std::move(tool)), registry_(registry) {}
  importers::Descriptor Descriptor() const override;
  std::string Kind() const override { return "duckdb"; }
  // Stores the upload in dir/input and lists its tables.
  mirelo::Result<DuckDBListing> Discover(const ctx::Context& c, const std::string& dir,
                                         std::string_view filename,
                                         std::shared_ptr<httpc::BodySource> body) const;
  Outcome Materialize(const ctx::Context& c, const Request& req) const override;

  // The tool's whole argument list: the driver and its open options first.
  std::vector<std::string> OgrArgs(std::vector<std::string> args) const;

 private:
  Status RequireDriver() const;

  NetworkTool tool_;
  const gdal::Registry* registry_;
};

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_DUCKDB_IMPORT_H_
