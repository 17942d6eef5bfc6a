// Columns judged wrongly on import, GDAL types loaded under the wrong
// BigQuery type, and data in another CRS let into a GEOGRAPHY column.
#include "bq/schema.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mirelo::bq {
namespace {

// Builds a Field with the mode and flags defaulted, so most cases give only a name and a type.
Field F(std::string name, std::string type, std::string mode = "",
        bool repeated = false, bool nested = false) {
  return Field{std::move(name), std::move(type), std::move(mode), repeated,
               nested};
}

TEST(BigQuerySchemaTest, InspectSchemaJudgesColumns) {
  std::optional<encerr::Error> err;
  // The lowercase "geography" is folded, and the blank-named INTERVAL column is skipped rather
  // than reported, which is why no error is set.
  TableSchema s = InspectSchema(
      {F("name", "STRING"), F("n", "INTEGER"), F("geom", "GEOGRAPHY"),
       F("outline", "geography"), F("price", "NUMERIC"), F("blob", "BYTES"),
       F(" ", "INTERVAL")},
      &err);
  EXPECT_FALSE(err);
  // NUMERIC and BYTES appear both as attributes and in lossy, in input order.
  EXPECT_EQ(s.attribute_names,
            (std::vector<std::string>{"name", "n", "price", "blob"}));
  EXPECT_EQ(s.geography, (std::vector<std::string>{"geom", "outline"}));
  EXPECT_EQ(s.primary_geom, "geom");
  EXPECT_EQ(s.lossy,
            (std::vector<std::string>{
                "price (NUMERIC imported as text to preserve precision)",
                "blob (BYTES imported as base64 text)"}));
  ASSERT_EQ(s.warnings.size(), 1u);
  EXPECT_EQ(s.warnings[0],
            "Multiple GEOGRAPHY columns were found. Quarvel uses geom as the "
            "feature geometry. Other GEOGRAPHY columns are imported as WKT "
            "text.");
  EXPECT_EQ(s.fields.size(), 7u);  // the blank name stays in the fields

  // err was left empty by the first call, so the assertion below shows that this call set it.
  TableSchema bad = InspectSchema(
      {F("a", "STRUCT"), F("tags", "string", "repeated"),
       F("r", "RECORD", "", false, true), F("span", "INTERVAL"),
       F("g", "GEOGRAPHY")},
      &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code(), "bigquery_unsupported_schema");
  // STRUCT is shown as RECORD after folding, the lowercase mode still counts as repeated, and the
  // GEOGRAPHY column is not in the list.
  EXPECT_EQ(err->details()["fields"],
            nlohmann::json({"a (RECORD)", "tags (REPEATED STRING)", "r (RECORD)",
                            "span (INTERVAL)"}));
  // Because the schema is unsupported, g never becomes the primary geometry.
  EXPECT_TRUE(bad.primary_geom.empty());
}

TEST(BigQuerySchemaTest, MapGDALField) {
  // Case and blanks in GDAL type names don't matter: "jSoN" still maps to JSON, and an empty type
  // maps to STRING.
  const std::pair<const char*, const char*> cases[] = {
      {"Integer64", "INT64"},   {"IntegerList", "INT64"}, {"Real", "FLOAT64"},
      {"String", "STRING"},     {"", "STRING"},           {"String (JSON)", "JSON"},
      {"jSoN", "JSON"},         {"WideString", "STRING"}, {"DateTime", "TIMESTAMP"},
      {"Date", "DATE"},         {"Time", "TIME"},         {"Binary", "BYTES"},
      {"Boolean", "BOOLEAN"},   {"Numeric", "NUMERIC"},
  };
  for (const auto& [gdal, want] : cases) {
    SCOPED_TRACE(gdal);
    auto got = MapGDALField("f", gdal);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }
  // A Geometry field cannot be mapped; the error detail holds the trimmed name "shape" but the
  // type as given.
  auto geometry = MapGDALField(" shape ", "Geometry");
  ASSERT_FALSE(geometry);
  EXPECT_EQ(geometry.error().code(), "bigquery_unsupported_schema");
  EXPECT_EQ(geometry.error().details(),
            nlohmann::json({{"field", "shape"}, {"type", "Geometry"}}));
  // A blank name fails before the type is looked at.
  EXPECT_EQ(MapGDALField(" ", "String").error().message(),
            "A field name is required.");
}

TEST(BigQuerySchemaTest, LoadSchemaPutsGeographyFirstAndSkipsCollisions) {
  // A blank geometry argument yields "geom", so "GEOM" clashes with it, and "NAME" clashes with
  // the earlier "Name".
  auto got = LoadSchema(" ", {{"GEOM", "String"},
                              {"Name", "String"},
                              {"NAME", "Integer"},
                              {"pop", "Integer64"}});
  ASSERT_TRUE(got);
  std::vector<std::pair<std::string, std::string>> cols;
  for (const Field& f : got->fields) cols.emplace_back(f.name, f.type);
  // The GEOGRAPHY column leads, and the kept fields follow in input order with their original
  // spelling.
  EXPECT_EQ(cols, (std::vector<std::pair<std::string, std::string>>{
                      {"geom", "GEOGRAPHY"}, {"Name", "STRING"}, {"pop", "INT64"}}));
  EXPECT_EQ(got->warnings,
            (std::vector<std::string>{
                "Field GEOM was skipped because it collides with the GEOGRAPHY "
                "column.",
                "Field NAME was skipped because it collides with the GEOGRAPHY "
                "column."}));
  // One field that cannot be mapped makes the whole load schema fail.
  EXPECT_FALSE(LoadSchema("geom", {{"shape", "Geometry"}}));
}

TEST(BigQuerySchemaTest, GeographyCRS) {
  // Covers normalized EPSG codes, both CRS84 spellings, and a WKT carrying WGS 84, EPSG and 4326
  // together.
  for (const char* ok : {"EPSG:4326", " epsg:4326 ", "OGC:CRS84", "ogc:crs84",
                         "OGC:CRS:84",
                         "GEOGCRS[\"WGS 84\",ID[\"EPSG\",4326]]"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(CompatibleCRS(ok));
    EXPECT_TRUE(RequireGeographyCRS(ok));
  }
  EXPECT_FALSE(CompatibleCRS("EPSG:3857"));
  // Plain "WGS 84" lacks the EPSG and 4326 markers and is refused.
  EXPECT_FALSE(CompatibleCRS("WGS 84"));

  // Surrounding blanks are trimmed from the CRS before it goes into the message and details.
  auto mercator = RequireGeographyCRS(" EPSG:3857 ");
  ASSERT_FALSE(mercator);
  EXPECT_EQ(mercator.error().code(), "bigquery_crs");
  EXPECT_EQ(mercator.error().message(),
            "BigQuery GEOGRAPHY requires WGS 84 (EPSG:4326). This dataset is "
            "EPSG:3857. Add Transform \u2192 Change CRS and set the target to "
            "EPSG:4326. Quarvel will not relabel coordinates as a different "
            "CRS.");
  EXPECT_EQ(mercator.error().details(), nlohmann::json({{"crs", "EPSG:3857"}}));
  auto none = RequireGeographyCRS("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "BigQuery GEOGRAPHY requires WGS 84 (EPSG:4326). This dataset has "
            "no CRS. Add Transform \u2192 Change CRS and set the target to "
            "EPSG:4326.");
  // A missing CRS carries no details object.
  EXPECT_FALSE(none.error().has_details());
}

}  // namespace
}  // namespace mirelo::bq
