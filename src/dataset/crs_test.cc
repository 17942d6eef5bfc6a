// CRS codes misread from settings, layer names and WKT or PROJJSON tool output.
#include "dataset/crs.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirelo::dataset {
namespace {

TEST(NormalizeCRSTest, Table) {
  struct Case {
    std::string in;
    std::string want;  // "!" for invalid_target_crs
  };
  const Case cases[] = {
      {" epsg:3857 \t", "EPSG:3857"},
      {"EPSG:000123", "EPSG:000123"},
      {"Epsg:4326", "EPSG:4326"},
      {"EPSG:12345678", "EPSG:12345678"},
      {"", ""},
      {"   ", ""},
      {"EPSG:123456789", "!"},
      {"EPSG: 4326", "!"},
      {"EPSG:", "!"},
      {"4326", "!"},
      {"WGS 84", "!"},
      {"EPSG:4326;DROP", "!"},
      {"urn:ogc:def:crs:EPSG::4326", "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> got = NormalizeCRS(c.in);
    if (c.want == "!") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), "invalid_target_crs");
      EXPECT_EQ(got.error().message(),
                "The CRS must be an EPSG code such as EPSG:4326.");
      EXPECT_EQ(got.error().details(), nlohmann::json({{"target_crs", c.in}}));
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(IsLayerEPSGTest, Table) {
  struct Case {
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {"EPSG:4326", true},  {" epsg:32633 ", true}, {"EPSG:90010", true},
      {"epsg:9001", false}, {"EPSG:7030", false},   {"EPSG:8901", false},
      {"EPSG:1024", false}, {"EPSG:9122", false},   {"4326", false},
      {"ESRI:102100", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLayerEPSG(c.in), c.want) << c.in;
}

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(MIRELO_SOURCE_DIR) + "/src/dataset/testdata/" + name);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Texts as gdalsrsinfo prints them.
TEST(EPSGFromWKTTest, ToolOutput) {
  EXPECT_EQ(EPSGFromWKT(Fixture("utm33n.wkt1")), "EPSG:32633");
  EXPECT_EQ(EPSGFromWKT(Fixture("wgs84.wkt1")), "EPSG:4326");
  EXPECT_EQ(EPSGFromWKT(Fixture("nztm.wkt2")), "EPSG:2193");
  EXPECT_EQ(EPSGFromWKT(Fixture("webmerc.wkt2")), "EPSG:3857");
  EXPECT_EQ(EPSGFromWKT(Fixture("wgs84.projjson")), "EPSG:4326");
}

TEST(EPSGFromWKTTest, Table) {
  struct Case {
    const char* label;
    std::string wkt;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"unquoted WKT2 id", R"(PROJCRS["x",BASEGEOGCRS["y",ID["EPSG",4167]],ID["EPSG",2193]])",
       "EPSG:2193"},
      // Only nested authorities: step 2 finds none, step 3 takes the last
      // one that is not a unit, ellipsoid, meridian or method code.
      {"nested only",
       R"(GEOGCS["x",DATUM["d",SPHEROID["s",1,2,AUTHORITY["EPSG","7030"]],AUTHORITY["EPSG","6326"]],)"
       R"(PRIMEM["p",0,AUTHORITY["EPSG","8901"]],UNIT["u",1,AUTHORITY["EPSG","9122"]]])",
       "EPSG:6326"},
      {"only non-CRS codes",
       R"(LOCAL_CS["x",UNIT["metre",1,AUTHORITY["EPSG","9001"]],METHOD["m",ID["EPSG",1024]]])", ""},
      // The unit clause is stripped in lower case too, so its authority
      // (a CRS-looking code) does not win over the CRS's own.
      {"lower-case clause",
       R"(projcs["x",AUTHORITY["EPSG","3003"],unit["metre",1,AUTHORITY["EPSG","5555"]]])",
       "EPSG:3003"},
      {"identifier inside a word boundary keeps UNIT",
       R"(PROJCS["x",LENGTHUNIT["m",1,ID["EPSG",6666]],AUTHORITY["EPSG","3004"]])", "EPSG:3004"},
      {"projjson", R"({"type":"GeographicCRS","id":{"authority":"EPSG","code":4326}})",
       "EPSG:4326"},
      {"projjson quoted code", R"({"id":{"authority":"EPSG","code":"4326"}})", ""},
      {"projjson last id wins",
       R"({"base_crs":{"id":{"authority":"EPSG","code":4258}},"id":{"authority": "epsg", "code" : 25832}})",
       "EPSG:25832"},
      {"geographic WGS 84 without id",
       R"(GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]]])",
       "EPSG:4326"},
      {"projected WGS 84 without id",
       R"(PROJCS["x",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.25]]]])", ""},
      // The unclosed UNIT stops stripping; the search still runs on what
      // was stripped so far, where the CRS's own id survives.
      {"unclosed clause",
       R"(PROJCS["x",AXIS["e",EAST,AUTHORITY["EPSG","7777"]],AUTHORITY["EPSG","3035"],UNIT["m",1)",
       "EPSG:3035"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EPSGFromWKT(c.wkt), c.want) << c.label;
  }
}

}  // namespace
}  // namespace mirelo::dataset
