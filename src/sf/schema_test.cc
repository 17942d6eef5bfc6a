// Type and CRS rules that would put data into the wrong column type, lose
// precision silently, or write projected coordinates as GEOGRAPHY.
#include "sf/schema.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mirelo::sf {
namespace {

// Each input must fold to the given name. The last two cases pin the rule that a leading '(' is
// kept and that everything from a later '(' is dropped, even when the bracket holds a type.
TEST(SnowflakeTypesTest, NormalizeFoldsAliasesAndPrecision) {
  const std::pair<const char*, const char*> cases[] = {
      {" number(38,0) ", "NUMBER"}, {"TIMESTAMP_NTZ(9)", "TIMESTAMP_NTZ"},
      {"bool", "BOOLEAN"},          {"text", "VARCHAR"},
      {"NVARCHAR2", "VARCHAR"},     {"character", "CHAR"},
      {"double precision", "DOUBLE"}, {"datetime", "TIMESTAMP_NTZ"},
      {"TIMESTAMPLTZ", "TIMESTAMP_LTZ"}, {"timestamptz", "TIMESTAMP_TZ"},
      {"varbinary", "BINARY"},      {"byteint", "TINYINT"},
      {"(odd)", "(ODD)"},           {"VECTOR(FLOAT, 3)", "VECTOR"},
  };
  // Streaming the input names the failing case in the output.
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeSFType(in), want) << in;
}

TEST(SnowflakeTypesTest, InspectClassifiesColumns) {
  // Covers every bucket: a GEOMETRY column listed before a GEOGRAPHY one, a padded name, a scaled
  // NUMBER and a BINARY alias. It also has a blank-named unsupported type that must be ignored
  // rather than refused.
  auto [s, st] = InspectSchema({{.name = "shape", .type = "GEOMETRY"},
                                {.name = " loc ", .type = "GEOGRAPHY"},
                                {.name = "price", .type = "NUMBER", .scale = 2, .precision = 10},
                                {.name = "id", .type = "NUMBER(38,0)"},
                                {.name = "raw", .type = "VARBINARY"},
                                {.name = "", .type = "VECTOR"},
                                {.name = "doc", .type = "VARIANT"}});
  // The VECTOR column does not fail the call, because its name is blank and the loop skips it.
  ASSERT_TRUE(st);
  EXPECT_EQ(s.primary_geom, "loc");  // GEOGRAPHY wins whatever the order
  EXPECT_EQ(s.primary_kind, "GEOGRAPHY");
  // id (NUMBER(38,0)) and doc (VARIANT) carry no loss note; only price, with scale 2, and raw are
  // lossy.
  EXPECT_EQ(s.attribute_names, (std::vector<std::string>{"price", "id", "raw", "doc"}));
  EXPECT_EQ(s.lossy, (std::vector<std::string>{
                         "price (NUMBER imported as text to preserve precision)",
                         "raw (BINARY imported as base64 text)"}));
  // Exactly one warning, because two spatial columns exist.
  ASSERT_EQ(s.warnings.size(), 1u);
  EXPECT_NE(s.warnings[0].find("Quarvel uses loc as the feature geometry"), std::string::npos);
  // All seven fields are serialised, the blank-named one included.
  EXPECT_EQ(TableSchemaToJSON(s)["fields"].size(), 7u);

  // With two columns of one kind, the first listed is primary and the GEOMETRY-specific warning
  // text is used.
  auto [two, ok] = InspectSchema({{.name = "a", .type = "GEOMETRY"}, {.name = "b", .type = "GEOMETRY"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(two.primary_geom, "a");
  EXPECT_EQ(two.warnings.at(0).substr(0, 35), "Multiple GEOMETRY columns were foun");

  // Two unsupported types sit next to a valid GEOGRAPHY column. The error lists both in input
  // order with their normalised types.
  auto [bad, refused] = InspectSchema({{.name = "emb", .type = "VECTOR(FLOAT, 3)"},
                                       {.name = "geom", .type = "GEOGRAPHY"},
                                       {.name = "f", .type = "FILE"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "snowflake_unsupported_schema");
  EXPECT_EQ(refused.error().details()["fields"],
            nlohmann::json({"emb (VECTOR)", "f (FILE)"}));
  // The returned schema is still filled despite the refusal.
  EXPECT_EQ(bad.unsupported.size(), 2u);
}

TEST(SnowflakeTypesTest, GDALFieldTypes) {
  // Exercises the order of the substring tests: list types take their element's target, "String
  // (JSON)" maps to VARIANT rather than VARCHAR, and a whitespace-only type defaults to VARCHAR.
  const std::pair<const char*, const char*> cases[] = {
      {"Integer", "NUMBER"},     {"Integer64", "NUMBER"},   {"IntegerList", "NUMBER"},
      {"Int16", "NUMBER"},       {"Real", "FLOAT"},         {"RealList", "FLOAT"},
      {"Float32", "FLOAT"},      {"String", "VARCHAR"},     {"StringList", "VARCHAR"},
      {"WideString", "VARCHAR"}, {"JSON", "VARIANT"},       {"String (JSON)", "VARIANT"},
      {"Boolean", "BOOLEAN"},    {"Date", "DATE"},          {"Time", "TIME"},
      {"DateTime", "TIMESTAMP_NTZ"}, {"Binary", "BINARY"},  {"  ", "VARCHAR"},
      {"Numeric", "NUMBER"},
  };
  for (const auto& [in, want] : cases) {
    Result<std::string> got = MapGDALField("f", in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // The name is trimmed in the error details, while the type is reported exactly as given.
  Result<std::string> odd = MapGDALField(" f ", "Mystery");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().code(), "snowflake_unsupported_schema");
  EXPECT_EQ(odd.error().details(), nlohmann::json({{"field", "f"}, {"type", "Mystery"}}));
  // A blank name is refused before the type is examined.
  EXPECT_EQ(MapGDALField(" ", "String").error().message(), "A field name is required.");
}

TEST(SnowflakeTypesTest, LoadSchemaSpatialColumnAndCollisions) {
  // "shape" collides with "Shape" ignoring case and "NAME" repeats "name", which gives the two
  // warnings. The blank-named Real field is dropped without a warning.
  Result<LoadColumns> got = LoadSchema("Shape", " geography ",
                                       {{"shape", "String"}, {"name", "String"},
                                        {"NAME", "Integer"}, {"", "Real"}, {"n", "Integer64"}});
  ASSERT_TRUE(got);
  // The spatial column keeps the caller's spelling and comes first.
  EXPECT_EQ(got->fields, (std::vector<Field>{{.name = "Shape", .type = "GEOGRAPHY"},
                                             {.name = "name", .type = "VARCHAR"},
                                             {.name = "n", .type = "NUMBER"}}));
  EXPECT_EQ(got->warnings.size(), 2u);
  // A name that fails ValidIdent, or a blank one, falls back to geom.
  EXPECT_EQ(LoadSchema("the-geom", "GEOMETRY", {})->fields.at(0).name, "geom");
  EXPECT_EQ(LoadSchema("", "GEOMETRY", {})->fields.at(0).name, "geom");
  // A blank spatial type produces attribute columns only.
  EXPECT_EQ(LoadSchema("g", "", {{"a", "Date"}})->fields,
            (std::vector<Field>{{.name = "a", .type = "DATE"}}));
  // One unmappable type fails the whole load.
  EXPECT_FALSE(LoadSchema("g", "", {{"a", "Weird"}}));
}

TEST(SnowflakeTypesTest, CreateTypeSQL) {
  // Each row is type, scale, precision and expected SQL. The NUMBER rows show that plain NUMBER
  // needs both scale and precision set; CHAR widens to VARCHAR.
  const std::tuple<const char*, int, int, const char*> cases[] = {
      {"NUMBER", 0, 0, "NUMBER(38,0)"}, {"BIGINT", 0, 0, "NUMBER(38,0)"},
      {"NUMBER", 2, 10, "NUMBER"},      {"NUMBER", 0, 10, "NUMBER(38,0)"},
      {"DOUBLE", 0, 0, "FLOAT"},        {"BOOLEAN", 0, 0, "BOOLEAN"},
      {"DATETIME", 0, 0, "TIMESTAMP_NTZ"}, {"TIMESTAMP_TZ", 0, 0, "TIMESTAMP_TZ"},
      {"VARBINARY", 0, 0, "BINARY"},    {"OBJECT", 0, 0, "VARIANT"},
      {"GEOGRAPHY", 0, 0, "GEOGRAPHY"}, {"GEOMETRY", 0, 0, "GEOMETRY"},
      {"CHAR", 0, 0, "VARCHAR"},        {"MYSTERY", 0, 0, "VARCHAR"},
  };
  for (const auto& [type, scale, precision, want] : cases) {
    EXPECT_EQ(CreateTypeSQL({.name = "c", .type = type, .scale = scale, .precision = precision}),
              want)
        << type;
  }
}

TEST(SnowflakeTypesTest, AppendChecks) {
  // Existing names are upper-case and incoming ones lower-case, so every match here depends on the
  // case-insensitive lookup.
  const std::vector<Field> existing = {{.name = "ID", .type = "NUMBER"},
                                       {.name = "NAME", .type = "VARCHAR"},
                                       {.name = "GEOM", .type = "GEOMETRY"},
                                       {.name = "AT", .type = "TIMESTAMP_LTZ"}};
  // FLOAT into NUMBER and DATETIME into TIMESTAMP_LTZ pass through family matching, and NAME and
  // GEOM being absent from the load is allowed.
  EXPECT_TRUE(CheckAppendSchema(existing, {{.name = "id", .type = "FLOAT"},
                                           {.name = "at", .type = "DATETIME"}}));
  Status missing = CheckAppendSchema(existing, {{.name = "extra", .type = "VARCHAR"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Append failed because the incoming field is not in the Snowflake table.");
  EXPECT_EQ(missing.error().details(), nlohmann::json({{"field", "extra"}}));
  // Both types are reported as written, not normalised.
  Status types = CheckAppendSchema(existing, {{.name = "name", .type = "NUMBER"}});
  ASSERT_FALSE(types);
  EXPECT_EQ(types.error().details(),
            nlohmann::json({{"field", "name"}, {"existing", "VARCHAR"}, {"incoming", "NUMBER"}}));
  // GEOGRAPHY and GEOMETRY have no family, so neither can be appended into the other.
  EXPECT_FALSE(CheckAppendSchema(existing, {{.name = "geom", .type = "GEOGRAPHY"}}));
  EXPECT_FALSE(TypesCompatible("DATE", "TIMESTAMP_NTZ"));
  EXPECT_TRUE(TypesCompatible("text", "CHAR"));
}

TEST(SnowflakeCRSTest, ResolveSpatialType) {
  struct Case {
    const char* choice;
    const char* crs;
    bool geometry;
    const char* want;  // a type, or an error code after "!"
  };
  // Blank acts as auto. auto falls back to GEOMETRY for a projected CRS, where an explicit
  // geography choice fails. Missing geometry is an error only for an explicit choice, and an
  // unknown choice fails before anything else.
  const Case cases[] = {
      {"", "EPSG:4326", true, "GEOGRAPHY"},     {"auto", "EPSG:3857", true, "GEOMETRY"},
      {"Geometry", "EPSG:4326", true, "GEOMETRY"}, {"GEOGRAPHY", "OGC:CRS84", true, "GEOGRAPHY"},
      {"geography", "EPSG:3857", true, "!snowflake_crs"},
      {"geography", "", true, "!snowflake_crs"}, {"auto", "", false, ""},
      {"geometry", "EPSG:4326", false, "!snowflake_geometry"},
      {"planar", "EPSG:4326", true, "!invalid_parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.choice) + " " + c.crs);
    Result<std::string> got = ResolveSpatialType(c.choice, c.crs, c.geometry);
    // A leading "!" marks an expected error code, which is compared without the marker.
    if (c.want[0] == '!') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), c.want + 1);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // Padding around the CRS is trimmed before it appears in the message and details.
  Status projected = RequireGeographyCRS(" EPSG:3857 ");
  EXPECT_EQ(projected.error().message(),
            "Snowflake GEOGRAPHY requires WGS 84 (EPSG:4326). This dataset is EPSG:3857. Add "
            "Transform \xE2\x86\x92 Change CRS and set the target to EPSG:4326. Quarvel will not "
            "relabel coordinates as a different CRS.");
  EXPECT_EQ(projected.error().details(), nlohmann::json({{"crs", "EPSG:3857"}}));
  // A blank CRS yields an error with no details.
  EXPECT_FALSE(RequireGeographyCRS("").error().has_details());
  EXPECT_EQ(ResolveSpatialType("geometry", "", false).error().message(),
            "This dataset has no geometry to write as GEOMETRY.");
}

TEST(SnowflakeCRSTest, GeographyCRSAndEPSGCode) {
  EXPECT_TRUE(CompatibleGeographyCRS("epsg:4326"));
  EXPECT_TRUE(CompatibleGeographyCRS("OGC:CRS:84"));
  // A WKT-like string is accepted through the text checks for WGS 84, EPSG and 4326.
  EXPECT_TRUE(CompatibleGeographyCRS("GEOGCRS[\"WGS 84\",ID[\"EPSG\",4326]]"));
  EXPECT_FALSE(CompatibleGeographyCRS("EPSG:4258"));
  EXPECT_FALSE(CompatibleGeographyCRS(" "));
  EXPECT_EQ(EPSGCode("epsg:32633"), 32633);
  // Zero is not a valid code, and a bare number without the EPSG: prefix also yields 0.
  EXPECT_EQ(EPSGCode("EPSG:0"), 0);
  EXPECT_EQ(EPSGCode("32633"), 0);
  EXPECT_EQ(EPSGCode(""), 0);
}

}  // namespace
}  // namespace mirelo::sf
