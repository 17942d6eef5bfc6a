// Inspection, conversion and validation of a dataset through the runtime's
// tools, with the conversion settings and the pure steps of vector and
// raster conversion.
#ifndef MIRELO_GDAL_CONVERT_H_
#define MIRELO_GDAL_CONVERT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"

namespace mirelo::ctx {
class Context;
}
namespace mirelo::dataset {
struct Info;
}

namespace mirelo::gdal {

class Tools;
struct Inspection;

// What one conversion is asked to do; every field may be left empty except
// output_driver.
struct ConvertOptions {
  std::string output_driver;
  std::string target_crs;
  std::string source_crs;
  std::string assign_crs;  // used only without target_crs
  std::vector<std::string> layers;          // empty: every layer
  std::vector<std::string> allowed_layers;  // non-empty: layers must be here
  std::string dataset_kind;                 // exactly "raster": raster path
  std::vector<std::string> creation_options;  // empty: the driver's defaults
  int64_t band_count = 0;
  std::vector<std::string> keep_fields;
  bool restrict_fields = false;
  std::string sql;
  std::string sql_dialect;
  std::string output_layer;
  std::string sql_geom_field;
  std::string output_geom_type;
  int64_t limit = 0;
};

// The requested layers, trimmed and checked against the allowed ones.
Result<std::vector<std::string>> FilterLayers(
    const std::vector<std::string>& requested,
    const std::vector<std::string>& allowed);
// The -select value for the kept fields.
std::string TransformSelectArg(const std::vector<std::string>& fields);
// flag/option pairs for the safe NAME=VALUE options ("-co" for an empty flag).
std::vector<std::string> CreationArgs(std::string_view flag,
                                      const std::vector<std::string>& options);
// The output file name for a source name and an extension.
std::string OutputFilename(std::string_view source, std::string_view ext);
// The ogr2ogr arguments of a vector conversion between two container paths.
Result<std::vector<std::string>> VectorConvertArgs(const std::string& input,
                                                   const std::string& output,
                                                   const ConvertOptions& o);
// Reads the count printed by the ST_IsValid query; nullopt when absent.
std::optional<int64_t> ParseInvalidCount(std::string_view stdout_text);
// The ST_IsValid count statement for a layer and its geometry column.
std::string InvalidGeomSQL(std::string_view layer, std::string_view geom_field);

// Reads a dataset of the job directory (host path) as vector or raster,
// by the descriptor's kind, falling back to the other reading. The
// descriptor may be null.
Result<Inspection> Inspect(const Tools& tools, const ctx::Context& ctx,
                           const std::string& job_dir, const std::string& path,
                           const dataset::Info* info);
// Converts input to output (host paths inside the job directory):
// raster when options.dataset_kind is exactly "raster", else vector.
Status Convert(const Tools& tools, const ctx::Context& ctx,
               const std::string& job_dir, const std::string& input,
               const std::string& output, const ConvertOptions& options);
// Appends validation warnings and errors to an inspection; never fails.
void ValidateDataset(const Tools& tools, const ctx::Context& ctx,
                     const std::string& job_dir, const std::string& path,
                     Inspection* inspection);
// The slow half of ValidateDataset: per layer of the inspection, in order,
// the features whose geometry ST_IsValid rejects (nullopt when the count
// cannot be had). It reads the dataset only, so it can run beside a
// conversion of the same input.
std::vector<std::optional<int64_t>> CountInvalidGeometries(
    const Tools& tools, const ctx::Context& ctx, const std::string& job_dir,
    const std::string& path, const Inspection& inspection);
// The rest of ValidateDataset, given those counts (empty: none known).
void ApplyValidation(Inspection* inspection,
                     const std::vector<std::optional<int64_t>>& invalid_counts);

}  // namespace mirelo::gdal

#endif  // MIRELO_GDAL_CONVERT_H_
