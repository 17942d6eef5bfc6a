/*
 * Table-driven tests fix the keyword rules' behaviour, edge cases included: schedule words and
 * clock parsing, write-mode words mapped per destination kind, output formats, EPSG codes and URL
 * extraction from prompts. Each case runs under SCOPED_TRACE, so a failing prompt is named in the
 * output.
 */
#include <gtest/gtest.h>

#include "pipelines/draft.h"

namespace mirelo::pipelines {
namespace {

TEST(InferScheduleTest, ReadsTheScheduleWords) {
  struct Case {
    const char* prompt;
    const char* kind;  // "" for no schedule
    int hour, minute;
    const char* weekday;
  };
  // "afternoon" yields 12:00 because the noon check matches inside that word. "on Mondays" fails
  // for lack of a whole-word weekday, and "every Tuesday" fails for lack of a clock.
  const Case cases[] = {
      {"every day at 7:30 pm", "daily", 19, 30, ""},
      {"daily at noon", "daily", 12, 0, ""},
      {"every night at midnight", "daily", 0, 0, ""},
      {"every night", "", 0, 0, ""},
      {"hourly, even on Monday at 9am", "hourly", -1, 0, ""},
      {"every Monday at 9am", "weekly", 9, 0, "monday"},
      {"every Tuesday", "", 0, 0, ""},
      {"on Mondays at 9am", "", 0, 0, ""},
      {"daily at 12am", "daily", 0, 0, ""},
      {"daily at 12pm", "daily", 12, 0, ""},
      {"daily at 6 p.m.", "daily", 18, 0, ""},
      {"daily at 18:05", "daily", 18, 5, ""},
      {"daily at 24:00", "", 0, 0, ""},
      // The first one- or two-digit word decides: 15 before the clock.
      {"load the 15 layers daily at 7am", "daily", 15, 0, ""},
      {"load 45 files daily at 7am", "", 0, 0, ""},
      {"daily in the afternoon", "daily", 12, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    std::optional<Schedule> s = InferSchedule(c.prompt, "Europe/Paris");
    // An empty kind means InferSchedule must return nullopt. Field values are compared only for
    // real schedules.
    if (*c.kind == '\0') {
      EXPECT_FALSE(s.has_value());
      continue;
    }
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->kind, c.kind);
    EXPECT_EQ(s->timezone, "Europe/Paris");
    EXPECT_EQ(s->minute, c.minute);
    EXPECT_EQ(s->weekday, c.weekday);
    // A negative hour marks the hourly case, whose hour must stay unset with an interval of 1.
    if (c.hour < 0) {
      EXPECT_FALSE(s->hour.has_value());
      EXPECT_EQ(s->interval, 1);
    } else {
      EXPECT_EQ(s->hour, c.hour);
    }
  }
}

TEST(InferWriteModeTest, WordsAndDestinationKinds) {
  struct Case {
    const char* prompt;
    const char* type;
    const char* want;  // "" for none
  };
  // "overwrite" becomes "replace" for postgis and "replace" becomes "overwrite" for sftp.
  // "replace_text" still counts as the word replace, because matching is by substring.
  const Case cases[] = {
      {"append new rows", "postgis", "append"},
      {"append new rows", "s3", "append"},
      {"append new rows", "sftp", "append"},
      {"overwrite the table", "postgis", "replace"},
      {"overwrite the table", "s3", "overwrite"},
      {"replace the file", "sftp", "overwrite"},
      {"use replace_text on names", "postgis", "replace"},
      {"create if not there", "mysql", "create"},
      {"load it", "postgis", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    std::optional<std::string> got = InferWriteMode(c.prompt, c.type);
    EXPECT_EQ(got.value_or(""), c.want);
  }
  // An empty destination type belongs to neither family, so the mode is only trimmed and
  // lowercased.
  EXPECT_EQ(NormalizeWriteMode("", " Replace "), "replace");
}

TEST(InferFormatTest, FormatsAndEPSG) {
  EXPECT_EQ(InferOutputFormat("convert GeoJSON to GeoPackage"), "GPKG");
  EXPECT_EQ(InferOutputFormat("as geojson"), "GeoJSON");
  EXPECT_EQ(InferOutputFormat("read roads.shp"), "ESRI Shapefile");
  EXPECT_EQ(InferOutputFormat("keep it"), "");
  EXPECT_EQ(InferEPSG("reproject to epsg:3857 please"), "EPSG:3857");
  // Nine digits exceed the pattern's eight, and no shorter run ends on a word boundary, so no code
  // is read.
  EXPECT_EQ(InferEPSG("EPSG:123456789"), "");
  EXPECT_EQ(InferEPSG("none"), "");
  // The first URL keeps its trailing dot, and the second stops at the quote.
  EXPECT_EQ(PromptURLs("take https://a.test/x.geojson. and http://b.test/'y'"),
            (std::vector<std::string>{"https://a.test/x.geojson.", "http://b.test/"}));
}

}  // namespace
}  // namespace mirelo::pipelines
