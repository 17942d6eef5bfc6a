// The questions dataset location asks of a driver registry.
//
// The GDAL runtime's driver registry implements Catalog; location also works
// without one (a null Catalog*), falling back to its own extension table.
#ifndef MIRELO_DATASET_CATALOG_H_
#define MIRELO_DATASET_CATALOG_H_

#include <string>
#include <string_view>

namespace mirelo::dataset {

// The answer to IdentifyFile. When found is false, driver and kind are empty.
struct Identification {
  std::string driver;  // GDAL driver name, e.g. "GTiff"
  std::string kind;    // "vector", "raster", "both", or empty when unsure
  bool found = false;
};

class Catalog {
 public:
  virtual ~Catalog() = default;

  // Identifies a file by its name or path (in practice by its extension).
  // The answer is final: location does not fall back to its own table.
  virtual Identification IdentifyFile(std::string_view name) const = 0;

  // True when a directory of this name is itself one dataset (e.g. "x.gdb").
  virtual bool IsDatasetDir(std::string_view name) const = 0;

  // True when a file with this base name only accompanies another dataset
  // (indexes, projections, world files); location then skips it.
  virtual bool IsSidecar(std::string_view base_name) const = 0;
};

}  // namespace mirelo::dataset

#endif  // MIRELO_DATASET_CATALOG_H_
