// Misidentified datasets: extension rules answered by discovery, and GDAL's own
// tree listing.
#include "gdal/identify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "dataset/info.h"
#include "dataset/location.h"
#include "gdal/convert.h"
#include "gdal/inspection.h"
#include "gdal/sandbox_env.h"

namespace mirelo::gdal {
namespace {

namespace fs = std::filesystem;

// A one-feature GeoJSON point collection that the tests write into their job directories.
constexpr char kPoint[] = R"({"type":"FeatureCollection","features":[{"type":"Feature",
"properties":{"a":1},"geometry":{"type":"Point","coordinates":[1,2]}}]})";

// Runs against the real shared sandbox runtime. Each test gets its own job dir named after the
// test, with extract/sub created, and TearDown removes the whole tree.
class IdentifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ASSERT fails the test in SetUp when no sandbox runtime is available, so no test body
    // runs without one.
    ASSERT_NE(SharedSandbox(), nullptr);
    job_ = MakeJobDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(job_ / "extract/sub");
  }
  void TearDown() override { fs::remove_all(job_); }
  const Runtime& rt() const { return *SharedSandbox(); }
  ctx::Context bg_ = ctx::Context::Background();
  fs::path job_;
};

// A plain upload is located with the runtime's discovered catalog, then inspected to confirm the
// located path opens and holds its one feature.
TEST_F(IdentifyTest, UploadLocatedWithTheDiscoveredRegistry) {
  std::ofstream(job_ / "roads.geojson") << kPoint;
  auto info = dataset::LocateAfterUpload((job_ / "roads.geojson").string(),
                                         (job_ / "extract").string(), "roads.geojson", {},
                                         rt().Catalog());
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->format, "GeoJSON");
  auto inspected = rt().Inspect(bg_, job_.string(), info->source_path, &*info);
  ASSERT_TRUE(inspected.has_value()) << inspected.error().Text();
  EXPECT_EQ(inspected->layers.at(0).feature_count, 1);
}

TEST_F(IdentifyTest, TreeWithTwoDatasetsIsAmbiguous) {
  std::ofstream(job_ / "extract/b.geojson") << kPoint;
  // Converting the GeoJSON writes a Shapefile beside it, so extract holds two datasets.
  ASSERT_TRUE(rt().Convert(bg_, job_.string(), (job_ / "extract/b.geojson").string(),
                           (job_ / "extract/a.shp").string(),
                           {.output_driver = "ESRI Shapefile"})
                  .has_value());
  // Every entry comes back as a host path under extract, not as a /workspace path.
  auto entries =
      IdentifyTree(rt(), bg_, job_.string(), (job_ / "extract").string());
  ASSERT_TRUE(entries.has_value()) << entries.error().Text();
  for (const auto& e : *entries) {
    EXPECT_TRUE(e.path.starts_with((job_ / "extract").string())) << e.path;
  }
  // Names in the datasets detail are relative to extract, so both come back as bare file names
  // here.
  auto info = InfoFromIdentified(rt().registry(), (job_ / "extract").string(),
                                 "up.zip", 10, *entries);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().code(), "ambiguous_dataset");
  std::set<std::string> got;
  for (const auto& d : info.error().details()["datasets"]) got.insert(d.get<std::string>());
  // The folder holding both is not taken for one Shapefile dataset.
  EXPECT_EQ(got, (std::set<std::string>{"b.geojson", "a.shp"}));

  // Only the Shapefile left: one dataset, with its host path.
  fs::remove(job_ / "extract/b.geojson");
  // With the GeoJSON gone, a.shp is expected to be the only dataset left after the registry
  // filter. It is reported with its host path and the archive's filename.
  entries = IdentifyTree(rt(), bg_, job_.string(), (job_ / "extract").string());
  ASSERT_TRUE(entries.has_value());
  auto one = InfoFromIdentified(rt().registry(), (job_ / "extract").string(),
                                "up.zip", 10, *entries);
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  EXPECT_EQ(one->format, "ESRI Shapefile");
  EXPECT_EQ(one->kind, "vector");
  EXPECT_EQ(one->source_path, (job_ / "extract/a.shp").string());
  EXPECT_EQ(one->filename, "up.zip");
  EXPECT_TRUE(rt().Inspect(bg_, job_.string(), one->source_path, &*one).has_value());
}

TEST_F(IdentifyTest, NothingUsableAndOutsidePaths) {
  // A text file that yields no readable, non-sidecar driver leaves nothing to pick, hence
  // unsupported_format.
  std::ofstream(job_ / "extract/readme.txt") << "hello";
  auto entries =
      IdentifyTree(rt(), bg_, job_.string(), (job_ / "extract").string());
  ASSERT_TRUE(entries.has_value());
  auto none = InfoFromIdentified(rt().registry(), (job_ / "extract").string(),
                                 "x.zip", 1, *entries);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), "unsupported_format");

  // Sidecars and hidden drivers do not count; a directory hides its files.
  std::vector<IdentifiedPath> crafted = {
      {(job_ / "extract/a.prj").string(), "ESRI Shapefile", true, false},
      {(job_ / "extract/db").string(), "PostgreSQL", true, false},
      {(job_ / "extract/city.gdb").string(), "OpenFileGDB", true, false},
      {(job_ / "extract/city.gdb/a0000001.gdbtable").string(), "OpenFileGDB", true, false},
  };
  // Of the crafted entries, a.prj and the PostgreSQL entry drop out and city.gdb hides its table,
  // so city.gdb is the one dataset.
  auto gdb = InfoFromIdentified(rt().registry(), (job_ / "extract").string(),
                                "x.zip", 1, crafted);
  ASSERT_TRUE(gdb.has_value()) << gdb.error().Text();
  EXPECT_EQ(gdb->source_path, (job_ / "extract/city.gdb").string());
  // A vector-only GPKG entry comes out with kind vector.
  auto gpkg = InfoFromIdentified(
      rt().registry(), (job_ / "extract").string(), "x.zip", 1,
      {{(job_ / "extract/a.gpkg").string(), "GPKG", true, false}});
  ASSERT_TRUE(gpkg.has_value());
  EXPECT_EQ(gpkg->kind, "vector");

  // A directory outside the job dir fails at WorkspacePath with internal_error, before any tool is
  // run.
  auto outside = IdentifyTree(rt(), bg_, job_.string(), "/etc");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().code(), "internal_error");
}

}  // namespace
}  // namespace mirelo::gdal
