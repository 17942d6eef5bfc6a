// Raster steps accepted when invalid or normalised in the wrong order.
#include "transform/raster.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirelo::transform {
namespace {

// Flattens a status into 'code | message | details' or 'ok', so each case compares one string; '-'
// marks an error without details.
std::string Failure(const Status& st) {
  if (st) return "ok";
  return st.error().code() + " | " + st.error().message() + " | " +
         (st.error().has_details() ? st.error().details().dump() : "-");
}

// A valid unit-square clip, reused where a step must pass before the step under test.
const Operation kClip{.type = "clip", .min_x = 0, .min_y = 0, .max_x = 1, .max_y = 1};

// Each case runs ValidateRaster on its list and expects the first failure. The details JSON dumps
// its keys in sorted order. That is why step lands after operation or method, and why the CRS case
// lists step before target_crs.
TEST(RasterTest, Refusals) {
  struct Case {
    std::vector<Operation> ops;
    std::string want;
  } cases[] = {
      {{}, "ok"},
      {{Operation{.type = " clip ", .min_x = 0, .min_y = 0, .max_x = 1, .max_y = 1}}, "ok"},
      {{Operation{.type = "Clip"}},
       "invalid_parameter | Unsupported raster transformation. | "
       "{\"operation\":\"Clip\",\"step\":0}"},
      {{Operation{.type = "rotate"}},
       "invalid_parameter | Unsupported raster transformation. | "
       "{\"operation\":\"rotate\",\"step\":0}"},
      {{kClip, Operation{.type = "buffer", .distance = 1}},
       "invalid_parameter | Field and geometry transformations apply to vector datasets. | "
       "{\"operation\":\"buffer\",\"step\":1}"},
      {{Operation{.type = "  "}},
       "invalid_parameter | An operation is missing a type. | {\"step\":0}"},
      {{Operation{.type = "clip", .mode = "geometry"}},
       "invalid_parameter | Raster Clip / Crop uses a rectangular extent, not polygon "
       "geometry. | {\"operation\":\"clip\",\"step\":0}"},
      {{Operation{.type = "clip", .mode = "polygon"}},
       "invalid_parameter | Clip using must be bounding box. | "
       "{\"mode\":\"polygon\",\"step\":0}"},
      {{Operation{.type = "clip", .min_x = 0, .min_y = 0, .max_x = 1}},
       "invalid_parameter | Clip bounding box requires min_x, min_y, max_x, and max_y. | "
       "{\"operation\":\"clip\",\"step\":0}"},
      {{Operation{.type = "clip", .min_x = 0, .min_y = 0,
                  .max_x = std::numeric_limits<double>::infinity(), .max_y = 1}},
       "invalid_parameter | Clip bounding box values must be finite numbers. | "
       "{\"operation\":\"clip\",\"step\":0}"},
      {{Operation{.type = "clip", .min_x = 0, .min_y = 1, .max_x = 1, .max_y = 1}},
       "invalid_parameter | Clip bounding box is invalid. Min X must be less than Max X, "
       "and Min Y must be less than Max Y. | {\"operation\":\"clip\",\"step\":0}"},
      {{Operation{.type = "reproject", .target_crs = " "}},
       "invalid_parameter | Reproject requires a target CRS. | "
       "{\"operation\":\"reproject\",\"step\":0}"},
      {{Operation{.type = "reproject", .target_crs = "WGS84"}},
       "invalid_target_crs | The CRS must be an EPSG code such as EPSG:4326. | "
       "{\"step\":0,\"target_crs\":\"WGS84\"}"},
      {{Operation{.type = "resample", .method = "average", .resolution_x = 1}},
       "invalid_parameter | Resample method must be nearest, bilinear, or cubic. | "
       "{\"method\":\"average\",\"operation\":\"resample\",\"step\":0}"},
      {{Operation{.type = "resample", .resolution_y = 5}},
       "invalid_parameter | Resample pixel size must be a positive finite number. | "
       "{\"operation\":\"resample\",\"step\":0}"},
      {{Operation{.type = "resample", .resolution_x = 1}, Operation{.type = "resample", .resolution_x = 2}},
       "invalid_parameter | Each raster transformation can be added only once. | "
       "{\"operation\":\"resample\",\"step\":1}"},
      // The repeated step's own parameter error comes first.
      {{Operation{.type = "resample", .resolution_x = 1}, Operation{.type = "resample"}},
       "invalid_parameter | Resample pixel size must be a positive finite number. | "
       "{\"operation\":\"resample\",\"step\":1}"},
  };
  // EXPECT_EQ rather than ASSERT, so every case runs and reports even after an earlier one fails.
  for (const auto& c : cases) EXPECT_EQ(Failure(ValidateRaster(c.ops)), c.want);
}

// Input arrives as resample, clip, reproject with loose spellings; the output must be clip,
// reproject, resample with each value normalised.
TEST(RasterTest, NormalisedOrderAndValues) {
  auto out = NormalizeRasterOps({
      Operation{.type = "resample", .method = " Nearest Neighbour ", .resolution_x = 10,
                .resolution_y = 20, .keep_square = true},
      Operation{.type = "clip", .mode = "BBOX", .min_x = 0, .min_y = 0, .max_x = 1, .max_y = 1},
      Operation{.type = "reproject", .target_crs = " epsg:3857 "},
  });
  // On failure the error text is printed, and the assertion stops before out is dereferenced.
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(out->size(), 3u);
  // The clip's mode BBOX comes back lower-case bbox.
  EXPECT_EQ((*out)[0], (Operation{.type = "clip", .mode = "bbox", .min_x = 0, .min_y = 0,
                                  .max_x = 1, .max_y = 1}));
  // The padded lower-case EPSG code comes back trimmed and upper-cased by the CRS normaliser.
  EXPECT_EQ((*out)[1], (Operation{.type = "reproject", .target_crs = "EPSG:3857"}));
  // keep_square overrides the given y of 20, so y equals x at 10; the British spelling of the
  // method maps to nearest.
  EXPECT_EQ((*out)[2], (Operation{.type = "resample", .method = "nearest", .resolution_x = 10,
                                  .resolution_y = 10, .keep_square = true}));
  // With only x given and no keep_square, the zero y still falls back to x.
  auto square = NormalizeRasterOps({Operation{.type = "resample", .resolution_x = 10}});
  EXPECT_EQ((*square)[0].resolution_y, 10);
  // No steps is valid and yields an empty list.
  EXPECT_TRUE(NormalizeRasterOps({})->empty());

  // Nearest spellings become near, letter case is folded, and unsupported methods give nullopt.
  EXPECT_EQ(GDALResampleName("Nearest Neighbour"), "near");
  EXPECT_EQ(GDALResampleName("CUBIC"), "cubic");
  EXPECT_EQ(GDALResampleName("average"), std::nullopt);
  // Unknown methods are trimmed and lower-cased but kept, for validation to refuse.
  EXPECT_EQ(NormalizeResampleMethod(" Average "), "average");
  // The first reproject step is found after a clip, and its CRS comes back normalised.
  EXPECT_EQ(RasterReprojectCRS({kClip, Operation{.type = "reproject", .target_crs = "epsg:4326"}}),
            "EPSG:4326");
  // A CRS that does not normalise is returned trimmed.
  EXPECT_EQ(RasterReprojectCRS({Operation{.type = "reproject", .target_crs = " bad "}}), "bad");
  // No reproject step gives an empty string.
  EXPECT_EQ(RasterReprojectCRS({kClip}), "");
}

}  // namespace
}  // namespace mirelo::transform
