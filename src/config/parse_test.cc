// Integer settings that parse too much or too little.
#include "config/parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace mirelo::config {
namespace {

// Each row gives the text, whether it must parse and, if it does, its value; the int64 limits and
// one past each sit beside the syntax rejections.
TEST(ParseIntTest, BaseTenWithOptionalSign) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"+42", true, 42},
      {"-5", true, -5},
      {"007", true, 7},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"1_000", false, 0},
      {"1,000", false, 0},
      {"0x10", false, 0},
      {"12a", false, 0},
      {" 1", false, 0},
      {"1.0", false, 0},
  };
  for (const Case& c : cases) {
    auto v = ParseInt(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    // The value is compared only when parsing succeeded and was meant to, so a wrong has_value is
    // reported once and nothing empty is dereferenced.
    if (v && c.ok) {
      EXPECT_EQ(*v, c.value) << c.text;
    }
  }
  EXPECT_EQ(ParseInt("abc").error().Text(),
            "strconv.ParseInt: parsing \"abc\": invalid syntax");
  // Both error texts are pinned word for word; this input is all digits, so it takes the overflow
  // branch.
  EXPECT_EQ(ParseInt("99999999999999999999").error().Text(),
            "strconv.ParseInt: parsing \"99999999999999999999\": value out of "
            "range");
}

}  // namespace
}  // namespace mirelo::config
