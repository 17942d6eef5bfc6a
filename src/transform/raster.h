// Raster plans: clip (rectangle only), reproject and resample, each at most
// once, run in that fixed order.
#ifndef MIRELO_TRANSFORM_RASTER_H_
#define MIRELO_TRANSFORM_RASTER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"
#include "transform/operation.h"

namespace mirelo::transform {

// Every error carries the step detail.
Status ValidateRaster(const std::vector<Operation>& ops);
// Validated, normalised and put in the order clip, reproject, resample.
Result<std::vector<Operation>> NormalizeRasterOps(const std::vector<Operation>& ops);
// "nearest", "bilinear", "cubic", or the trimmed lower-cased text.
std::string NormalizeResampleMethod(std::string_view method);
// "near", "bilinear" or "cubic"; nullopt for anything else.
std::optional<std::string> GDALResampleName(std::string_view method);
// Target CRS of the first reproject step, or empty.
std::string RasterReprojectCRS(const std::vector<Operation>& ops);

Status ValidateRasterClip(const Operation& op);
Status ValidateRasterReproject(const Operation& op);
Status ValidateRasterResample(const Operation& op);

struct PixelSize {
  double x = 0, y = 0;
};
PixelSize RasterResolutions(const Operation& op);

}  // namespace mirelo::transform

#endif  // MIRELO_TRANSFORM_RASTER_H_
