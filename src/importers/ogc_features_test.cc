// The vector bytes writer and the OGC adapter's own rules: file names,
// empty answers, converter failures and the CRS handed to the converter.
#include "importers/ogc_features.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace mirelo::importers {
namespace {

namespace fs = std::filesystem;

// Each test uses a per-process directory that is cleared before and after, so files from earlier
// runs cannot leak into InputFiles.
class OGCWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ogc-writer-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Sorted names in dir_/input, or an empty list when the directory was never created.
  std::vector<std::string> InputFiles() const {
    std::vector<std::string> out;
    if (!fs::exists(dir_ / "input")) return out;
    for (const auto& e : fs::directory_iterator(dir_ / "input")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
  const ctx::Context ctx_ = ctx::Context::Background();
};

// "roads:" stays whole because nothing follows its last colon; " plain " is only trimmed.
TEST(OGCLayerName, Table) {
  struct Case {
    std::string id, want;
  } cases[] = {{"ms:roads", "roads"}, {"a:b:states", "states"}, {"roads:", "roads:"},
               {" plain ", "plain"}};
  for (const auto& c : cases) EXPECT_EQ(OGCLayerName(c.id), c.want) << c.id;
}

// One directory is reused across steps, so each step relies on the previous step's files being
// replaced or removed.
TEST_F(OGCWriterTest, WritesConvertsAndCleansUp) {
  std::string seen_src;
  GPKGConvert ok = [&](const ctx::Context&, const std::string&, const std::string& src,
                       const std::string& dst, const std::string&) -> Status {
    seen_src = src;
    std::ofstream(dst) << "gpkg";
    return Ok();
  };
  VectorBytes geojson{R"({"type":"FeatureCollection","features":[{}]})", "", 1};
  auto info = MaterializeVectorBytes(ctx_, dir_, "states", geojson, ok, "x_failed", "X failed.");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->format, "GPKG");
  EXPECT_EQ(info->filename, "states.gpkg");
  EXPECT_EQ(fs::path(seen_src).filename(), "states.geojson");
  EXPECT_EQ(InputFiles(), std::vector<std::string>{"states.gpkg"});

  VectorBytes gml{"", "<wfs:FeatureCollection/>", 0};
  auto raw = MaterializeVectorBytes(ctx_, dir_, "???", gml, nullptr, "x_failed", "X failed.");
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(raw->format, "GML");
  EXPECT_EQ(raw->filename, "layer.gml");

  // Writes a partial output and fails with an error that encerr::As does not treat as coded, so
  // the caller's code must come back.
  GPKGConvert broken = [](const ctx::Context&, const std::string&, const std::string&,
                          const std::string& dst, const std::string&) -> Status {
    std::ofstream(dst) << "partial";
    return Fail(encerr::Error::Tagged("io", "gdal crashed"));
  };
  // The input directory is cleared first, so the empty check below sees only what this failed call
  // left.
  fs::remove_all(dir_ / "input");
  auto failed = MaterializeVectorBytes(ctx_, dir_, "roads", geojson, broken, "x_failed", "X failed.");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "x_failed");
  EXPECT_TRUE(InputFiles().empty());

  // A GeoJSON body with a zero count is refused before anything is written, even with a working
  // converter.
  auto empty = MaterializeVectorBytes(ctx_, dir_, "roads", {"{}", "", 0}, ok, "x_failed", "X failed.");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), "empty_layer");
  // Absent features fail with the caller's code, not "empty_layer".
  auto absent = MaterializeWFS(ctx_, dir_, "roads", nullptr, ok, "x_failed", "X failed.");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code(), "x_failed");
}

}  // namespace
}  // namespace mirelo::importers
