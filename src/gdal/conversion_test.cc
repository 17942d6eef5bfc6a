// Wrong readings of real datasets: inspection, conversion and validation
// through the sandbox.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "dataset/info.h"
#include "gdal/convert.h"
#include "gdal/inspection.h"
#include "gdal/sandbox_env.h"

namespace mirelo::gdal {
namespace {

namespace fs = std::filesystem;

// Two points with a string and an integer field, spanning 10..11 by 50..51.
constexpr char kPoints[] = R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"name":"a","pop":10},"geometry":{"type":"Point","coordinates":[10,50]}},
{"type":"Feature","properties":{"name":"b","pop":20},"geometry":{"type":"Point","coordinates":[11,51]}}]})";

// The first ring visits (0,0),(1,1),(1,0),(0,1), so it crosses itself. The second ring is a plain
// square, which is why validation expects exactly one invalid geometry.
constexpr char kBowTie[] = R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"id":1},"geometry":{"type":"Polygon","coordinates":[[[0,0],[1,1],[1,0],[0,1],[0,0]]]}},
{"type":"Feature","properties":{"id":2},"geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]}}]})";

// A three-layer GeoPackage and a 10x10 GeoTIFF at 100 m in EPSG:27700.
constexpr char kFixtures[] = R"PY(
from osgeo import gdal, ogr, osr
gdal.UseExceptions()
srs = osr.SpatialReference(); srs.ImportFromEPSG(4326)
ds = ogr.GetDriverByName('GPKG').CreateDataSource('/workspace/three.gpkg')
for i, name in enumerate(('roads', 'rivers', 'lakes')):
    lyr = ds.CreateLayer(name, srs, ogr.wkbPoint)
    lyr.CreateField(ogr.FieldDefn('n', ogr.OFTInteger))
    f = ogr.Feature(lyr.GetLayerDefn()); f.SetField('n', i)
    f.SetGeometry(ogr.CreateGeometryFromWkt('POINT (%d 2)' % i)); lyr.CreateFeature(f)
ds = None
bng = osr.SpatialReference(); bng.ImportFromEPSG(27700)
r = gdal.GetDriverByName('GTiff').Create('/workspace/r.tif', 10, 10, 1, gdal.GDT_Byte)
r.SetGeoTransform([500000, 100, 0, 200000, 0, -100]); r.SetProjection(bng.ExportToWkt())
r.GetRasterBand(1).Fill(7); r = None
)PY";

// Each test gets a fresh job directory with an out subdirectory, removed in TearDown, while the
// sandbox runtime is shared by all tests.
class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(SharedSandbox(), nullptr) << "the sandbox runtime did not start";
    job_ = MakeJobDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(job_ / "out");
  }
  void TearDown() override { fs::remove_all(job_); }
  const Runtime& rt() const { return *SharedSandbox(); }
  // Maps a job-relative name to its absolute path under the job directory.
  std::string P(const std::string& rel) const { return (job_ / rel).string(); }
  void Write(const std::string& rel, std::string_view text) const {
    std::ofstream(job_ / rel) << text;
  }
  // Feeds the Python script to python3 on stdin ("-") inside the sandbox. The tests then open its
  // /workspace outputs as three.gpkg and r.tif in the job directory.
  void MakeFixtures() const {
    ToolRun run =
        rt().engine().Run(ctx::Context::Background(), {.job_dir = job_.string(),
                                                       .stdin_text = kFixtures,
                                                       .tool = "python3",
                                                       .args = {"-"}});
    ASSERT_TRUE(run.ok()) << run.result.stderr_text;
  }
  // Records a failure but still returns an empty Inspection, because ASSERT cannot be used in a
  // function that returns a value.
  Inspection MustInspect(const std::string& rel, const dataset::Info* info = nullptr) const {
    auto in = rt().Inspect(ctx::Context::Background(), job_.string(), P(rel), info);
    EXPECT_TRUE(in.has_value()) << rel << ": " << (in ? "" : in.error().Text());
    return in ? *in : Inspection{};
  }
  // An ASSERT failure here only returns from this helper; the calling test keeps running.
  void MustConvert(const std::string& in, const std::string& out,
                   const ConvertOptions& o) const {
    auto st = rt().Convert(ctx::Context::Background(), job_.string(), P(in), P(out), o);
    ASSERT_TRUE(st.has_value()) << in << " -> " << out << ": " << st.error().Text();
  }
  ctx::Context bg_ = ctx::Context::Background();
  fs::path job_;
};

TEST_F(ConversionTest, GeoJSONToGeoPackageAndBack) {
  Write("in.geojson", kPoints);
  MustConvert("in.geojson", "out/in.gpkg", {.output_driver = "GPKG"});
  Inspection in = MustInspect("out/in.gpkg");
  EXPECT_EQ(in.dataset_type, "vector");
  EXPECT_EQ(in.driver, "GPKG");
  ASSERT_EQ(in.layers.size(), 1u);
  const Layer& l = in.layers[0];
  EXPECT_EQ(l.feature_count, 2);
  EXPECT_EQ(l.geometry_type, "Point");
  EXPECT_EQ(l.crs, "EPSG:4326");
  // The extent is minx, miny, maxx, maxy, taken from the two points of kPoints.
  EXPECT_EQ(l.extent, (std::vector<double>{10, 50, 11, 51}));
  ASSERT_EQ(l.fields.size(), 2u);
  EXPECT_EQ(l.fields[0].name, "name");
  // The second field is "pop", whose values 10 and 20 give the Integer type.
  EXPECT_EQ(l.fields[1].type, "Integer");

  // Reprojection on the way.
  MustConvert("out/in.gpkg", "out/m.geojson",
              {.output_driver = "GeoJSON", .target_crs = "EPSG:3857"});
  EXPECT_EQ(MustInspect("out/m.geojson").layers.at(0).crs, "EPSG:3857");
}

// Each layer is exported alone while the full list is passed as allowed_layers. A layer name
// outside that list is refused with invalid_parameter.
TEST_F(ConversionTest, ThreeLayersOneFileEach) {
  MakeFixtures();
  Inspection src = MustInspect("three.gpkg");
  ASSERT_EQ(src.layers.size(), 3u);
  std::vector<std::string> allowed;
  for (const auto& l : src.layers) allowed.push_back(l.name);
  for (const auto& name : allowed) {
    MustConvert("three.gpkg", "out/" + name + ".geojson",
                {.output_driver = "GeoJSON", .layers = {name}, .allowed_layers = allowed});
  }
  for (const auto& name : allowed) {
    Inspection one = MustInspect("out/" + name + ".geojson");
    ASSERT_EQ(one.layers.size(), 1u) << name;
    EXPECT_EQ(one.layers[0].name, name);
    EXPECT_EQ(one.layers[0].feature_count, 1);
  }
  auto bad = rt().Convert(bg_, job_.string(), P("three.gpkg"), P("out/x.geojson"),
                          {.output_driver = "GeoJSON", .layers = {"ponds"},
                           .allowed_layers = allowed});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), "invalid_parameter");
}

TEST_F(ConversionTest, ShapefileCSVWithWKTAndBowTie) {
  Write("in.geojson", kPoints);
  MustConvert("in.geojson", "out/pts.shp", {.output_driver = "ESRI Shapefile"});
  // The Shapefile output must come with all of its companion files, including the .cpg encoding
  // file.
  for (const char* ext : {".shp", ".shx", ".dbf", ".prj", ".cpg"}) {
    EXPECT_TRUE(fs::exists(job_ / ("out/pts" + std::string(ext)))) << ext;
  }
  EXPECT_EQ(MustInspect("out/pts.shp").layers.at(0).crs, "EPSG:4326");

  // A CSV with a WKT column carries no CRS, so assign_crs supplies one.
  Write("t.csv", "name,WKT\nx,\"POINT (1 2)\"\ny,\"POINT (3 4)\"\n");
  MustConvert("t.csv", "out/t.gpkg", {.output_driver = "GPKG", .assign_crs = "EPSG:4326"});
  Inspection csv = MustInspect("out/t.gpkg");
  ASSERT_EQ(csv.layers.size(), 1u);
  EXPECT_TRUE(csv.layers[0].has_geometry);
  EXPECT_EQ(csv.layers[0].crs, "EPSG:4326");
  EXPECT_EQ(csv.layers[0].feature_count, 2);

  Write("bow.geojson", kBowTie);
  MustConvert("bow.geojson", "out/bow.gpkg", {.output_driver = "GPKG"});
  Inspection bow = MustInspect("out/bow.gpkg");
  rt().ValidateDataset(bg_, job_.string(), P("out/bow.gpkg"), &bow);
  ASSERT_EQ(bow.warnings.size(), 1u);
  EXPECT_EQ(bow.warnings[0].code, "invalid_geometry");
  // The count detail is 1 because only the bow-tie feature is invalid.
  EXPECT_EQ(bow.warnings[0].int_details,
            (std::vector<std::pair<std::string, int64_t>>{{"count", 1}}));
}

TEST_F(ConversionTest, RasterInspectTranslateAndWarp) {
  MakeFixtures();
  // The descriptor wrongly says vector for a GeoTIFF.
  dataset::Info info{.format = "GTiff", .kind = "vector", .size = 1, .filename = "r.tif"};
  // A vector descriptor for a GeoTIFF falls back to the raster reading.
  Inspection tif = MustInspect("r.tif", &info);
  EXPECT_EQ(tif.dataset_type, "raster");
  EXPECT_EQ(tif.width, 10);
  EXPECT_EQ(tif.crs, "EPSG:27700");
  // Origin (500000, 200000) plus 10 pixels of 100 m gives maxx 501000 and miny 199000.
  EXPECT_EQ(tif.extent, (std::vector<double>{500000, 199000, 501000, 200000}));
  EXPECT_EQ(tif.pixel_size, (std::vector<double>{100, 100}));
  ASSERT_EQ(tif.wgs84_extent.size(), 4u);
  EXPECT_EQ(tif.band_count, 1);

  MustConvert("r.tif", "out/r.png", {.output_driver = "PNG", .dataset_kind = "raster"});
  // PNG output gets a world file next to it, under the same base name.
  EXPECT_TRUE(fs::exists(job_ / "out/r.wld"));  // WORLDFILE=YES by default
  Inspection png = MustInspect("out/r.png");
  EXPECT_EQ(png.driver, "PNG");
  EXPECT_EQ(png.width, 10);

  // Asking for COG writes a .tif that inspection reports as cloud-optimised.
  MustConvert("r.tif", "out/c.tif", {.output_driver = "COG", .dataset_kind = "raster"});
  Inspection cog = MustInspect("out/c.tif");
  EXPECT_TRUE(cog.cog);
  EXPECT_EQ(cog.layout, "COG");

  ConvertOptions warp{.output_driver = "GTiff", .target_crs = "EPSG:3857",
                      .dataset_kind = "raster"};
  MustConvert("r.tif", "out/w.tif", warp);
  // A second warp into the same file works (-overwrite).
  MustConvert("r.tif", "out/w.tif", warp);
  Inspection w = MustInspect("out/w.tif");
  EXPECT_EQ(w.crs, "EPSG:3857");
  EXPECT_GT(w.width, 0);
  // The warp output is expected to be LZW-compressed even though no compression was requested.
  EXPECT_EQ(w.compression, "LZW");
  EXPECT_EQ(w.tiled, std::optional<bool>(false));  // 256-px tiles wider than a tiny raster

  // Validation of the warped raster must report neither warnings nor errors.
  rt().ValidateDataset(bg_, job_.string(), P("out/w.tif"), &w);
  EXPECT_TRUE(w.warnings.empty());
  EXPECT_TRUE(w.errors.empty());

  // A non-existent EPSG code is refused with the target-CRS code.
  auto bad = rt().Convert(bg_, job_.string(), P("r.tif"), P("out/x.tif"),
                          {.output_driver = "GTiff", .target_crs = "EPSG:99999999",
                           .dataset_kind = "raster"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), "invalid_target_crs") << bad.error().Text();
}

// Covers 4096 bytes of filler, GeoJSON cut at 60 characters and a missing file. Inspection tells
// the first two apart from the missing file, while conversion reports conversion_failed for all of
// them.
TEST_F(ConversionTest, BrokenInputsGiveCodedErrors) {
  Write("garbage.gpkg", std::string(4096, 'x'));
  Write("cut.geojson", std::string(kPoints).substr(0, 60));
  struct Case {
    const char* file;
    const char* code;
  } cases[] = {
      {"garbage.gpkg", "unsupported_format"},
      {"cut.geojson", "unsupported_format"},
      {"missing.gpkg", "unreadable_dataset"},
  };
  for (const auto& c : cases) {
    auto in = rt().Inspect(bg_, job_.string(), P(c.file), nullptr);
    ASSERT_FALSE(in.has_value()) << c.file;
    EXPECT_EQ(in.error().code(), c.code) << c.file << ": " << in.error().Text();
    auto conv = rt().Convert(bg_, job_.string(), P(c.file), P("out/x.gpkg"),
                             {.output_driver = "GPKG"});
    ASSERT_FALSE(conv.has_value()) << c.file;
    EXPECT_EQ(conv.error().code(), "conversion_failed") << c.file;
  }
  // A path outside the job directory is refused with internal_error.
  auto outside = rt().Inspect(bg_, job_.string(), "/etc/passwd", nullptr);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().code(), "internal_error");
}

}  // namespace
}  // namespace mirelo::gdal
