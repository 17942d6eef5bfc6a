// Log lines with wrong keys, order, time or level, or interleaved lines.
#include "logx/logx.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <re2/re2.h>

#include <thread>

namespace mirelo::logx {
namespace {

using std::chrono::system_clock;

// 2026-12-15T19:33:27Z plus the given nanoseconds.
system_clock::time_point At(long nanos) {
  return system_clock::time_point(std::chrono::seconds(1797363207)) +
         std::chrono::nanoseconds(nanos);
}

// Saves TZ before each test and restores it afterwards, calling tzset so that localtime_r in the
// logger sees the restored zone again.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = ::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static void Zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Formats one line through a fresh logger set to debug level, so every level passes, with a
  // fixed clock and a writer that appends to a local string.
  static std::string Line(Format format, long nanos,
                          std::initializer_list<Attr> attrs,
                          Level level = Level::kInfo) {
    std::string out;
    Options o;
    o.format = format;
    o.level = Level::kDebug;
    o.writer = [&out](std::string_view l) { out += l; };
    o.now = [nanos] { return At(nanos); };
    Logger(std::move(o)).Log(level, "job done", attrs);
    return out;
  }
  std::optional<std::string> saved_;
};

TEST_F(ZoneTest, JSONLineKeysOrderAndTime) {
  // A zero offset must print as "Z", and an instant on a whole second prints no fraction.
  Zone("UTC0");
  EXPECT_EQ(Line(Format::kJSON, 0, {}),
            "{\"time\":\"2026-12-15T19:33:27Z\",\"level\":\"INFO\",\"msg\":\"job "
            "done\"}\n");
  // A POSIX zone one hour east of UTC gives +01:00, and 120000000 ns prints as .12. The attributes
  // cover each Attr kind, including a duration written as nanoseconds and a size_t that takes the
  // unsigned constructor.
  Zone("CET-1");
  EXPECT_EQ(
      Line(Format::kJSON, 120000000,
           {{"path", "/a<b>&c\"d"},
            {"count", 3},
            {"error", encerr::Error::Wrap("open", encerr::Error("denied"))},
            {"ok", true},
            {"ratio", 0.5},
            {"took", std::chrono::milliseconds(1500)},
            {"size", size_t{7}}},
           Level::kWarn),
      "{\"time\":\"2026-12-15T20:33:27.12+01:00\",\"level\":\"WARN\",\"msg\":"
      "\"job done\",\"path\":\"/a<b>&c\\\"d\",\"count\":3,\"error\":\"open: "
      "denied\",\"ok\":true,\"ratio\":0.5,\"took\":1500000000,\"size\":7}\n");
  // A zone three and a half hours west checks a half-hour offset, and one nanosecond checks that
  // all nine fraction digits are kept.
  Zone("<-0330>3:30");
  EXPECT_NE(Line(Format::kJSON, 1, {}).find("\"time\":\"2026-12-15T16:03:27.000000001-03:30\""),
            std::string::npos);
}

TEST_F(ZoneTest, TextLineForStartupFailures) {
  Zone("UTC0");
  // The message stays bare despite its blank. The values with blanks and the empty value are
  // quoted, the path stays bare, and 90 s prints as 1m30s.
  EXPECT_EQ(Line(Format::kText, 5, {{"error", encerr::Error("MIRELO_DEPLOYMENT must be shared, dedicated, or onsite")},
                                    {"path", "/tmp/x"},
                                    {"empty", ""},
                                    {"took", std::chrono::seconds(90)}},
                 Level::kError),
            "2026/12/15 19:33:27 ERROR job done error=\"MIRELO_DEPLOYMENT must be "
            "shared, dedicated, or onsite\" path=/tmp/x empty=\"\" took=1m30s\n");
}

TEST(LevelTest, ParseAndFilter) {
  struct Case {
    const char* setting;
    Level level;
  };
  const Case cases[] = {{"debug", Level::kDebug}, {" DEBUG ", Level::kDebug},
                        {"warn", Level::kWarn},   {"Warning", Level::kWarn},
                        {"error", Level::kError}, {"info", Level::kInfo},
                        {"", Level::kInfo},       {"verbose", Level::kInfo}};
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLevel(c.setting), c.level) << c.setting;
  }
  // The capture becomes the default, so the free functions log through it, and its warn level
  // hides Info and Debug.
  Capture cap(Format::kJSON, Level::kWarn);
  Info("hidden");
  Warn("shown");
  Error("also shown", {{"n", -1}});
  Debug("hidden");
  const auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(RE2::FullMatch(lines[0], R"(\{"time":"[^"]+","level":"WARN","msg":"shown"\})"))
      << lines[0];
  EXPECT_NE(lines[1].find("\"level\":\"ERROR\",\"msg\":\"also shown\",\"n\":-1}"),
            std::string::npos);
}

TEST(DefaultTest, CaptureReplacesAndRestoresTheDefault) {
  const auto before = Default();
  {
    Capture cap;
    EXPECT_EQ(Default(), cap.logger());
    EXPECT_EQ(OrDefault(nullptr), cap.logger());
    // The With attribute must come before the call's attribute in the line.
    auto with = cap.logger()->With({{"job", "j1"}});
    with->Info("step", {{"n", 2}});
    EXPECT_NE(cap.Text().find("\"msg\":\"step\",\"job\":\"j1\",\"n\":2}\n"),
              std::string::npos);
  }
  // Leaving the scope must restore the earlier default.
  EXPECT_EQ(Default(), before);
}

// Eight threads writing 200 lines each must give exactly 1600 lines, and each must match the whole
// pattern, so no line was split or merged with another.
TEST(DefaultTest, ConcurrentWritersNeverInterleaveLines) {
  Capture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        Info("tick", {{"thread", t}, {"i", i}, {"pad", std::string(100, 'x')}});
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const std::string& l : lines) {
    ASSERT_TRUE(RE2::FullMatch(l, R"(\{"time":"[^"]+","level":"INFO","msg":"tick","thread":\d,"i":\d+,"pad":"x{100}"\})"))
        << l;
  }
}

}  // namespace
}  // namespace mirelo::logx
