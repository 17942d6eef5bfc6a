// JSON written or numbers read other than as clients and peers expect.
#include "jsonx/marshal.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirelo::jsonx {
namespace {

using nlohmann::json;

// Each row pins one form clients see: keys sorted by byte value, so "B" comes before "a" and "b";
// HTML characters and U+2028 escaped; valid multi-byte UTF-8 left as raw bytes; numbers switching
// to exponent form only from 1e21 up and below 1e-6. So 1e20 is written out in full, while 1e-7
// becomes "1e-7" without the zero padding FormatG uses.
TEST(MarshalTest, WritesClientVisibleForms) {
  struct Case {
    json value;
    std::string want;
  } cases[] = {
      {json::object({{"b", 1}, {"a", "x"}, {"B", true}}), R"({"B":true,"a":"x","b":1})"},
      {json("<a&b>"), R"("\u003ca\u0026b\u003e")"},
      {json("tab\tnl\nq\"bs\\\x01"), R"("tab\tnl\nq\"bs\\\u0001")"},
      {json("\xe2\x80\xa8"), R"("\u2028")"},
      {json("caf\xc3\xa9"), "\"caf\xc3\xa9\""},
      {json(3.0), "3"},
      {json(0.1), "0.1"},
      {json(1e21), "1e+21"},
      {json(1e20), "100000000000000000000"},
      {json(1e-7), "1e-7"},
      {json(-2.5e-6), "-0.0000025"},
      {json::array({1, nullptr, "x"}), R"([1,null,"x"])"},
      {json::object(), "{}"},
      {json::object({{"type", "FeatureCollection"}, {"features", json::array()}}),
       R"({"features":[],"type":"FeatureCollection"})"},
      {json(12345678901234567890.0), "12345678901234567000"},
      {json(9.999999999999999e20), "999999999999999900000"},
      {json(123.456), "123.456"},
      {json(-0.0), "-0"},
      {json(1e-6), "0.000001"},
      {json(5e-324), "5e-324"},
      {json(-1.5e300), "-1.5e+300"},
  };
  // The large values show shortest digits padded with zeros. 12345678901234567890.0 needs only 17
  // significant digits to read back, so it prints as 12345678901234567000.
  for (const auto& c : cases) {
    // value_or("<fail>") turns an empty result into a mismatch report instead of dereferencing
    // nullopt, and streaming want names the failing row.
    EXPECT_EQ(Marshal(c.value).value_or("<fail>"), c.want) << c.want;
  }
}

TEST(MarshalTest, InvalidUtf8IsReplacedNotDropped) {
  // The literal is split because "\xffb" would be read as one hex escape that swallows the b. The
  // string holds a lone 0xFF byte and a two-byte lead byte cut off at the very end.
  std::string bad = "a\xff" "b\xc3";
  EXPECT_EQ(*Marshal(json::binary_t{}), "null");
  std::string out;
  AppendString(out, bad);
  // Each invalid sequence gives exactly one U+FFFD, and the valid ASCII around it is kept.
  EXPECT_EQ(out, R"("a\ufffdb\ufffd")");
}

TEST(MarshalTest, NonFiniteNumbersFail) {
  // A NaN nested inside an object empties the whole result, not just that member.
  EXPECT_FALSE(Marshal(json::object({{"x", std::nan("")}})).has_value());
  EXPECT_FALSE(Marshal(json(std::numeric_limits<double>::infinity())).has_value());
}

// "Name" comes before "name", yet the exact key wins and gives 2. "other" only matches "OTHER" by
// folding, and a non-object gives nullptr rather than failing.
TEST(FindFoldTest, ExactMatchWinsOverFolded) {
  json obj = {{"Name", 1}, {"name", 2}, {"OTHER", 3}};
  EXPECT_EQ(*FindFold(obj, "name"), 2);
  EXPECT_EQ(*FindFold(obj, "other"), 3);
  EXPECT_EQ(FindFold(obj, "missing"), nullptr);
  EXPECT_EQ(FindFold(json::array(), "x"), nullptr);
}

}  // namespace
}  // namespace mirelo::jsonx

namespace mirelo::jsonx {
namespace {

// The exponent switch sits at decimal exponent 6 whatever the digit count, so 999999 stays plain
// while 1234567 becomes "1.234567e+06". Small values switch below 1e-4, with the exponent padded
// to two digits.
TEST(FormatGTest, ShortestWithExponentFromOneMillion) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {0, "0"},          {-0.0, "-0"},         {5, "5"},
      {0.25, "0.25"},    {0.0001, "0.0001"},   {1e-05, "1e-05"},
      {123456, "123456"}, {1e6, "1e+06"},      {2.5e-7, "2.5e-07"},
      {1500, "1500"},    {-2.5, "-2.5"},       {1e100, "1e+100"},
      {0.1 + 0.2, "0.30000000000000004"},      {999999, "999999"},
      {1234567, "1.234567e+06"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatG(c.value), c.want) << c.want;
}

// "1e-400" underflows to 0 and succeeds, while "1e400" overflows and fails. A hexadecimal literal
// needs its p exponent, so "0x10" fails. Underscores and a signed nan are rejected.
TEST(ParseFloatTest, WholeTextOnlyAsGoReadsIt) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"12", 12},      {"-3.5", -3.5},   {"+5", 5},      {".5", 0.5},
      {"5.", 5},       {"1e5", 1e5},     {"1E-2", 0.01}, {"0x1p4", 16},
      {"0x1.8p1", 3},  {"1e-400", 0},    {"", std::nullopt},
      {" 12", std::nullopt},  {"12 ", std::nullopt},  {"1.2.3", std::nullopt},
      {".", std::nullopt},    {"e5", std::nullopt},   {"1e", std::nullopt},
      {"0x10", std::nullopt}, {"1e400", std::nullopt}, {"1_0", std::nullopt},
      {"abc", std::nullopt},  {"+nan", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseFloat(c.text), c.want) << '"' << c.text << '"';
  }
  // Infinities and NaN are checked outside the table because NaN never compares equal, so
  // EXPECT_EQ could not match it.
  EXPECT_EQ(ParseFloat("Infinity"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(ParseFloat("-inf"), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
}

}  // namespace
}  // namespace mirelo::jsonx
