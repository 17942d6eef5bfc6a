// Snowflake destination settings stored wrongly (a target kept at the
// connection level, a credential the method does not use kept), and rows
// that would reach the warehouse in a form it cannot take.
#include "destination/snowflake.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mirelo::destination {
namespace {

using json = nlohmann::json;

json SnowflakeBase() {
  return {{"account", " xy12345.eu-west-1 "}, {"username", "loader"}, {"warehouse", "WH"},
          {"database", "GEO"}, {"schema", "PUBLIC"}, {"table", "roads"}, {"password", "tok-1234"}};
}

TEST(SnowflakeDestinationTest, Normalisation) {
  struct Case {
    const char* name;
    json patch;
    bool target;
    json want_config;          // subset checked; null: refused
    const char* want_message;  // for refusals
  };
  const Case cases[] = {
      {"aliases and defaults", {{"auth_method", " JWT "}, {"private_key", nullptr}}, true, nullptr,
       "A Snowflake private key is required."},
      {"absent method is password", json::object(), true,
       {{"auth_method", "password"}, {"write_mode", "create"}, {"spatial_type", "auto"},
        {"account", "xy12345.eu-west-1"}},
       ""},
      {"overwrite is replace", {{"write_mode", "Overwrite"}}, true, {{"write_mode", "replace"}}, ""},
      {"connection level drops the target",
       {{"write_mode", "append"}, {"spatial_type", "geometry"}}, false,
       {{"account", "xy12345.eu-west-1"}}, ""},
      {"unknown method", {{"auth_method", "Basic"}}, true, nullptr,
       "Snowflake authentication must be password or private_key."},
      {"table with a blank", {{"table", "my table"}}, true, nullptr, "Snowflake table is required."},
      {"database with a blank", {{"database", "my db"}}, true, nullptr,
       "Snowflake database is not valid."},
      {"bad write mode", {{"write_mode", "merge"}}, true, nullptr,
       "Snowflake write mode must be create, replace, or append."},
      {"bad spatial type", {{"spatial_type", "raster"}}, true, nullptr,
       "Snowflake spatial type must be auto, geography, or geometry."},
      {"missing token", {{"password", "  "}}, true, nullptr, "A Snowflake password is required."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json config = SnowflakeBase();
    for (auto& [k, v] : c.patch.items()) {
      if (v.is_null()) {
        config.erase(k);
      } else {
        config[k] = v;
      }
    }
    auto parsed = ParseSnowflake(config.dump(), true, c.target);
    if (c.want_config.is_null()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.want_message);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    json got = json::parse(parsed->spec.configuration);
    for (auto& [k, v] : c.want_config.items()) EXPECT_EQ(got[k], v) << k;
    if (!c.target) {
      for (const char* k : {"database", "schema", "table", "write_mode", "spatial_type"}) {
        EXPECT_FALSE(got.contains(k)) << k;
      }
    }
    EXPECT_FALSE(got.contains("password"));
    EXPECT_EQ(parsed->secrets.password, "tok-1234");
  }
  // The token wins over a key pasted beside it, which is dropped.
  json both = SnowflakeBase();
  both["private_key"] = "-----BEGIN PRIVATE KEY-----";
  both["passphrase"] = "pp";
  auto parsed = ParseSnowflake(both.dump(), true, true);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->secrets.private_key.empty());
  EXPECT_TRUE(parsed->secrets.passphrase.empty());
}

TEST(SnowflakeDestinationTest, RowsFromFeatures) {
  auto row = FeatureToSnowflakeRow(
      R"({"type":"Feature","properties":{"geom":"shadowed","n":1},"geometry":{"type":"Point","coordinates":[1,2]}})",
      "geom", true);
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, json({{"geom", {{"type", "Point"}, {"coordinates", {1, 2}}}}, {"n", 1}}));
  EXPECT_EQ((*FeatureToSnowflakeRow(R"({"properties":{"a":"x"},"geometry":null})", "g", true))["g"],
            nullptr);
  EXPECT_EQ(*FeatureToSnowflakeRow(R"({"properties":{"a":"x"},"geometry":null})", "", false),
            json({{"a", "x"}}));

  const std::pair<const char*, const char*> refused[] = {
      {"[1,2]", "The converted features could not be read."},
      {R"({"geometry":[1]})", "Geometry is not valid GeoJSON."},
      {R"({"geometry":{"coordinates":[1,2]}})", "Geometry is missing a GeoJSON type."},
      {R"({"geometry":{"type":"Circle","coordinates":[1,2]}})",
       "Snowflake spatial types cannot represent Circle geometry."},
  };
  for (const auto& [line, message] : refused) {
    auto got = FeatureToSnowflakeRow(line, "g", true);
    ASSERT_FALSE(got) << line;
    EXPECT_EQ(got.error().message(), message);
  }
  auto z = FeatureToSnowflakeRow(
      R"({"geometry":{"type":"GeometryCollection","geometries":[{"type":"LineString","coordinates":[[0,0,5],[1,1,5]]}]}})",
      "g", true);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().code(), "snowflake_geometry");
  EXPECT_FALSE(z.error().has_details());
}

}  // namespace
}  // namespace mirelo::destination
