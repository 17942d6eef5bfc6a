// Wrong previews through real GDAL: tables, maps, the raster chain and clip
// reprojection.
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gdal/inspection.h"
#include "gdal/preview.h"
#include "gdal/sandbox_env.h"

namespace mirelo::gdal {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// 1,000 points in EPSG:27700 with a long text, and a 10x10 GeoTIFF at 100 m.
constexpr char kFixtures[] = R"PY(
from osgeo import gdal, ogr, osr
gdal.UseExceptions()
bng = osr.SpatialReference(); bng.ImportFromEPSG(27700)
ds = ogr.GetDriverByName('GPKG').CreateDataSource('/workspace/pts.gpkg')
lyr = ds.CreateLayer('pts', bng, ogr.wkbPoint)
lyr.CreateField(ogr.FieldDefn('n', ogr.OFTInteger))
lyr.CreateField(ogr.FieldDefn('note', ogr.OFTString))
lyr.StartTransaction()
for i in range(1000):
    f = ogr.Feature(lyr.GetLayerDefn()); f.SetField('n', i); f.SetField('note', 'x' * 9000 if i == 0 else 'ok')
    f.SetGeometry(ogr.CreateGeometryFromWkt('POINT (%d %d)' % (530000 + i, 180000 + i))); lyr.CreateFeature(f)
lyr.CommitTransaction()
ds = None
r = gdal.GetDriverByName('GTiff').Create('/workspace/r.tif', 10, 10, 1, gdal.GDT_Byte)
r.SetGeoTransform([500000, 100, 0, 200000, 0, -100]); r.SetProjection(bng.ExportToWkt())
r.GetRasterBand(1).Fill(7); r = None
)PY";

// Each test gets a fresh job directory that SetUp fills by running the Python fixture script and
// TearDown deletes; every tool call goes through the one shared sandbox runtime with the
// background context bg_.
class PreviewSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing below can run without a shared sandbox, and a fatal failure in SetUp stops gtest
    // from running the test body.
    ASSERT_NE(SharedSandbox(), nullptr);
    // The job directory is made from the running test's name, so no two tests share fixture files.
    job_ = MakeJobDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The script arrives on stdin, and the '-' argument makes python3 read its program from there.
    // It writes to /workspace while the tests read the same files under job_, so the engine has to
    // present the job directory at that path.
    ToolRun run = rt().engine().Run(bg_, {.job_dir = job_.string(),
                                          .stdin_text = kFixtures,
                                          .tool = "python3",
                                          .args = {"-"}});
    ASSERT_TRUE(run.ok()) << run.result.stderr_text;
  }
  // Removes the job directory together with everything the test wrote under work/.
  void TearDown() override { fs::remove_all(job_); }
  // Dereferences without a check, because SetUp has already asserted that the sandbox is non-null.
  const Runtime& rt() const { return *SharedSandbox(); }
  // Gives the absolute path of a fixture file inside this test's job directory.
  std::string P(const std::string& rel) const { return (job_ / rel).string(); }
  // On error this records a non-fatal failure and returns an empty Inspection, so the caller's own
  // ASSERTs report what is missing. error() is read only when the result holds no value.
  Inspection MustInspect(const std::string& rel) const {
    auto in = rt().Inspect(bg_, job_.string(), P(rel), nullptr);
    EXPECT_TRUE(in.has_value()) << (in ? "" : in.error().Text());
    return in ? *in : Inspection{};
  }
  ctx::Context bg_ = ctx::Context::Background();
  fs::path job_;
};

// A limit of 0 falls back to the default of 100 rows, and 1000 is capped at 500. Both stay below
// the 1,000 features, so truncated holds and row_count still reports the full layer.
TEST_F(PreviewSandboxTest, TableAtDefaultAndMaximumLimits) {
  Inspection in = MustInspect("pts.gpkg");
  ASSERT_EQ(in.layers.size(), 1u);
  const Layer& layer = in.layers[0];
  ASSERT_EQ(layer.feature_count, 1000);
  for (auto [asked, want] : {std::pair<int64_t, int64_t>{0, 100}, {1000, 500}}) {
    auto p = rt().PreviewTable(bg_, job_.string(), P("pts.gpkg"), layer, {.limit = asked});
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(p->limit, want);
    EXPECT_EQ(p->preview_row_count, want);
    EXPECT_EQ(p->rows.size(), static_cast<size_t>(want));
    EXPECT_TRUE(p->truncated);
    EXPECT_EQ(p->row_count, 1000);
    EXPECT_EQ(p->crs, "EPSG:27700");
    EXPECT_EQ(p->geometry_field, "geom");
    ASSERT_EQ(p->fields.size(), 3u);
    // The geometry column is listed after the two attribute fields, n and note.
    EXPECT_TRUE(p->fields[2].geometry);
    const json& first = p->rows[0];
    // The geometry cell holds only the type name, not coordinates.
    EXPECT_EQ(first["geom"], "POINT");
    EXPECT_EQ(first["n"], 0);
    EXPECT_EQ(first["note"].get<std::string>().size(), 8192u + 3);  // cut, with "…"
  }
  // Table previews leave work/preview/<stem>.data.geojson behind, a different name from the one
  // the map preview writes.
  EXPECT_TRUE(fs::exists(job_ / "work/preview/pts.data.geojson"));
  // A layer option of "-x" is refused with invalid_parameter, and no preview comes back.
  auto bad = rt().PreviewTable(bg_, job_.string(), P("pts.gpkg"), layer, {.layer = "-x"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), "invalid_parameter");
}

// The fixture points run from 530000 to 530999 east and 180000 to 180999 north in British National
// Grid. That is about 51.5 degrees north and within a degree of the meridian, so metre values
// would fail every bound below.
TEST_F(PreviewSandboxTest, MapPreviewIsInWGS84) {
  auto doc = rt().PreviewVector(bg_, job_.string(), P("pts.gpkg"), {.layer = "pts", .limit = 20});
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  EXPECT_EQ(CountGeoJSONFeatures(*doc), 20);
  // Bounds come back as [min x, min y, max x, max y].
  auto b = GeoJSONBounds(*doc);
  ASSERT_TRUE(b.has_value());
  // Around London in longitude and latitude, not metres.
  EXPECT_GT((*b)[0], -1.0);
  EXPECT_LT((*b)[2], 1.0);
  EXPECT_GT((*b)[1], 51.0);
  EXPECT_LT((*b)[3], 52.0);
  // The map preview file is pts.geojson, beside the table preview's pts.data.geojson.
  EXPECT_TRUE(fs::exists(job_ / "work/preview/pts.geojson"));
  // A malformed source CRS is also reported under the invalid_target_crs code.
  auto bad = rt().PreviewVector(bg_, job_.string(), P("pts.gpkg"), {.source_crs = "EPSG:abc"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), "invalid_target_crs");
}

// Builds an operation with only its type set; each test fills in the optional fields it needs.
transform::Operation Op(std::string type) {
  transform::Operation op;
  op.type = std::move(type);
  return op;
}

TEST_F(PreviewSandboxTest, RasterChainClipReprojectResample) {
  Inspection src = MustInspect("r.tif");
  // Ten pixels of 100 m from the origin 500000, 200000, with a negative y step, give 500000 to
  // 501000 east and 199000 to 200000 north.
  ASSERT_EQ(src.extent, (std::vector<double>{500000, 199000, 501000, 200000}));

  // The box is the raster's upper-left quarter, 500 m by 500 m, which is 5 by 5 pixels at 100 m
  // per pixel.
  transform::Operation clip = Op("clip");
  clip.min_x = 500000;
  clip.min_y = 199500;
  clip.max_x = 500500;
  clip.max_y = 200000;
  // The source is given here as a relative path and is resolved against the job directory.
  auto clipped = rt().ApplyRasterTransform(bg_, job_.string(), "r.tif", &src, {clip});
  ASSERT_TRUE(clipped.has_value()) << clipped.error().Text();
  EXPECT_EQ(clipped->inspection->width, 5);
  EXPECT_EQ(clipped->inspection->height, 5);
  // With only the clip file present, the view path points at it.
  EXPECT_EQ(RasterTransformViewPath(job_.string()), P("work/transform_clip.tif"));

  transform::Operation resample = Op("resample");
  resample.method = "bilinear";
  resample.resolution_x = 300;
  transform::Operation reproject = Op("reproject");
  // The lowercase code comes out of the chain as EPSG:3857.
  reproject.target_crs = "epsg:3857";
  // Given out of order; applied clip, reproject, resample.
  auto chain = rt().ApplyRasterTransform(bg_, job_.string(), P("r.tif"), &src,
                                         {resample, reproject, clip});
  ASSERT_TRUE(chain.has_value()) << chain.error().Text();
  ASSERT_EQ(chain->operations.size(), 3u);
  EXPECT_EQ(chain->operations[0].type, "clip");
  EXPECT_EQ(chain->operations[2].type, "resample");
  // The last step's file becomes the result path.
  EXPECT_EQ(chain->path, P("work/transform_resample.tif"));
  EXPECT_EQ(chain->inspection->crs, "EPSG:3857");
  EXPECT_EQ(chain->inspection->pixel_size, (std::vector<double>{300, 300}));

  // Reprojection alone, then resampling the raw raster: ceil(extent / r).
  auto warped = rt().ApplyRasterTransform(bg_, job_.string(), P("r.tif"), &src, {reproject});
  ASSERT_TRUE(warped.has_value()) << warped.error().Text();
  EXPECT_EQ(warped->inspection->crs, "EPSG:3857");
  EXPECT_GT(warped->inspection->width, 0);
  // Starting a chain deletes every step file, so the resample output from the chain above is gone
  // after a reproject-only run.
  EXPECT_FALSE(fs::exists(job_ / "work/transform_resample.tif"));
  // GDAL rounds extent / r to the nearest pixel count; at these
  // resolutions that is also the ceiling.
  for (double res : {150.0, 400.0}) {
    transform::Operation r = Op("resample");
    r.method = "nearest";
    r.resolution_x = res;
    auto resampled = rt().ApplyRasterTransform(bg_, job_.string(), P("r.tif"), &src, {r});
    ASSERT_TRUE(resampled.has_value()) << resampled.error().Text();
    EXPECT_EQ(resampled->inspection->width, static_cast<int64_t>(std::ceil(1000.0 / res)));
    EXPECT_EQ(resampled->inspection->height, static_cast<int64_t>(std::ceil(1000.0 / res)));
  }

  // With no operations nothing runs, and the step files are cleared, so no view path remains.
  auto none = rt().ApplyRasterTransform(bg_, job_.string(), P("r.tif"), &src, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->unchanged);
  EXPECT_EQ(RasterTransformViewPath(job_.string()), "");
}

// The box lies wholly east and south of the 500000 to 501000 by 199000 to 200000 extent.
TEST_F(PreviewSandboxTest, ClipOutsideTheRaster) {
  Inspection src = MustInspect("r.tif");
  transform::Operation clip = Op("clip");
  clip.min_x = 600000;
  clip.min_y = 100000;
  clip.max_x = 601000;
  clip.max_y = 101000;
  // With the inspection the box is refused before any tool runs, without it
  // GDAL's own refusal is recognised; both give the same answer.
  for (const Inspection* in : {static_cast<const Inspection*>(&src), static_cast<const Inspection*>(nullptr)}) {
    auto r = rt().ApplyRasterTransform(bg_, job_.string(), P("r.tif"), in, {clip});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "invalid_parameter") << r.error().Text();
    EXPECT_EQ(r.error().message(), "The clip extent does not overlap the raster.");
    // Both paths put the failing operation, clip, in the error details.
    EXPECT_EQ(r.error().details()["operation"], "clip");
  }
  // Touching the edge is no overlap.
  clip.min_x = 501000;
  clip.max_x = 502000;
  clip.min_y = 199000;
  clip.max_y = 200000;
  // The pre-check needs min_x to be below 501000, the raster's max x, and 501000 fails that strict
  // test.
  EXPECT_FALSE(rt().ApplyRasterTransform(bg_, job_.string(), P("r.tif"), &src, {clip}).has_value());
  // A source path that climbs out of the job directory is refused as internal_error.
  auto outside = rt().ApplyRasterTransform(bg_, job_.string(), "../x.tif", &src, {clip});
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().code(), "internal_error");
}

// Converts a small longitude and latitude polygon to Web Mercator and back, reading each result as
// a FeatureCollection whose first feature holds the geometry.
TEST_F(PreviewSandboxTest, ClipGeometryRoundTrip) {
  const std::string poly =
      R"({"type":"Polygon","coordinates":[[[-0.1,51.5],[0.1,51.5],[0.1,51.6],[-0.1,51.6],[-0.1,51.5]]]})";
  auto merc = rt().ReprojectGeoJSON(bg_, job_.string(), poly, "EPSG:4326", "EPSG:3857");
  ASSERT_TRUE(merc.has_value()) << merc.error().Text();
  json m = json::parse(*merc)["features"][0]["geometry"];
  // Latitude 51.5 is roughly 6.7 million metres north in EPSG:3857, so a value above 6,000,000
  // shows metres rather than degrees.
  EXPECT_GT(std::fabs(m["coordinates"][0][0][1].get<double>()), 6000000);
  auto back = rt().ReprojectGeoJSON(bg_, job_.string(), *merc, "EPSG:3857", "EPSG:4326");
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  json want = json::parse(poly)["coordinates"][0];
  json got = json::parse(*back)["features"][0]["geometry"]["coordinates"][0];
  // The ring length must survive the round trip, and then each vertex must match within 1e-6
  // degrees.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i][0].get<double>(), want[i][0].get<double>(), 1e-6);
    EXPECT_NEAR(got[i][1].get<double>(), want[i][1].get<double>(), 1e-6);
  }
  // FirstGeometryJSON pulls the first feature's geometry text out of the reprojected collection.
  auto raw = FirstGeometryJSON(*back);
  ASSERT_TRUE(raw.has_value());
  EXPECT_NE(raw->find("Polygon"), std::string::npos);

  // A MultiPolygon stays a single MultiPolygon feature after reprojection.
  auto multi = rt().ReprojectGeoJSON(
      bg_, job_.string(),
      R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1],[0,0]]],[[[2,2],[3,2],[3,3],[2,2]]]]})",
      "EPSG:4326", "EPSG:3857");
  ASSERT_TRUE(multi.has_value()) << multi.error().Text();
  EXPECT_EQ(json::parse(*multi)["features"][0]["geometry"]["type"], "MultiPolygon");
}

}  // namespace
}  // namespace mirelo::gdal
