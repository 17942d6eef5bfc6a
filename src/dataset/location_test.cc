// Uploads and archives located as the wrong dataset; shapefile sets misjudged.
#include "dataset/location.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "security/archive_test_zip.h"

namespace mirelo::dataset {
namespace {

using security::testing::TempDir;
using security::testing::WriteFile;
using security::testing::WriteZip;
using security::testing::ZipEntry;

// A registry that knows a few extensions, takes "*.zarr" folders as
// datasets and "*_thumb.png" files as sidecars.
class FakeCatalog : public Catalog {
 public:
  Identification IdentifyFile(std::string_view name) const override {
    static const std::pair<std::string_view, Identification> kKnown[] = {
        {".geojson", {"GeoJSON", "vector", true}},
        {".tif", {"GTiff", "raster", true}},
        {".png", {"PNG", "raster", true}},
        {".tab", {"MapInfo File", "vector", true}},
        {".gpkg", {"GPKG", "", true}},  // registry unsure of the kind
        {".xml", {"GML", "vector", true}},
    };
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    for (const auto& [ext, id] : kKnown) {
      if (name.substr(dot) == ext) return id;
    }
    return {};
  }
  bool IsDatasetDir(std::string_view name) const override {
    return name.ends_with(".zarr");
  }
  bool IsSidecar(std::string_view base) const override {
    return base.ends_with("_thumb.png");
  }
};

struct Want {
  std::string driver, kind, rel;  // rel of SourcePath below the extract dir
  std::string code, message;
  nlohmann::json details = nullptr;
};

struct Case {
  const char* label;
  std::vector<std::string> files;  // zip entries; a trailing "/" is a folder
  bool catalog;
  Want want;
};

constexpr char kNoDataset[] =
    "The archive does not contain a supported spatial dataset.";
constexpr char kAmbiguous[] =
    "The archive contains more than one spatial dataset.";

TEST(LocateAfterUploadTest, Archives) {
  const Case cases[] = {
      {"shapefile set, companions skipped",
       {"roads.shp", "roads.shx", "roads.dbf", "roads.prj", "roads.cpg",
        "roads.shp.xml", "roads.qix"},
       false, {"ESRI Shapefile", "vector", "roads.shp"}},
      {"same shapefile in two letter cases: first in walk order",
       {"roads.shp", "ROADS.SHP", "roads.shx", "roads.dbf"},
       true, {"ESRI Shapefile", "vector", "ROADS.SHP"}},
      {"shapefile in a folder without its index",
       {"data/roads.shp", "data/roads.dbf"},
       false, {.code = "incomplete_shapefile", .message = "The Shapefile is incomplete.",
               .details = {{"missing", {"roads.shx"}}}}},
      {"gdb folder, contents never looked at",
       {"city.gdb/a00000001.gdbtable", "city.gdb/inner.geojson", "README.txt"},
       false, {"OpenFileGDB", "vector", "city.gdb"}},
      {"upper-case gdb folder with a catalog",
       {"nested/CITY.GDB/gdb"}, true, {"OpenFileGDB", "vector", "nested/CITY.GDB"}},
      {"catalog's dataset folder", {"cube.zarr/.zarray", "cube.zarr/0.0"}, true,
       {"OpenFileGDB", "vector", "cube.zarr"}},
      {"same folder without a catalog", {"cube.zarr/.zarray", "cube.zarr/0.0"}, false,
       {.code = "unsupported_format", .message = kNoDataset}},
      {"arc/info grid folder", {"grid/hdr.adf", "grid/w001001.adf", "grid/prj.adf"},
       false, {"AIG", "raster", "grid"}},
      {"arc/info grid at the top ends the walk", {"hdr.adf", "w001001.adf", "more.geojson"},
       true, {"AIG", "raster", "."}},
      {"mapinfo table with its companions", {"a.dat", "a.id", "a.map", "a.tab"},
       false, {"MapInfo File", "vector", "a.tab"}},
      {"mapinfo table in upper case", {"A.TAB", "A.dat", "A.ind"}, false,
       {"MapInfo File", "vector", "A.TAB"}},
      {"dat without a table is not a companion", {"b.dat"}, false,
       {.code = "unsupported_format", .message = kNoDataset}},
      {"tiff with world file and aux", {"img.tif", "img.tfw", "img.tif.aux.xml", "img.ovr"},
       true, {"GTiff", "raster", "img.tif"}},
      {"any xml is a companion", {"meta.xml", "a.geojson"}, true,
       {"GeoJSON", "vector", "a.geojson"}},
      {"catalog sidecar", {"a.tif", "a_thumb.png"}, true, {"GTiff", "raster", "a.tif"}},
      {"no catalog: the thumbnail is a dataset too", {"a.tif", "a_thumb.png"}, false,
       {.code = "ambiguous_dataset", .message = kAmbiguous,
        .details = {{"datasets", {"a.tif", "a_thumb.png"}}}}},
      {"several candidates in walk order", {"z.geojson", "sub/b.geojson", "a.geojson"},
       true, {.code = "ambiguous_dataset", .message = kAmbiguous,
              .details = {{"datasets", {"a.geojson", "sub/b.geojson", "z.geojson"}}}}},
      {"catalog's answer is final", {"points.csv"}, true,
       {.code = "unsupported_format", .message = kNoDataset}},
      {"fallback table knows csv", {"points.csv"}, false, {"CSV", "vector", "points.csv"}},
      {"registry unsure of the kind", {"x.gpkg"}, true, {"GPKG", "", "x.gpkg"}},
      {"fallback kind both", {"x.gpkg"}, false, {"GPKG", "both", "x.gpkg"}},
      {"only empty folders", {"empty/", "also/empty/"}, false,
       {.code = "unsupported_format", .message = kNoDataset}},
  };
  FakeCatalog fake;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    std::vector<ZipEntry> entries;
    for (const std::string& f : c.files) {
      entries.push_back({f, f.ends_with('/') ? "" : "content of " + f, f.ends_with('/')});
    }
    const std::string stored = tmp / "upload.zip";
    WriteZip(stored, entries);
    const std::string extract = tmp / "extract";
    Result<Info> got = LocateAfterUpload(stored, extract, "C:/Users/me/My Data.ZIP",
                                         {.max_files = 100, .max_uncompressed = 1 << 20},
                                         c.catalog ? &fake : nullptr);
    if (!c.want.code.empty()) {
      ASSERT_FALSE(got) << got->source_path;
      EXPECT_EQ(got.error().code(), c.want.code);
      EXPECT_EQ(got.error().message(), c.want.message);
      if (c.want.details.is_null()) {
        EXPECT_FALSE(got.error().has_details()) << got.error().details().dump();
      } else {
        EXPECT_EQ(got.error().details(), c.want.details);
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->format, c.want.driver);
    EXPECT_EQ(got->gdal_driver, c.want.driver);
    EXPECT_EQ(got->display_name, c.want.driver);
    EXPECT_EQ(got->kind, c.want.kind);
    std::string want_path = c.want.rel == "." ? extract : extract + "/" + c.want.rel;
    EXPECT_EQ(got->source_path, want_path);
    EXPECT_EQ(got->filename, "My Data.ZIP");
    EXPECT_EQ(got->size, static_cast<int64_t>(std::filesystem::file_size(stored)));
  }
}

TEST(LocateAfterUploadTest, SingleFiles) {
  struct Single {
    const char* label;
    std::vector<std::string> files;  // the first is the stored upload
    std::string given;
    bool catalog;
    Want want;
  };
  const Single cases[] = {
      {"shapefile with companions", {"roads.SHP", "roads.shx", "Roads.dbf"}, "Roads.SHP",
       false, {"ESRI Shapefile", "vector"}},
      {"lonely shapefile", {"roads.shp"}, "roads.shp", true,
       {.code = "incomplete_shapefile", .message = "The Shapefile is incomplete.",
        .details = {{"missing", {"roads.shx", "roads.dbf"}}}}},
      {"fallback both", {"upload.gpkg"}, "x.GPKG", false, {"GPKG", "both"}},
      {"catalog identifies by the given name", {"upload"}, "scan.tif", true,
       {"GTiff", "raster"}},
      {"no extension", {"upload"}, "dir/noext", false,
       {.code = "unsupported_format", .message = "This file format is not supported.",
        .details = {{"filename", "noext"}}}},
      {"unknown extension", {"a.xyz"}, "a.xyz", false,
       {.code = "unsupported_format", .message = "This file format is not supported.",
        .details = {{"filename", "a.xyz"}}}},
      {"catalog does not know csv", {"p.csv"}, "p.csv", true,
       {.code = "unsupported_format", .message = "This file format is not supported.",
        .details = {{"filename", "p.csv"}}}},
  };
  FakeCatalog fake;
  for (const Single& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    for (const std::string& f : c.files) WriteFile(tmp / ("in/" + f), "12345");
    const std::string stored = tmp / ("in/" + c.files.front());
    Result<Info> got = LocateAfterUpload(stored, tmp / "extract", c.given, {},
                                         c.catalog ? &fake : nullptr);
    if (!c.want.code.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), c.want.code);
      EXPECT_EQ(got.error().message(), c.want.message);
      EXPECT_EQ(got.error().details(), c.want.details);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->format, c.want.driver);
    EXPECT_EQ(got->kind, c.want.kind);
    EXPECT_EQ(got->source_path, stored);
    EXPECT_EQ(got->size, 5);
    EXPECT_EQ(got->filename, std::string(c.given).substr(std::string(c.given).rfind('/') + 1));
  }
  EXPECT_FALSE(std::filesystem::exists("extract"));
}

TEST(LocateAfterUploadTest, ArchiveErrorsPassThrough) {
  TempDir tmp;
  WriteZip(tmp / "up.zip", {{"../x.geojson", "{}"}});
  Result<Info> got = LocateAfterUpload(tmp / "up.zip", tmp / "extract", "up.zip", {}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "path_traversal");

  WriteZip(tmp / "many.zip", {{"a.geojson", "{}"}, {"b.txt", "b"}});
  got = LocateAfterUpload(tmp / "many.zip", tmp / "extract2", "many.zip", {.max_files = 1}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "archive_too_large");
}

TEST(ValidateShapefileSetTest, ListsPresentMissingAndOptional) {
  TempDir tmp;
  for (const char* f : {"roads.shp", "roads.shx", "roads.dbf", "ROADS.PRJ", "roads.cpg",
                        "roadsx.dbf", "roads.shp.xml"}) {
    WriteFile(tmp / f, "x");
  }
  std::filesystem::create_directory(tmp / "roads.d");
  Result<ShapefileSet> set = ValidateShapefileSet(tmp / "roads.shp");
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(set->stem, "roads");
  EXPECT_EQ(set->dir, tmp.path());
  EXPECT_EQ(set->shp, tmp / "roads.shp");
  // "roads.shp.xml" has the stem "roads.shp" and is not part of the set.
  EXPECT_EQ(set->present, (std::vector<std::string>{"ROADS.PRJ", "roads.cpg", "roads.dbf",
                                                    "roads.shp", "roads.shx"}));
  EXPECT_TRUE(set->missing.empty());
  EXPECT_EQ(set->optional, (std::vector<std::string>{"ROADS.PRJ", "roads.cpg"}));

  std::filesystem::remove(tmp / "roads.shx");
  std::filesystem::remove(tmp / "roads.dbf");
  ShapefileSet partial;
  set = ValidateShapefileSet(tmp / "roads.shp", &partial);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().code(), "incomplete_shapefile");
  EXPECT_EQ(partial.missing, (std::vector<std::string>{"roads.shx", "roads.dbf"}));
  EXPECT_EQ(partial.present.size(), 3u);

  set = ValidateShapefileSet(tmp / "absent/roads.shp");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().code(), "unreadable_dataset");
  EXPECT_EQ(set.error().message(), "The Shapefile directory could not be read.");
  EXPECT_FALSE(set.error().has_details());
}

}  // namespace
}  // namespace mirelo::dataset
