// The driver registry: which GDAL drivers the tool image offers, what users
// may see and choose, and how files are matched to drivers. Built once by
// discovery at start-up, read-only afterwards (no lock needed).
#ifndef MIRELO_GDAL_REGISTRY_H_
#define MIRELO_GDAL_REGISTRY_H_

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/catalog.h"
#include "encerr/result.h"

namespace mirelo::ctx {
class Context;
}

namespace mirelo::gdal {

class Tools;

struct DriverOption {
  std::string name;
  std::string type;
  std::string default_value;
  std::string description;
  std::vector<std::string> values;
};

// One usable GDAL driver.
struct Driver {
  std::string id;    // GDAL short name, as the image reports it
  std::string name;  // display name
  std::string kind;  // "vector", "raster" or "both"
  bool read = false;
  bool create = false;
  bool create_copy = false;
  bool multidimensional = false;
  bool virtual_io = false;
  std::vector<std::string> extensions;  // lower case, no dot; first is main
  std::string mime;
  bool common = false;
  bool multi_file = false;
  bool multi_layer = false;
  bool directory = false;
  std::string connection_prefix;
  std::vector<DriverOption> creation_options;
  std::vector<DriverOption> open_options;
  std::vector<DriverOption> layer_create_options;
};

// A driver the image has but users never see.
struct FilteredDriver {
  std::string id;
  std::string name;
  std::string reason;  // "database", "network", "internal", "unsupported_runtime"
};

// One driver entry of the discovery dump (or of a --formats listing).
struct DumpDriver {
  std::string short_name;
  std::string long_name;
  bool raster = false;
  bool vector = false;
  bool multidim = false;
  bool open = false;
  bool create = false;
  bool createcopy = false;
  bool virtualio = false;
  bool multiple_layers = false;
  std::vector<std::string> extensions;
  std::string mime;
  std::string connection_prefix;
  std::vector<DriverOption> creation_options;
  std::vector<DriverOption> open_options;
  std::vector<DriverOption> layer_creation_options;
};

using Helpers = std::map<std::string, bool>;

class Registry : public dataset::Catalog {
 public:
  // An empty registry: identifies nothing, answers the fixed rules.
  Registry() = default;

  std::vector<Driver> all;
  std::vector<Driver> vector;
  std::vector<Driver> raster;
  std::vector<Driver> vector_input;
  std::vector<Driver> vector_output;
  std::vector<Driver> raster_input;
  std::vector<Driver> raster_output;
  std::vector<FilteredDriver> filtered;  // sorted by lower-cased id
  int64_t total_raw = 0;
  std::optional<Helpers> helpers;  // absent after the --formats fallback

  // A registered driver by id, compared without letter case.
  const Driver* ByID(std::string_view id) const;
  // A hidden database driver by id, compared without letter case.
  const Driver* DatabaseDriver(std::string_view id) const;
  // Registered drivers claiming an extension (dot and case ignored), in
  // discovery order.
  std::vector<const Driver*> DriversForExt(std::string_view ext) const;
  // The value of a helper probe; false when absent.
  bool Helper(std::string_view name) const;

  // dataset::Catalog
  dataset::Identification IdentifyFile(std::string_view name) const override;
  bool IsDatasetDir(std::string_view name) const override;
  bool IsSidecar(std::string_view base_name) const override;

  // Adds a registered driver to every list and index it belongs to.
  void Register(const Driver& d);
  void AddDatabase(const Driver& d);

 private:
  std::map<std::string, Driver> by_id_;
  std::map<std::string, std::vector<Driver>> by_ext_;
  std::map<std::string, Driver> database_;
};

// Discovery: one run of an embedded Python script that dumps every driver's
// capabilities and the helper probes, else the --formats listings of
// ogrinfo and gdalinfo.
Result<std::unique_ptr<Registry>> DiscoverDrivers(const Tools& tools,
                                                  const ctx::Context& ctx);

// Building blocks of discovery, exposed for tests.
Registry BuildRegistry(const std::vector<DumpDriver>& entries,
                       const std::optional<Helpers>& helpers,
                       int64_t raw_count);
Driver DriverFromPy(const DumpDriver& entry);
std::vector<DumpDriver> ParseFormatsText(std::string_view text);
std::string ExtractJSON(std::string_view text);
std::string FilterReasonFor(const std::optional<Helpers>& helpers,
                            const DumpDriver& entry);
std::string PrefixCategory(std::string_view prefix);
std::string FriendlyName(std::string_view short_name, std::string_view long_name);
bool IsCommon(std::string_view short_name, std::string_view kind);
std::vector<std::string> UniqueExts(const std::vector<std::string>& exts);
std::string FirstMIME(std::string_view mime, const std::vector<std::string>& exts);
std::vector<std::string> DefaultCreationOptions(std::string_view driver_id);
// The driver a format alias names ("shp" -> "ESRI Shapefile"), or empty.
std::string AliasDriver(std::string_view alias);
const std::vector<std::string>& CommonVectorList();
const std::vector<std::string>& CommonRasterList();

// Reads a dump entry from its JSON object; false when it is not an object.
bool DumpDriverFromJSON(const nlohmann::json& j, DumpDriver* out);

}  // namespace mirelo::gdal

#endif  // MIRELO_GDAL_REGISTRY_H_
