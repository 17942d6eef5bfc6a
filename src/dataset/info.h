// Info: what a located dataset is, as stored with a conversion job.
#ifndef MIRELO_DATASET_INFO_H_
#define MIRELO_DATASET_INFO_H_

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "encerr/result.h"

namespace mirelo::dataset {

// A GDAL driver name.
using Format = std::string;

// The name under which a format is shown to clients: the name unchanged.
inline const std::string& APIName(const Format& format) { return format; }

struct Info {
  Format format;             // GDAL driver name
  std::string kind;          // "vector", "raster", "both" or empty
  std::string display_name;  // name shown for the format
  std::string gdal_driver;   // driver to open the dataset with
  std::string source_path;   // file or directory holding the dataset
  int64_t size = 0;          // bytes of the uploaded file (or archive)
  std::string filename;      // base name as the user or server gave it

  bool operator==(const Info&) const = default;
};

// The stored JSON object: keys "Format", "Kind", "DisplayName", "GDALDriver",
// "SourcePath", "Size", "Filename", all always present.
nlohmann::json InfoToJSON(const Info& info);

// Reads the stored object back. Keys match ignoring ASCII case; missing keys
// leave the field empty. A value of the wrong JSON type, or a non-object,
// is an error.
Result<Info> InfoFromJSON(const nlohmann::json& value);

}  // namespace mirelo::dataset

#endif  // MIRELO_DATASET_INFO_H_
