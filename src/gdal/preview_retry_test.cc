// Preview tries that fail or meet earlier output: lost or misnamed geometry
// columns, leftovers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "gdal/inspection.h"
#include "gdal/preview.h"
#include "gdal/sandbox_env.h"

namespace mirelo::gdal {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// 300 points, built the way a user builds one: a CSV of x/y columns turned
// into a GeoPackage by ogr2ogr (geometry column "geom").
constexpr char kMakePoints[] = R"SH(
awk 'BEGIN { print "id,name,x,y"; srand(7);
  for (i = 0; i < 300; i++) printf "%d,p%d,%.6f,%.6f\n", i, i, rand()*360-180, rand()*170-85 }' \
  > /workspace/points.csv &&
ogr2ogr -q -f GPKG -a_srs EPSG:4326 -nln points /workspace/points.gpkg /workspace/points.csv \
  -oo X_POSSIBLE_NAMES=x -oo Y_POSSIBLE_NAMES=y -oo AUTODETECT_TYPE=YES
)SH";

class PreviewRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(SharedSandbox(), nullptr);
    job_ = MakeJobDir(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ToolRun made = rt().engine().Run(
        bg_,
        {.job_dir = job_.string(), .tool = "sh", .args = {"-c", kMakePoints}});
    ASSERT_TRUE(made.ok()) << made.result.stderr_text;
    auto in = rt().Inspect(bg_, job_.string(), P("points.gpkg"), nullptr);
    ASSERT_TRUE(in.has_value()) << in.error().Text();
    ASSERT_EQ(in->layers.size(), 1u);
    layer_ = in->layers[0];
    ASSERT_EQ(layer_.geom_field, "geom");
  }
  void TearDown() override { fs::remove_all(job_); }
  const Runtime& rt() const { return *SharedSandbox(); }
  std::string P(const std::string& rel) const { return (job_ / rel).string(); }
  Result<TablePreview> Table(const Layer& layer) const {
    return rt().PreviewTable(bg_, job_.string(), P("points.gpkg"), layer,
                             {.limit = 5});
  }

  ctx::Context bg_ = ctx::Context::Background();
  fs::path job_;
  Layer layer_;
};

TEST_F(PreviewRetryTest, LayerWithoutItsGeometryColumnPreviewsAsInspected) {
  auto want = Table(layer_);
  ASSERT_TRUE(want.has_value()) << want.error().Text();
  EXPECT_EQ(want->geometry_field, "geom");
  EXPECT_EQ(want->rows[0]["geom"], "POINT");

  // A job record read back from disk keeps no geometry column; GDAL's
  // default name is not this file's.
  Layer stored = layer_;
  stored.geom_field.clear();
  auto got = Table(stored);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(ToJSON(*got), ToJSON(*want));
}

TEST_F(PreviewRetryTest, FailedTryLeavesNothingInTheFallbackWay) {
  // A record naming the geometry column as GDAL does for sources without a
  // name fails the SQL try here, which leaves an empty output file behind;
  // the plain conversion after it must still be written.
  Layer named = layer_;
  named.geom_field = "geometry";
  auto got = Table(named);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->geometry_field, "geometry");
  ASSERT_EQ(got->rows.size(), 5u);
  EXPECT_EQ(got->rows[0]["name"], "p0");
  EXPECT_EQ(got->rows[0]["geometry"], "POINT");
}

TEST_F(PreviewRetryTest, RepeatedPreviewsWriteOverEarlierOutput) {
  for (int i = 0; i < 2; ++i) {
    auto map = rt().PreviewVector(bg_, job_.string(), P("points.gpkg"),
                                  {.layer = "points", .limit = 10});
    ASSERT_TRUE(map.has_value()) << "run " << i << ": " << map.error().Text();
    EXPECT_EQ(CountGeoJSONFeatures(*map), 10);
    auto table = Table(layer_);
    ASSERT_TRUE(table.has_value())
        << "run " << i << ": " << table.error().Text();
  }
  // A file of an interrupted run sits where the map preview writes.
  std::ofstream(job_ / "work/preview/points.geojson", std::ios::trunc) << "";
  auto map = rt().PreviewVector(bg_, job_.string(), P("points.gpkg"),
                                {.layer = "points", .limit = 3});
  ASSERT_TRUE(map.has_value()) << map.error().Text();
  EXPECT_EQ(CountGeoJSONFeatures(*map), 3);
}

}  // namespace
}  // namespace mirelo::gdal
