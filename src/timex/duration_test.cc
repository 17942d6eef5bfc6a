// Duration texts read wrongly, refused with the wrong message, or written
// back in a form other than the canonical one.
#include "timex/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace mirelo::timex {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kSecond = 1000000000;

TEST(ParseDurationTest, AcceptsTheDurationGrammar) {
  struct Case {
    const char* text;
    std::int64_t nanos;
  };
  // Both ends of the int64 range are covered: max is exactly 2^63-1 ns, and min needs the unsigned
  // magnitude 2^63 that only a minus sign may use.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5 * kSecond},
      {"1m30s", 90 * kSecond},
      {"1.5h", 5400 * kSecond},
      {"300ms", 300000000},
      {"-1s", -kSecond},
      {"+2h", 7200 * kSecond},
      {"1h30m", 5400 * kSecond},
      {".5s", 500000000},
      {"1.s", kSecond},
      {"2us", 2000},
      {"2\xC2\xB5s", 2000},  // micro sign
      {"2\xCE\xBCs", 2000},  // Greek mu
      {"7ns", 7},
      {"1h1m1s1ms1us1ns", 3661 * kSecond + 1001001},
      {"0.000000001s", 1},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    // error() is read only once has_value() has failed, to show why.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().Text();
    EXPECT_EQ(d->count(), c.nanos) << c.text;
  }
}

TEST(ParseDurationTest, RejectsWithTheUsualMessages) {
  struct Case {
    const char* text;
    const char* error;
  };
  // White space is never skipped. A leading space fails the first-character check, while a space
  // after a number becomes part of an unknown unit.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"3600", "time: missing unit in duration \"3600\""},
      {"1h30", "time: missing unit in duration \"1h30\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {" 1s", "time: invalid duration \" 1s\""},
      {".s", "time: invalid duration \".s\""},
      {"s", "time: invalid duration \"s\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {"1\xC2\xB5",
       "time: unknown unit \"\\xc2\\xb5\" in duration \"1\\xc2\\xb5\""},
      {"1\"", "time: unknown unit \"\\\"\" in duration \"1\\\"\""},
      {"--1s", "time: invalid duration \"--1s\""},
      {"9223372036854775808ns",
       "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s",
       "time: invalid duration \"99999999999999999999s\""},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    // Messages must match byte for byte, including the \xNN escapes Quote writes for non-ASCII
    // unit bytes.
    EXPECT_EQ(d.error().Text(), c.error);
  }
}

TEST(FormatDurationTest, WritesTheCanonicalText) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  };
  // The minimum int64 is 2^63 ns, 9223372036.854775808 s, which splits into 2562047 h, 47 m and
  // 16.854775808 s. The 1100 ns case exercises the µs branch with a fraction.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {2200000, "2.2ms"},
      {kSecond, "1s"},
      {1500000000, "1.5s"},
      {90 * kSecond, "1m30s"},
      {3600 * kSecond, "1h0m0s"},
      {-5400 * kSecond, "-1h30m0s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.nanos)), c.text) << c.nanos;
  }
}

}  // namespace
}  // namespace mirelo::timex
