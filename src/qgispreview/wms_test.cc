/*
 * Tests ValidateWMS through Check, which parses a query string and validates it with a 2048 height
 * limit and a chosen width limit. Check returns either the encoded rebuilt query or the error's
 * code and message as one text. Tables of cases compare that text, or single rebuilt values,
 * against what each rule should produce.
 */
#include "qgispreview/wms.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "encerr/error.h"

namespace mirelo::qgispreview {
namespace {

// A console GetMap request that includes a lower-case v parameter, which is accepted and dropped.
constexpr char kConsole[] =
    "SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=preview&STYLES=&FORMAT="
    "image%2Fpng"
    "&TRANSPARENT=true&CRS=EPSG%3A3857&WIDTH=256&HEIGHT=128&BBOX=0,0,10,20&v=7";
// Expected output: keys in sorted order, BBOX commas percent-encoded, TRANSPARENT upper-cased and
// no v.
constexpr char kRebuilt[] =
    "BBOX=0%2C0%2C10%2C20&CRS=EPSG%3A3857&FORMAT=image%2Fpng&HEIGHT=128&LAYERS="
    "preview"
    "&REQUEST=GetMap&SERVICE=WMS&STYLES=&TRANSPARENT=TRUE&VERSION=1.3.0&WIDTH="
    "256";

std::string Check(const std::string& query, int64_t max_width = 2048) {
  Result<QueryValues> out =
      ValidateWMS(security::ParseQuery(query), max_width, 2048);
  if (!out) return "error: " + out.error().code() + " " + out.error().message();
  return security::EncodeQuery(*out);
}

TEST(ValidateWMSTest, TheConsoleRequestIsRebuiltFromNothing) {
  EXPECT_EQ(Check(kConsole), kRebuilt);
  // Names of projects or files, in any case, are accepted and dropped.
  EXPECT_EQ(Check(std::string(kConsole) +
                  "&MAP=/etc/passwd&map=x&DataSource=/vsicurl/http://a"
                  "&QGIS_PROJECT=p&config=c"),
            kRebuilt);
}

// Every refusal here produces the shared not-valid text, including a missing height and a
// fractional width.
TEST(ValidateWMSTest, Refusals) {
  const std::string kNotValid =
      "error: invalid_parameter The preview request is not valid.";
  // Holds only the required parameters and passes on its own, so each case below differs from a
  // passing request by one key.
  const std::string base = "BBOX=0,0,1,1&WIDTH=10&HEIGHT=10";
  struct Case {
    const char* name;
    std::string query;
  } cases[] = {
      {"unknown key", base + "&EXCEPTIONS=x"},
      {"near key", base + "&LAYERS2=preview"},
      {"service", base + "&SERVICE=WFS"},
      {"request", base + "&REQUEST=GetFeatureInfo"},
      {"old version", base + "&VERSION=1.1.1"},
      {"jpeg", base + "&FORMAT=image/jpeg"},
      {"png-like", base + "&FORMAT=image/pngx"},
      {"srs alone", base + "&SRS=EPSG:4326"},
      {"other crs", base + "&CRS=EPSG:4326"},
      {"layer case", base + "&LAYERS=Preview"},
      {"no bbox", "WIDTH=10&HEIGHT=10"},
      {"three numbers", "BBOX=0,0,1&WIDTH=10&HEIGHT=10"},
      {"five numbers", "BBOX=0,0,1,1,1&WIDTH=10&HEIGHT=10"},
      {"word in bbox", "BBOX=0,0,one,1&WIDTH=10&HEIGHT=10"},
      {"zero width", "BBOX=0,0,1,1&WIDTH=0&HEIGHT=10"},
      {"negative width", "BBOX=0,0,1,1&WIDTH=-5&HEIGHT=10"},
      {"fractional width", "BBOX=0,0,1,1&WIDTH=12.5&HEIGHT=10"},
      {"no height", "BBOX=0,0,1,1&WIDTH=10"},
  };
  // The case name is streamed into the failure message to show which query did not get the shared
  // refusal.
  for (const Case& c : cases) EXPECT_EQ(Check(c.query), kNotValid) << c.name;
}

TEST(ValidateWMSTest, TooLargeCarriesBothMaxima) {
  // Width limit 2048 and height limit 1024 differ so the details prove both are reported, not just
  // the exceeded one.
  Result<QueryValues> out = ValidateWMS(
      security::ParseQuery("BBOX=0,0,1,1&WIDTH=2049&HEIGHT=10"), 2048, 1024);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "The preview image is too large.");
  EXPECT_EQ(out.error().details(),
            (nlohmann::json{{"max_width", 2048}, {"max_height", 1024}}));
  // A malformed width is not valid even when a later value is too large.
  EXPECT_EQ(
      ValidateWMS(security::ParseQuery("BBOX=0,0,1,1&WIDTH=x&HEIGHT=5000"),
                  2048, 1024)
          .error()
          .message(),
      "The preview request is not valid.");
}

TEST(ValidateWMSTest, AcceptedVariants) {
  // Spaces around the bbox parts and the width exercise the trimming, and "1e3" checks that
  // exponent notation parses.
  const std::string base = "BBOX= 0 ,0,1e3,-1 &WIDTH= 10 &HEIGHT=10";
  struct Case {
    const char* name;
    std::string query;
    const char* key;
    std::string want;  // the rebuilt value; "-" for absent
  } cases[] = {
      {"lower-case words", base + "&SERVICE=wms&REQUEST=getmap", "SERVICE",
       "WMS"},
      {"bbox as given", base, "BBOX", "0 ,0,1e3,-1"},
      {"width trimmed", base, "WIDTH", "10"},
      {"format options kept", base + "&FORMAT=IMAGE/PNG%3Bmode=8bit", "FORMAT",
       "IMAGE/PNG;mode=8bit"},
      {"crs case", base + "&CRS=epsg:3857", "CRS", "EPSG:3857"},
      {"srs beside crs", base + "&CRS=EPSG:3857&SRS=EPSG:4326", "SRS", "-"},
      {"missing layers", base, "LAYERS", "preview"},
      {"transparent 0", base + "&TRANSPARENT=0", "TRANSPARENT", "FALSE"},
      {"transparent False", base + "&TRANSPARENT=False", "TRANSPARENT",
       "FALSE"},
      {"transparent no", base + "&TRANSPARENT=no", "TRANSPARENT", "TRUE"},
      {"styles absent", base, "STYLES", ""},
      {"dpi passed on", base + "&dpi=96", "DPI", "96"},
      {"blank tiled dropped", base + "&TILED=%20", "TILED", "-"},
      {"cache buster dropped", base + "&V=3", "V", "-"},
      {"exact spelling first", base + "&STYLES=a&styles=b", "STYLES", "a"},
  };
  for (const Case& c : cases) {
    Result<QueryValues> out =
        ValidateWMS(security::ParseQuery(c.query), 2048, 2048);
    // ASSERT ends the test at the first refused case, printing its error text.
    ASSERT_TRUE(out) << c.name << ": " << out.error().Text();
    auto it = out->find(c.key);
    // A missing key reads as "-", matching the want marker for dropped parameters.
    EXPECT_EQ(it == out->end() ? "-" : it->second.at(0), c.want) << c.name;
    // No case, however spelled, yields a MAP key.
    EXPECT_EQ(out->count("MAP"), 0u) << c.name;
  }
}

}  // namespace
}  // namespace mirelo::qgispreview
