// Schedules that accept what they should refuse, drift across a
// daylight-saving change, or start on the wrong side of the from moment.
#include "pipelines/schedule.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mirelo::pipelines {
namespace {

// Dereferences the parse result directly, so every stamp used in these tests must parse.
timex::TimePoint UTC(const char* stamp) { return *timex::Parse(stamp); }

// A fixed moment keeps NormalizeSchedule's final Next call independent of the real clock.
const timex::TimePoint kNow = UTC("2026-06-10T12:00:00Z");

// Each case passes every earlier check and trips exactly one. For example, "  " trims to empty
// before any zone lookup, and an unknown kind with a bad minute reports the minute.
TEST(NormalizeScheduleTest, RefusalsInCheckOrder) {
  struct Case {
    Schedule in;
    const char* message;
    // Null means the error must carry no details; only zone and kind refusals here expect them.
    nlohmann::json details;
  };
  // The kind case keeps " Monthly " untrimmed in its details, which shows that details echo the
  // raw input rather than the normalised kind.
  const Case cases[] = {
      {{.kind = "daily", .timezone = "  ", .hour = 9}, "A schedule timezone is required.", nullptr},
      {{.kind = "daily", .timezone = "Mars/Olympus", .hour = 9},
       "Timezone is not a valid IANA identifier.",
       {{"timezone", "Mars/Olympus"}}},
      // ICU answers an unknown name with its "Etc/Unknown" zone; the name
      // itself must not pass either.
      {{.kind = "daily", .timezone = "Etc/Unknown", .hour = 9},
       "Timezone is not a valid IANA identifier.",
       {{"timezone", "Etc/Unknown"}}},
      {{.kind = "interval", .timezone = "UTC", .interval = 0},
       "Sync interval must be between 1 and 1440 minutes.", nullptr},
      {{.kind = "interval", .timezone = "UTC", .interval = 1441},
       "Sync interval must be between 1 and 1440 minutes.", nullptr},
      {{.kind = "hourly", .timezone = "UTC", .minute = 60}, "Schedule minute must be between 0 and 59.", nullptr},
      {{.kind = "daily", .timezone = "UTC", .minute = -1, .hour = 9},
       "Schedule minute must be between 0 and 59.", nullptr},
      // The minute is judged before the kind is known.
      {{.kind = "monthly", .timezone = "UTC", .minute = 75}, "Schedule minute must be between 0 and 59.", nullptr},
      {{.kind = " Monthly ", .timezone = "UTC"},
       "Schedule must be interval, hourly, daily, or weekly.",
       {{"kind", " Monthly "}}},
      {{.kind = "daily", .timezone = "UTC"}, "Schedule hour is required.", nullptr},
      {{.kind = "weekly", .timezone = "UTC", .hour = 24, .weekday = "mon"},
       "Schedule hour must be between 0 and 23.", nullptr},
      {{.kind = "hourly", .timezone = "UTC", .interval = 25},
       "Hourly interval must be between 1 and 24 hours.", nullptr},
      {{.kind = "weekly", .timezone = "UTC", .hour = 9, .weekday = "7"},
       "Weekly schedule requires a weekday such as monday.", nullptr},
      {{.kind = "weekly", .timezone = "UTC", .hour = 9, .weekday = ""},
       "Weekly schedule requires a weekday such as monday.", nullptr},
      {{.kind = "weekly", .timezone = "UTC", .hour = 9, .weekday = "someday"},
       "Weekly schedule requires a weekday such as monday.", nullptr},
  };
  // ASSERT_FALSE ends the test at the first wrong acceptance, before error() is read on a success.
  for (const Case& c : cases) {
    Result<Schedule> got = NormalizeSchedule(c.in, kNow);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().code(), "invalid_parameter");
    EXPECT_EQ(got.error().message(), c.message);
    // Checking has_details separately keeps a stray details object from passing unnoticed on
    // messages that should carry none.
    if (c.details.is_null()) {
      EXPECT_FALSE(got.error().has_details()) << c.message;
    } else {
      EXPECT_EQ(got.error().details(), c.details) << c.message;
    }
  }
}

// Each want spells only the fields that survive normalisation; everything else must equal the
// Schedule defaults under operator==.
TEST(NormalizeScheduleTest, NormalisedForms) {
  struct Case {
    Schedule in;
    Schedule want;
  };
  // These cases cover the rewrites: minute 99 reset to 0 for intervals, an hourly -3 raised to 1,
  // a daily interval of 4 cleared, and weekly "Thurs", " thu " and "4" all becoming "thursday".
  const Case cases[] = {
      // Interval: minute ignored and reset, hour and weekday dropped.
      {{.kind = "interval", .timezone = "UTC", .minute = 99, .hour = 5, .weekday = "mon", .interval = 1},
       {.kind = "interval", .timezone = "UTC", .minute = 0, .interval = 1}},
      {{.kind = "interval", .timezone = "UTC", .interval = 1440},
       {.kind = "interval", .timezone = "UTC", .interval = 1440}},
      {{.kind = "hourly", .timezone = "UTC", .minute = 5, .hour = 3, .interval = -3},
       {.kind = "hourly", .timezone = "UTC", .minute = 5, .interval = 1}},
      {{.kind = "hourly", .timezone = "UTC", .interval = 24},
       {.kind = "hourly", .timezone = "UTC", .interval = 24}},
      {{.kind = "Daily", .timezone = "  Europe/Berlin ", .minute = 30, .hour = 9, .weekday = "mon", .interval = 4},
       {.kind = "daily", .timezone = "Europe/Berlin", .minute = 30, .hour = 9}},
      {{.kind = "weekly", .timezone = "UTC", .hour = 9, .weekday = "Thurs"},
       {.kind = "weekly", .timezone = "UTC", .hour = 9, .weekday = "thursday"}},
      {{.kind = "weekly", .timezone = "UTC", .hour = 9, .weekday = "  thu "},
       {.kind = "weekly", .timezone = "UTC", .hour = 9, .weekday = "thursday"}},
      {{.kind = "weekly", .timezone = "UTC", .hour = 9, .weekday = "4", .interval = 2},
       {.kind = "weekly", .timezone = "UTC", .hour = 9, .weekday = "thursday"}},
  };
  // ASSERT_TRUE guards the dereference of got, and on failure prints the refusal text.
  for (const Case& c : cases) {
    Result<Schedule> got = NormalizeSchedule(c.in, kNow);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in.kind << " " << c.in.weekday;
  }
}

// Several cases start exactly on a start time to pin down that the result must be strictly later
// than from.
TEST(NextTest, StartsStrictlyAfterFrom) {
  struct Case {
    Schedule s;
    const char* from;
    const char* want;
  };
  const Schedule daily{.kind = "daily", .timezone = "UTC", .minute = 30, .hour = 9};
  const Schedule monday{.kind = "weekly", .timezone = "UTC", .minute = 0, .hour = 9, .weekday = "monday"};
  // Three-hour steps count from the current local hour, not from midnight, so from 10:20 the next
  // start is 13:15 rather than 12:15.
  const Schedule every3h{.kind = "hourly", .timezone = "UTC", .minute = 15, .interval = 3};
  // The Monday case from Sunday 10:00 is found at one day ahead; the case from Monday 09:00 needs
  // the full week, at i = 7.
  const Case cases[] = {
      {daily, "2026-06-10T09:00:00Z", "2026-06-10T09:30:00Z"},
      {daily, "2026-06-10T09:30:00Z", "2026-06-11T09:30:00Z"},
      // 2026-06-15 is a Monday.
      {monday, "2026-06-15T09:00:00Z", "2026-06-22T09:00:00Z"},
      {monday, "2026-06-14T10:00:00Z", "2026-06-15T09:00:00Z"},
      {every3h, "2026-06-10T10:20:00Z", "2026-06-10T13:15:00Z"},
      {every3h, "2026-06-10T10:10:00Z", "2026-06-10T10:15:00Z"},
      // Elapsed time, fractions kept.
      {{.kind = "interval", .timezone = "UTC", .interval = 90}, "2026-06-10T10:07:31.5Z",
       "2026-06-10T11:37:31.5Z"},
      // Results are UTC: 09:30 two hours ahead of UTC is 07:30.
      {{.kind = "daily", .timezone = "Europe/Berlin", .minute = 30, .hour = 9}, "2026-06-10T05:00:00Z",
       "2026-06-10T07:30:00Z"},
  };
  // Formatting the result compares UTC text, so a wrong offset or a lost fraction shows up as a
  // string mismatch.
  for (const Case& c : cases) {
    Result<timex::TimePoint> got = Next(c.s, UTC(c.from));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(timex::Format(*got), c.want) << c.s.kind << " from " << c.from;
  }
}

// Europe/Berlin moves from CET (+1) to CEST (+2) on 2026-03-29 at 02:00 and
// back on 2026-10-25 at 03:00.
TEST(NextTest, DaylightSavingChangeInBerlin) {
  struct Case {
    Schedule s;
    const char* from;
    const char* want;
  };
  // At 09:30 the local start is unambiguous on both change days, so only the offset moves: 08:30
  // UTC in CET, 07:30 UTC in CEST.
  const Schedule daily930{.kind = "daily", .timezone = "Europe/Berlin", .minute = 30, .hour = 9};
  // At 02:30 the start lands inside the skipped hour in March and inside the repeated hour in
  // October.
  const Schedule daily230{.kind = "daily", .timezone = "Europe/Berlin", .minute = 30, .hour = 2};
  const Schedule sunday930{.kind = "weekly", .timezone = "Europe/Berlin", .minute = 30, .hour = 9,
                           .weekday = "sunday"};
  // From 00:30 UTC (01:30 CET), the candidate local 01:00 is 00:00 UTC and not later, so one hour
  // is added to give 01:00 UTC. From 01:10 UTC (03:10 CEST), the candidate 03:00 CEST is 01:00
  // UTC, so the result is 02:00 UTC.
  const Schedule hourly{.kind = "hourly", .timezone = "Europe/Berlin", .minute = 0, .interval = 1};
  // From 2026-03-28 09:00 UTC (10:00 CET), that day's 09:30 has passed, so the start is the next
  // day's 09:30 CEST, which is 07:30 UTC.
  const Case cases[] = {
      // Daily and weekly keep the local time: 09:30 CET, then 09:30 CEST.
      {daily930, "2026-03-28T09:00:00Z", "2026-03-29T07:30:00Z"},
      {daily930, "2026-10-24T09:00:00Z", "2026-10-25T08:30:00Z"},
      {sunday930, "2026-03-22T09:00:00Z", "2026-03-29T07:30:00Z"},
      // 02:30 does not exist on 2026-03-29; ICU's calendar reads it with
      // the offset before the change (01:30 UTC, 03:30 local).
      {daily230, "2026-03-28T02:00:00Z", "2026-03-29T01:30:00Z"},
      // 02:30 happens twice on 2026-10-25; ICU takes the later one (CET).
      {daily230, "2026-10-24T02:00:00Z", "2026-10-25T01:30:00Z"},
      // Hourly steps are elapsed time across the change: one hour after
      // 01:00 UTC (03:00 CEST) is 02:00 UTC.
      {hourly, "2026-03-29T00:30:00Z", "2026-03-29T01:00:00Z"},
      {hourly, "2026-03-29T01:10:00Z", "2026-03-29T02:00:00Z"},
  };
  for (const Case& c : cases) {
    Result<timex::TimePoint> got = Next(c.s, UTC(c.from));
    ASSERT_TRUE(got) << got.error().Text();
    // An hour of -1 in the message marks a schedule with no hour, such as the hourly case.
    EXPECT_EQ(timex::Format(*got), c.want) << c.s.kind << " " << c.s.hour.value_or(-1) << " from " << c.from;
  }
}

// Next refuses on its own, without normalisation first: the zone error echoes the given name, and
// the kind error carries no details, unlike NormalizeSchedule's.
TEST(NextTest, RefusesUnknownZoneAndKind) {
  Result<timex::TimePoint> zone = Next({.kind = "daily", .timezone = "No/Where", .hour = 1}, kNow);
  ASSERT_FALSE(zone);
  EXPECT_EQ(zone.error().details(), nlohmann::json({{"timezone", "No/Where"}}));
  Result<timex::TimePoint> kind = Next({.kind = "monthly", .timezone = "UTC"}, kNow);
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message(), "Schedule must be interval, hourly, daily, or weekly.");
  EXPECT_FALSE(kind.error().has_details());
}

// No timezone is set in these cases, which works only because Summary never consults the zone.
TEST(SummaryTest, Texts) {
  // An interval of 0 reads as 1 minute, hour 0 reads as 12 AM, and "funday" does not parse, so it
  // is only capitalised.
  const std::pair<Schedule, const char*> cases[] = {
      {{.kind = "hourly", .minute = 5, .interval = 1}, "Every hour at :05"},
      {{.kind = "hourly", .minute = 0, .interval = 3}, "Every 3 hours at :00"},
      {{.kind = "interval", .interval = 0}, "Every 1 minute"},
      {{.kind = "interval", .interval = 15}, "Every 15 minutes"},
      {{.kind = "daily", .minute = 5, .hour = 0}, "Every day at 12:05 AM"},
      {{.kind = "daily", .minute = 0, .hour = 12}, "Every day at 12:00 PM"},
      {{.kind = "weekly", .minute = 45, .hour = 18, .weekday = "tue"}, "Every Tuesday at 6:45 PM"},
      {{.kind = "weekly", .minute = 0, .hour = 8, .weekday = "funday"}, "Every Funday at 8:00 AM"},
      {{.kind = "weekly", .minute = 0, .hour = 8, .weekday = ""}, "Every week at 8:00 AM"},
      {{.kind = "  Monthly "}, "Monthly"},
  };
  // Structured bindings over pairs keep each expected text beside its schedule.
  for (const auto& [s, want] : cases) EXPECT_EQ(Summary(s), want);
}

}  // namespace
}  // namespace mirelo::pipelines
