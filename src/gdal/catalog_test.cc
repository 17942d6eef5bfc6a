// Wrong format catalogue: output lookups, list order and labels, database driver availability.
#include "gdal/catalog.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gdal/runtime.h"

namespace mirelo::gdal {
namespace {

// Builds one DumpDriver for the sample registry. The write flag sets both create and createcopy,
// so passing false gives a driver that can only be read, while open is always set. An empty long
// name falls back to the short name.
DumpDriver Entry(std::string name, bool vector, bool raster, std::vector<std::string> exts,
                 bool write = true, std::string long_name = "") {
  DumpDriver d;
  d.short_name = std::move(name);
  d.long_name = long_name.empty() ? d.short_name : long_name;
  d.vector = vector;
  d.raster = raster;
  d.open = true;
  d.create = write;
  d.createcopy = write;
  d.extensions = std::move(exts);
  return d;
}

// Builds a sixteen-driver registry that mixes vector-only, raster-only, both-kind (GPKG),
// read-only, extension-less and database entries. The helpers argument goes straight to
// BuildRegistry, so std::nullopt gives a registry with no helper information at all.
Registry Sample(std::optional<Helpers> helpers = Helpers{}) {
  DumpDriver mssql = Entry("MSSQLSpatial", true, false, {});
  // ADBC is built with write false, so it is a read-only database driver.
  DumpDriver adbc = Entry("ADBC", true, false, {}, false);
  return BuildRegistry(
      {Entry("XLSX", true, false, {"xlsx"}, true, "MS Office Open XML spreadsheet"),
       Entry("MapInfo File", true, false, {"tab", "mif"}),
       Entry("CSV", true, false, {"csv"}, true, "Comma Separated Value (.csv)"),
       Entry("GeoJSON", true, false, {"json", "geojson"}),
       Entry("GPKG", true, true, {"gpkg"}),
       Entry("ESRI Shapefile", true, false, {"shp"}),
       Entry("GTiff", false, true, {"tif", "tiff"}),
       Entry("PNG", false, true, {"png"}),
       Entry("AAIGrid", false, true, {"asc"}),
       Entry("ReadOnly", true, false, {"ro"}, false),
       Entry("NoExt", true, false, {}),
       Entry("PostgreSQL", true, false, {}), Entry("MySQL", true, false, {}),
       Entry("PGeo", true, false, {}, false), mssql, adbc},
      helpers, 0);
}

// Keeps only the ids, in list order, so order checks compare plain strings.
std::vector<std::string> Ids(const std::vector<PublicFormat>& l) {
  std::vector<std::string> out;
  for (const auto& f : l) out.push_back(f.id);
  return out;
}

TEST(LookupOutputTest, NamesKindsAndRefusals) {
  Registry r = Sample();
  // The extension-like name "shp" resolves to the ESRI Shapefile driver, and GPKG passes for a
  // raster dataset because it is registered as both kinds.
  auto shp = LookupOutput(&r, "shp", "vector");
  ASSERT_TRUE(shp.has_value());
  EXPECT_EQ(shp->id, "ESRI Shapefile");
  EXPECT_TRUE(LookupOutput(&r, "GPKG", "raster").has_value());  // kind both

  // A padded name that is valid for vectors but not for rasters gets the dataset-type refusal, and
  // the details echo the raw input, spaces included.
  auto wrong = LookupOutput(&r, " csv ", "raster");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "The output format is not valid for this dataset type.");
  EXPECT_EQ(wrong.error().details()["output_format"], " csv ");
  EXPECT_EQ(wrong.error().details()["dataset_type"], "raster");

  // Each of these gets the same "not supported" message: an option-like name, a 65-character name,
  // a database driver, a read-only driver, an unknown name and a name with a separator.
  for (std::string bad : {std::string("-f"), std::string(65, 'a'), std::string("PostgreSQL"),
                          std::string("ReadOnly"), std::string("nope"), std::string("a;b")}) {
    auto e = LookupOutput(&r, bad, "");
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_EQ(e.error().message(), "The output format is not supported.") << bad;
    EXPECT_EQ(e.error().details()["output_format"], bad);
  }
  // A null registry answers as with no drivers, so even GPKG is refused.
  EXPECT_FALSE(LookupOutput(nullptr, "GPKG", "").has_value());
  // Non-ASCII letters, spaces, plus signs and dots are accepted, but a slash is refused.
  EXPECT_TRUE(IsSafeDriverID("Géo Driver+1.0"));
  EXPECT_FALSE(IsSafeDriverID("a/b"));
}

TEST(PublicCatalogTest, OrderLabelsAndJSON) {
  Registry r = Sample();
  FormatCatalog c = PublicCatalog(&r);
  // Common formats first (in the fixed order), then by display name.
  EXPECT_EQ(Ids(c.vector.output), (std::vector<std::string>{
                                      "GPKG", "GeoJSON", "ESRI Shapefile", "CSV",
                                      "MapInfo File", "XLSX", "NoExt"}));
  // Inputs sort by display name, so CSV's long name "Comma Separated Value" puts it first.
  EXPECT_EQ(Ids(c.vector.input).front(), "CSV");  // "Comma Separated Value"
  nlohmann::json j = ToJSON(c);
  nlohmann::json noext;
  for (const auto& f : j["vector"]["output"]) {
    if (f["id"] == "NoExt") noext = f;
  }
  // In the catalogue JSON, a driver without extensions gets an empty array and its plain id as
  // label. The per-driver JSON checked below gives null extensions instead.
  EXPECT_EQ(noext["extensions"], nlohmann::json::array());
  EXPECT_EQ(noext["label"], "NoExt");
  const Driver* shp = r.ByID("ESRI Shapefile");
  // Shapefile's label shows .zip rather than .shp.
  EXPECT_EQ(Label(*shp), "ESRI Shapefile (.zip)");
  // The label says "GeoTIFF" even though Entry gave this driver the long name "GTiff".
  EXPECT_EQ(Label(*r.ByID("GTiff")), "GeoTIFF (.tif)");
  EXPECT_EQ(ToJSON(*r.ByID("GPKG"))["label"], "GeoPackage (.gpkg)");
  EXPECT_TRUE(ToJSON(*r.ByID("NoExt"))["extensions"].is_null());
  // A null registry still yields the full structure, with empty arrays rather than missing keys.
  nlohmann::json empty = ToJSON(PublicCatalog(nullptr));
  EXPECT_EQ(empty["raster"]["output"], nlohmann::json::array());

  std::vector<std::string> raster;
  for (const auto& d : WritableFor(r, "raster")) raster.push_back(d.id);
  // GPKG comes last here, although it is registered before GTiff.
  EXPECT_EQ(raster, (std::vector<std::string>{"GTiff", "PNG", "AAIGrid", "GPKG"}));
  // The "both" kind returns as many drivers as the registry's vector output list.
  EXPECT_EQ(WritableFor(r, "both").size(), r.vector_output.size());
}

TEST(DatabaseSupportTest, HelpersAndChecks) {
  // With odbc_driver_18 false, MSSQLSpatial is unsupported even for reading, while MySQL stays
  // supported for writing.
  Registry no_odbc = Sample(Helpers{{"odbc_driver_18", false}});
  EXPECT_FALSE(MSSQLSpatialSupported(&no_odbc, false));
  EXPECT_TRUE(MySQLSupported(&no_odbc, true));
  Registry odbc = Sample(Helpers{{"odbc_driver_18", true}});
  EXPECT_TRUE(MSSQLSpatialSupported(&odbc, true));
  // With no helper information, MSSQLSpatial counts as unsupported and MySQL as supported.
  Registry fallback = Sample(std::nullopt);
  EXPECT_FALSE(MSSQLSpatialSupported(&fallback, false));
  EXPECT_TRUE(MySQLSupported(&fallback, false));

  // libduckdb alone allows writing but not reading, and reading also needs duckdb_adbc. Setting
  // duckdb_spatial false blocks writing, and setting it true allows it.
  Registry duck = Sample(Helpers{{"libduckdb", true}, {"duckdb_adbc", false}});
  EXPECT_TRUE(DuckDBSupported(&duck, true));
  EXPECT_FALSE(DuckDBSupported(&duck, false));
  Registry duck_adbc = Sample(Helpers{{"libduckdb", true}, {"duckdb_adbc", true}});
  EXPECT_TRUE(DuckDBSupported(&duck_adbc, false));
  Registry no_spatial = Sample(Helpers{{"libduckdb", true}, {"duckdb_spatial", false}});
  EXPECT_FALSE(DuckDBSupported(&no_spatial, true));
  Registry spatial = Sample(Helpers{{"libduckdb", true}, {"duckdb_spatial", true}});
  EXPECT_TRUE(DuckDBSupported(&spatial, true));
  // ADBC is the answer both for this registry and for a null one.
  EXPECT_EQ(DuckDBReadDriver(&duck), "ADBC");
  EXPECT_EQ(DuckDBReadDriver(nullptr), "ADBC");

  // The database category lists its drivers alphabetically. It includes the read-only ADBC and
  // PGeo, and MSSQLSpatial even though its ODBC helper is absent.
  auto f = FilteredByCategory(&no_odbc);
  EXPECT_EQ(f["database"], (std::vector<std::string>{"ADBC", "MSSQLSpatial", "MySQL", "PGeo",
                                                       "PostgreSQL"}));

  // A null runtime fails before any registry is consulted.
  EXPECT_EQ(RequireMySQL(nullptr, false).error().code(), "runtime_unavailable");
  RuntimeOptions o;
  o.image = "img";
  Runtime rt(o, nullptr);
  // A runtime whose registry is not loaded yet lets the check pass.
  EXPECT_TRUE(RequireMSSQLSpatial(&rt, false).has_value());  // no registry yet
  // Once a registry lacking the ODBC helper is installed, the check fails with the SQL Server code
  // and names the driver. The OCI and DuckDB write checks also fail with their own codes.
  rt.SetRegistryForTest(std::make_unique<Registry>(Sample(Helpers{{"odbc_driver_18", false}})));
  auto st = RequireMSSQLSpatial(&rt, false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code(), "sqlserver_unavailable");
  EXPECT_EQ(st.error().details()["driver"], "MSSQLSpatial");
  EXPECT_EQ(RequireOCI(&rt, true).error().code(), "oracle_unavailable");
  EXPECT_EQ(RequireDuckDB(&rt, true).error().code(), "duckdb_unavailable");
}

}  // namespace
}  // namespace mirelo::gdal
