// Dataset identification by GDAL itself over an unpacked tree, for archives
// whose contents the extension rules could not place.
#ifndef MIRELO_GDAL_IDENTIFY_H_
#define MIRELO_GDAL_IDENTIFY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "encerr/result.h"

namespace mirelo::ctx {
class Context;
}
namespace mirelo::dataset {
struct Info;
}

namespace mirelo::gdal {

class Registry;
class Tools;

// One file or directory GDAL identified in an unpacked tree (host path).
struct IdentifiedPath {
  std::string path;
  std::string driver;
  bool vector = false;
  bool raster = false;
};

// Lets GDAL identify every file and directory under dir (inside the job
// directory), in walk order. Fails with the tool's classified error, or
// "unreadable_dataset" when the listing cannot be read.
Result<std::vector<IdentifiedPath>> IdentifyTree(const Tools& tools,
                                                 const ctx::Context& ctx,
                                                 const std::string& job_dir,
                                                 const std::string& dir);
// Picks the one dataset among identified entries by the registry's drivers
// (none without a registry): "unsupported_format" when none is usable,
// "ambiguous_dataset" when several are.
Result<dataset::Info> InfoFromIdentified(
    const Registry* registry, const std::string& root,
    const std::string& filename, int64_t size,
    const std::vector<IdentifiedPath>& entries);

}  // namespace mirelo::gdal

#endif  // MIRELO_GDAL_IDENTIFY_H_
