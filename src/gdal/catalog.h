// The format catalogue and output lookups answered from the driver
// registry, without running a tool. Every function taking a Registry
// pointer accepts null (no registry yet) and answers as with no drivers.
#ifndef MIRELO_GDAL_CATALOG_H_
#define MIRELO_GDAL_CATALOG_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "encerr/result.h"
#include "gdal/registry.h"

namespace mirelo::gdal {

class Runtime;

struct PublicFormat {
  std::string id;
  std::string name;
  std::vector<std::string> extensions;
  bool read = false;
  bool write = false;
  std::string driver;
  bool common = false;
  bool multi_file = false;
  bool directory = false;
  std::string label;
};

struct FormatPair {
  std::vector<PublicFormat> input;
  std::vector<PublicFormat> output;
};

struct FormatCatalog {
  FormatPair vector;
  FormatPair raster;
};

bool Writable(const Driver& d);
// ".zip" for multi-file and directory drivers, else "." + first extension.
std::string DownloadExt(const Driver& d);
// "GeoPackage (.gpkg)".
std::string Label(const Driver& d);
PublicFormat Public(const Driver& d);

nlohmann::json ToJSON(const Driver& d);
nlohmann::json ToJSON(const PublicFormat& f);
nlohmann::json ToJSON(const FormatCatalog& c);

// A registered driver by id or alias (hidden drivers are never found).
const Driver* Lookup(const Registry* r, std::string_view name);
// The output driver a requested format names, checked against the
// dataset's kind ("vector", "raster" or empty).
Result<Driver> LookupOutput(const Registry* r, std::string_view name,
                            std::string_view kind);

// Whether the image supports a database, for reading or writing.
bool MSSQLSpatialSupported(const Registry* r, bool write);
bool MySQLSupported(const Registry* r, bool write);
bool OCISupported(const Registry* r, bool write);
bool DuckDBSupported(const Registry* r, bool write);
// "ADBC" or "DuckDB": the driver that reads DuckDB files.
std::string DuckDBReadDriver(const Registry* r);

std::vector<Driver> ExposedVector(const Registry& r);
std::vector<Driver> ExposedRaster(const Registry& r);
FormatCatalog PublicCatalog(const Registry* r);
std::vector<Driver> WritableFor(const Registry& r, std::string_view kind);
std::map<std::string, std::vector<std::string>> FilteredByCategory(const Registry* r);

// A user's format name that is safe to hand to a tool.
bool IsSafeDriverID(std::string_view name);

// The database checks of destinations: "runtime_unavailable" without a
// runtime, the database's "unavailable" error when the image lacks it.
Status RequireMSSQLSpatial(const Runtime* rt, bool write);
Status RequireMySQL(const Runtime* rt, bool write);
Status RequireOCI(const Runtime* rt, bool write);
Status RequireDuckDB(const Runtime* rt, bool write);

}  // namespace mirelo::gdal

#endif  // MIRELO_GDAL_CATALOG_H_
