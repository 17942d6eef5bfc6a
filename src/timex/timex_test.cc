// Stored time stamps written, read or ordered other than as their times.
#include "timex/timex.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace mirelo::timex {
namespace {

// Builds a point from whole seconds plus nanoseconds since the epoch; a negative secs with
// positive nanos names a time just before the second after it.
TimePoint At(int64_t secs, int64_t nanos = 0) {
  return FromUnixNanos(secs * 1'000'000'000 + nanos);
}

// The -1 s + 999999999 ns case checks that Split floors before 1970 rather than truncating toward
// zero.
TEST(FormatTest, StoredFormDropsTrailingFractionZeros) {
  struct Case {
    int64_t secs, nanos;
    const char* want;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1741083072, 500'000'000, "2025-03-04T10:11:12.5Z"},
      {1741083072, 123'456'789, "2025-03-04T10:11:12.123456789Z"},
      {1741083072, 1, "2025-03-04T10:11:12.000000001Z"},
      {1741083072, 120'000'000, "2025-03-04T10:11:12.12Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {-1, 999'999'999, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format(At(c.secs, c.nanos)), c.want) << c.want;
  }
}

// The offset cases name the same instant as the Z cases. The ten-digit fraction shows the tenth
// digit dropped, not rounded.
TEST(ParseTest, AcceptsFractionsAndOffsets) {
  struct Case {
    const char* text;
    int64_t secs, nanos;
  } cases[] = {
      {"2025-03-04T10:11:12Z", 1741083072, 0},
      {"2025-03-04T10:11:12.5Z", 1741083072, 500'000'000},
      {"2025-03-04T10:11:12.123456789Z", 1741083072, 123'456'789},
      {"2025-03-04T11:11:12+01:00", 1741083072, 0},
      {"2025-03-04T05:41:12.25-04:30", 1741083072, 250'000'000},
      {"2025-03-04T10:11:12.1234567891Z", 1741083072, 123'456'789},
  };
  for (const auto& c : cases) {
    auto t = Parse(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().Text();
    EXPECT_EQ(UnixNanos(*t), c.secs * 1'000'000'000 + c.nanos) << c.text;
  }
}

TEST(ParseTest, RefusesMalformedAndOutOfRange) {
  // Each text fails a different check: layout, missing zone, empty fraction, calendar, clock
  // range, offset form and range, trailing text, and a non-digit year.
  for (const char* text :
       {"", "2025-03-04", "2025-03-04 10:11:12Z", "2025-03-04T10:11:12",
        "2025-03-04T10:11:12.Z", "2025-02-30T10:11:12Z",
        "2025-13-01T10:11:12Z", "2025-03-04T24:00:00Z",
        "2025-03-04T10:60:00Z", "2025-03-04T10:11:60Z",
        "2025-03-04T10:11:12+0100", "2025-03-04T10:11:12+24:00",
        "2025-03-04T10:11:12Zjunk", "x025-03-04T10:11:12Z"}) {
    auto t = Parse(text);
    EXPECT_FALSE(t) << text;
    if (!t) {
      EXPECT_NE(t.error().Text().find("parsing time"), std::string::npos);
    }
  }
}

// Found by the sanitizer build: these overflowed the nanosecond count.
TEST(ParseTest, HoldsStampsBeyondTheRangeAtItsEnds) {
  // Year 1, and year 1500 with an offset, both fall below the nanosecond range and clamp to min;
  // year 9999 clamps to max.
  EXPECT_EQ(*Parse("0001-01-01T00:00:00Z"), TimePoint::min());
  EXPECT_EQ(*Parse("1500-06-01T00:00:00.5+01:00"), TimePoint::min());
  EXPECT_EQ(*Parse("9999-12-31T23:59:59.999999999Z"), TimePoint::max());
  // The last representable instant is exactly int64 max nanoseconds; anything past it would
  // overflow.
  EXPECT_EQ(UnixNanos(*Parse("2262-04-11T23:47:16.854775807Z")),
            std::numeric_limits<int64_t>::max());
}

TEST(ParseOrZeroTest, UnreadableStampsReadAndWriteAsGosZeroTime) {
  // The real year-1 stamp and the unreadable texts all come back as the same zero stamp.
  for (const char* text : {"", "yesterday", "2025-03-04 10:11:12", "0001-01-01T00:00:00Z"}) {
    EXPECT_EQ(FormatOrZero(ParseOrZero(text)), "0001-01-01T00:00:00Z") << text;
  }
  // A readable stamp comes back normalized, with the offset applied and the trailing zero of ".50"
  // dropped.
  EXPECT_EQ(FormatOrZero(ParseOrZero("2025-03-04T11:11:12.50+01:00")),
            "2025-03-04T10:11:12.5Z");
}

TEST(ParseTest, RoundTripsFormat) {
  // -5000000001 ns formats as 1969-12-31T23:59:54.999999999Z, so the floor split must be undone
  // exactly on the way back.
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{1741083072'000000010},
                     int64_t{-5'000'000'001}}) {
    auto t = Parse(Format(FromUnixNanos(ns)));
    ASSERT_TRUE(t);
    EXPECT_EQ(UnixNanos(*t), ns);
  }
}

// Stored stamps drop trailing zeros, so text order differs from time order.
TEST(CompareTest, OrdersAsTimesNotText) {
  const std::string whole = "2025-03-04T10:11:05Z";
  const std::string tenth = "2025-03-04T10:11:05.1Z";
  ASSERT_GT(whole, tenth);  // the fault being guarded against
  EXPECT_EQ(*Compare(whole, tenth), -1);
  EXPECT_EQ(*Compare(tenth, whole), 1);
  EXPECT_EQ(*Compare("2025-03-04T11:11:05+01:00", whole), 0);
  EXPECT_FALSE(Compare("junk", whole));

  EXPECT_LT(SortKey(whole), SortKey(tenth));
  EXPECT_EQ(SortKey(whole), "2025-03-04T10:11:05.000000000Z");
  EXPECT_EQ(SortKey("nope"), "");

  // Sorted by SortKey, ".09" lands between the whole second and ".1", as the times are ordered.
  std::vector<std::string> stamps = {tenth, "2025-03-04T10:11:05.09Z", whole};
  std::sort(stamps.begin(), stamps.end(),
            [](const std::string& a, const std::string& b) {
              return SortKey(a) < SortKey(b);
            });
  EXPECT_EQ(stamps, (std::vector<std::string>{
                        whole, "2025-03-04T10:11:05.09Z", tenth}));
}

TEST(CompareTest, BeforeIsStrictAndUnparsableFails) {
  auto t = *Parse("2025-03-04T10:11:05.1Z");
  EXPECT_TRUE(*Before("2025-03-04T10:11:05Z", t));
  // ".100" names exactly t, and Before is strict.
  EXPECT_FALSE(*Before("2025-03-04T10:11:05.100Z", t));
  EXPECT_FALSE(Before("garbage", t));
}

TEST(ClockTest, FakeClockIsSettable) {
  FakeClock clock(At(100));
  EXPECT_EQ(UnixNanos(clock.Now()), 100'000'000'000);
  // 100 s plus 1500 ms is 101.5 s, shown as 00:01:41.5.
  clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(NowStamp(clock), "1970-01-01T00:01:41.5Z");
  clock.Set(At(0));
  EXPECT_EQ(NowStamp(clock), "1970-01-01T00:00:00Z");
  auto before = std::chrono::system_clock::now();
  // This only checks that the real clock is not behind a reading taken just before.
  EXPECT_GE(SystemClock().Now(), before);
}

}  // namespace
}  // namespace mirelo::timex
