// Dataset location: what the bytes an import left in a job's directory are,
// which GDAL driver reads them and whether they are vector or raster data.
#ifndef MIRELO_DATASET_LOCATION_H_
#define MIRELO_DATASET_LOCATION_H_

#include <string>
#include <string_view>
#include <vector>

#include "dataset/catalog.h"
#include "dataset/info.h"
#include "encerr/result.h"
#include "security/archive.h"

namespace mirelo::dataset {

// The files that make up one shapefile.
struct ShapefileSet {
  std::string stem;  // base name of the .shp without its extension
  std::string dir;   // directory of the .shp
  std::string shp;   // path of the .shp as given
  std::vector<std::string> present;   // names sharing the stem (any case)
  std::vector<std::string> missing;   // stem + ".shp"/".shx"/".dbf" absent
  std::vector<std::string> optional;  // .prj and .cpg names found

  bool operator==(const ShapefileSet&) const = default;
};

// Identifies the dataset in a stored upload or download.
//
// stored is the file as saved, filename the name the user or remote server
// gave it (before sanitising); its extension decides: ".zip" (any case) is
// unpacked into extract_dir under limits and the one dataset inside is
// found, ".shp" must have its companions beside it, anything else is
// identified by name. catalog may be null: a built-in extension table is
// used instead, and ".gdb" folders are still recognised.
//
// Size and Filename of the result describe the stored file (the archive
// for a zip); SourcePath is the dataset's path (inside extract_dir for a
// zip). Coded errors: "unsupported_format", "ambiguous_dataset" (details
// datasets: relative paths), "incomplete_shapefile" (details missing),
// "unreadable_dataset", and those of security::ExtractZip.
Result<Info> LocateAfterUpload(const std::string& stored,
                               const std::string& extract_dir,
                               std::string_view filename,
                               const security::ZipLimits& limits,
                               const Catalog* catalog);

// Checks that a .shp has its .shx and .dbf beside it. When some are
// missing, the set is still filled into *incomplete (when given) and the
// result is "incomplete_shapefile"; an unreadable directory is
// "unreadable_dataset".
Result<ShapefileSet> ValidateShapefileSet(const std::string& shp,
                                          ShapefileSet* incomplete = nullptr);

}  // namespace mirelo::dataset

#endif  // MIRELO_DATASET_LOCATION_H_
