// Wrong driver registry: dump and listing parsing, filtering, aliases and file matching.
#include "gdal/registry.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace mirelo::gdal {
namespace {

// Builds a dump entry that can open, create and create-copy, so the filter reason it gets can only
// come from its name, kinds, extensions or prefix. Its long name is the short name plus " long".
DumpDriver Entry(std::string name, bool vector, bool raster,
                 std::vector<std::string> exts = {}, std::string prefix = "") {
  DumpDriver d;
  d.short_name = std::move(name);
  d.long_name = d.short_name + " long";
  d.vector = vector;
  d.raster = raster;
  d.open = true;
  d.create = true;
  d.createcopy = true;
  d.extensions = std::move(exts);
  d.connection_prefix = std::move(prefix);
  return d;
}

// Empty means the id is not among the filtered drivers, so a kept driver and an unknown one read
// the same. Ids are compared exactly, with letter case.
std::string ReasonOf(const Registry& r, const std::string& id) {
  for (const auto& f : r.filtered) {
    if (f.id == id) return f.reason;
  }
  return "";
}

TEST(RegistryBuildTest, FilteringRules) {
  DumpDriver none = Entry("NoCaps", false, false);
  DumpDriver idle = Entry("Idle", true, false);
  // Idle has a vector kind but none of the three capabilities, and the test expects it to be
  // "internal" just like NoCaps, which has no kind.
  idle.open = idle.create = idle.createcopy = false;
  std::vector<DumpDriver> entries = {
      Entry("PostgreSQL", true, false, {}, "PG:"),
      Entry("WMS", false, true),
      Entry("PGX", true, false, {}, "pgx:"),
      Entry("Mongoish", true, false, {}, "xMONGOy:"),
      Entry("CurlThing", true, false, {}, "/vsicurl/"),
      none,
      idle,
      Entry("GPSBabel", true, false, {"gpx"}),
      Entry("MEM", true, true),
      Entry("GPKG", true, true, {"gpkg"}),
  };
  // The raw count passed is 0, yet total_raw is expected to be 10, the number of entries. The
  // helpers report the gpsbabel probe as false, which is what filters GPSBabel.
  Registry r = BuildRegistry(entries, Helpers{{"gpsbabel", false}}, 0);
  EXPECT_EQ(r.total_raw, 10);
  EXPECT_EQ(ReasonOf(r, "PostgreSQL"), "database");
  // Database prefixes are recognised without letter case ("pgx:") and anywhere inside the prefix
  // ("xMONGOy:"). WMS has no prefix, so its id alone makes it "network".
  EXPECT_EQ(ReasonOf(r, "WMS"), "network");
  EXPECT_EQ(ReasonOf(r, "PGX"), "database");
  EXPECT_EQ(ReasonOf(r, "Mongoish"), "database");
  EXPECT_EQ(ReasonOf(r, "CurlThing"), "network");
  EXPECT_EQ(ReasonOf(r, "NoCaps"), "internal");
  EXPECT_EQ(ReasonOf(r, "Idle"), "internal");
  EXPECT_EQ(ReasonOf(r, "GPSBabel"), "unsupported_runtime");
  // MEM has both kinds and every capability but is still filtered, so the id alone decides it.
  EXPECT_EQ(ReasonOf(r, "MEM"), "internal");
  ASSERT_EQ(r.all.size(), 1u);
  EXPECT_EQ(r.all[0].id, "GPKG");
  // A database driver is filtered out of ByID but still reachable through DatabaseDriver, by an id
  // in any letter case.
  EXPECT_NE(r.DatabaseDriver("postgresql"), nullptr);
  EXPECT_EQ(r.ByID("postgresql"), nullptr);
  EXPECT_TRUE(std::is_sorted(r.filtered.begin(), r.filtered.end(),
                             [](const auto& a, const auto& b) {
                               std::string x = a.id, y = b.id;
                               for (auto& c : x) c = std::tolower(c);
                               for (auto& c : y) c = std::tolower(c);
                               return x < y;
                             }));

  // Without helpers (the fallback) GPSBabel is kept.
  Registry fallback = BuildRegistry({Entry("GPSBabel", true, false)}, std::nullopt, 212);
  // A nonzero raw count is kept as given rather than replaced by the entry count.
  EXPECT_EQ(fallback.total_raw, 212);
  EXPECT_NE(fallback.ByID("gpsbabel"), nullptr);
}

TEST(RegistryBuildTest, DriverFields) {
  // The dump lists no extensions for TIGER, yet the built driver is expected to have 15 and to be
  // marked as a directory and multi-file driver.
  Driver tiger = DriverFromPy(Entry("TIGER", true, false));
  EXPECT_EQ(tiger.extensions.size(), 15u);
  EXPECT_TRUE(tiger.directory);
  EXPECT_TRUE(tiger.multi_file);
  // Claiming the gdb extension alone makes a driver a directory driver.
  EXPECT_TRUE(DriverFromPy(Entry("Whatever", true, false, {"gdb"})).directory);
  // Extensions lose their dot, surrounding spaces and letter case, and duplicates collapse, so
  // three spellings become one "shp".
  EXPECT_EQ(DriverFromPy(Entry("X", true, false, {".SHP", "shp", " Shp "})).extensions,
            std::vector<std::string>{"shp"});
  Driver tif = DriverFromPy(Entry("GTiff", false, true, {"tif", "tiff"}));
  EXPECT_EQ(tif.mime, "image/tiff");
  EXPECT_EQ(tif.name, "GeoTIFF");
  EXPECT_TRUE(tif.common);
  // An empty long name falls back to the short name for display.
  DumpDriver nameless = Entry("Nameless", true, false);
  nameless.long_name = "";
  EXPECT_EQ(DriverFromPy(nameless).name, "Nameless");
  // With neither kind flag set, the multidimensional flag alone yields kind "raster".
  DumpDriver md = Entry("Zarr", false, false);
  md.multidim = true;
  EXPECT_EQ(DriverFromPy(md).kind, "raster");
  EXPECT_EQ(DriverFromPy(Entry("GPKG", true, true)).kind, "both");
  // The common lists are kept per kind, so GTiff counts as common only as a raster driver.
  EXPECT_FALSE(DriverFromPy(Entry("GTiff", true, false)).common);  // vector list
}

TEST(RegistryBuildTest, FormatsListingFallback) {
  auto entries = ParseFormatsText(
      "Supported Formats: (ro:read-only, rw:read-write, +:update, v:virtual-I/O s:subdatasets)\n"
      "  GTiff -raster- (rw+vs): GeoTIFF\n"
      "  PNG -raster- (rwv): Portable Network Graphics\n"
      "  ESRI Shapefile -vector- (rw+v): ESRI Shapefile\n"
      "  broken line without marker\n"
      "  MEM -raster,multidimensional raster- (rw+): In Memory Raster\n"
      "  NoClose -vector- (rw+\n");
  // Two lines are dropped: one with no "-kind-" marker and one whose capability parenthesis never
  // closes.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_TRUE(entries[0].open && entries[0].create && entries[0].createcopy);
  // Traced from the flags: GTiff "rw+vs" gives create, while PNG "rwv" gives only open and
  // create-copy. So "+" maps to create and "w" maps to create-copy.
  EXPECT_TRUE(entries[1].open && !entries[1].create && entries[1].createcopy);
  // The short name runs up to the kind marker, so the space inside "ESRI Shapefile" survives.
  EXPECT_EQ(entries[2].short_name, "ESRI Shapefile");
  EXPECT_EQ(entries[2].long_name, "ESRI Shapefile");
  Registry r = BuildRegistry(entries, std::nullopt, 4);
  EXPECT_EQ(ReasonOf(r, "MEM"), "internal");
  // Only GTiff and PNG count as raster output, since MEM is filtered as internal.
  EXPECT_EQ(r.raster_output.size(), 2u);
  // The result starts at the first brace or bracket, and the surrounding text is trimmed. Text
  // with neither comes back only trimmed.
  EXPECT_EQ(ExtractJSON("Warning 1: x\n {\"a\":1} "), "{\"a\":1}");
  EXPECT_EQ(ExtractJSON(" [1] "), "[1]");
  EXPECT_EQ(ExtractJSON(" nothing "), "nothing");
}

TEST(RegistryCatalogTest, IdentifyAndSidecars) {
  DumpDriver jsonv = Entry("GeoJSON", true, false, {"json", "geojson"});
  DumpDriver jsonr = Entry("STACTAish", false, true, {"json"});
  DumpDriver aig = Entry("AIG", false, true, {});
  DumpDriver avc = Entry("AVCBin", true, false, {});
  DumpDriver envi = Entry("ENVI", false, true, {"hdr"});
  DumpDriver adfmain = Entry("ADFMain", false, true, {"adf"});
  // Raw1 is registered before Raw2, so the ".raw" case shows that discovery order decides ties.
  Registry r = BuildRegistry({Entry("ESRI Shapefile", true, false, {"shp"}), jsonr,
                              jsonv, adfmain, aig, avc, envi,
                              Entry("Raw1", false, true, {"raw"}),
                              Entry("Raw2", false, true, {"raw"})},
                             std::nullopt, 0);
  struct Case {
    const char* name;
    const char* driver;
    const char* kind;
    bool found;
  } cases[] = {
      {"data/roads.SHP", "ESRI Shapefile", "vector", true},
      {"data.v2/readme", "", "", false},
      {"name.", "", "", false},
      {"x.json", "GeoJSON", "", true},   // common wins, kinds disagree
      {"x.adf", "AIG", "", true},  // directory driver wins; AVCBin is vector
      {"x.raw", "Raw1", "raster", true},
      {"x.unknown", "", "", false},
  };
  // found, driver and kind are each checked per file name. Names with no usable extension, such as
  // "name." or a dot only in a directory name, match nothing.
  for (const auto& c : cases) {
    auto id = r.IdentifyFile(c.name);
    EXPECT_EQ(id.found, c.found) << c.name;
    EXPECT_EQ(id.driver, c.driver) << c.name;
    EXPECT_EQ(id.kind, c.kind) << c.name;
  }
  // Sidecars are matched without letter case and may have double suffixes such as ".aux.xml" or
  // ".shp.xml". A ".dbf" counts as a sidecar even without its ".shp" present, and a directory part
  // is ignored.
  for (const char* yes : {"roads.prj", "ROADS.DBF", "image.tif.aux.xml", "roads.shp.xml",
                          "scan.tifw", "table.dbf", "dir/x.shx"}) {
    EXPECT_TRUE(r.IsSidecar(yes)) << yes;
  }
  for (const char* no : {"roads.shp", "image.tif", "notes.xml", "noext"}) {
    EXPECT_FALSE(r.IsSidecar(no)) << no;
  }
  // The ".gdb" suffix is matched without letter case and needs a name before it, so a bare "gdb"
  // is not a dataset directory.
  EXPECT_TRUE(r.IsDatasetDir("Parcels.GDB"));
  EXPECT_FALSE(r.IsDatasetDir("gdb"));
  // An empty registry still recognises dataset directories, because that rule does not depend on
  // discovered drivers.
  Registry empty;
  EXPECT_FALSE(empty.IdentifyFile("a.shp").found);
  EXPECT_TRUE(empty.IsDatasetDir("a.gdb"));
}

TEST(RegistryTablesTest, AliasesAndDefaults) {
  // Aliases are looked up without letter case, but default creation options need the driver id's
  // exact case.
  EXPECT_EQ(AliasDriver("SHP"), "ESRI Shapefile");
  EXPECT_EQ(AliasDriver("jpeg2000"), "JP2OpenJPEG");
  EXPECT_EQ(AliasDriver("nope"), "");
  EXPECT_EQ(DefaultCreationOptions("GTiff"),
            (std::vector<std::string>{"TILED=YES", "COMPRESS=LZW"}));
  EXPECT_TRUE(DefaultCreationOptions("gtiff").empty());
  EXPECT_EQ(PrefixCategory("  "), "");
}

}  // namespace
}  // namespace mirelo::gdal
