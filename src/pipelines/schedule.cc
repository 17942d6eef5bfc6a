/*
 * Checks and normalises job schedules, finds a schedule's next start in a named zone through ICU
 * calendars, and renders a one-line summary. NormalizeSchedule trims and lowercases the input and
 * validates the zone with KnownZone. It then applies per-kind ranges, rewrites the weekday through
 * ParseWeekday and kDayNames, and finally calls Next to prove a start can be computed. Next opens
 * a fresh ZoneCalendar on each call, so no calendar state outlives a call. Daily and weekly starts
 * are rebuilt from the local date with WallClock; interval and hourly steps add elapsed durations.
 * Summary reads the same kind strings but also tolerates schedules that were never normalised.
 */
#include "pipelines/schedule.h"

#include <unicode/ucal.h>
#include <unicode/ustring.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "strx/ascii.h"

namespace mirelo::pipelines {

namespace {

// Indexed by the 0..6 weekday number that ParseWeekday returns; NormalizeSchedule and Summary both
// write their day names from here.
constexpr std::array<const char*, 7> kDayNames = {
    "sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};

// Scanned in order, with the first equal key winning, so input must already be lowercased and
// trimmed; "7" is absent, so Sunday is only "0".
constexpr std::pair<const char*, int> kWeekdayKeys[] = {
    {"sunday", 0},  {"sun", 0},       {"0", 0},     {"monday", 1},    {"mon", 1},
    {"1", 1},       {"tuesday", 2},   {"tue", 2},   {"tues", 2},      {"2", 2},
    {"wednesday", 3}, {"wed", 3},     {"3", 3},     {"thursday", 4},  {"thu", 4},
    {"thur", 4},    {"thurs", 4},     {"4", 4},     {"friday", 5},    {"fri", 5},
    {"5", 5},       {"saturday", 6},  {"sat", 6},   {"6", 6},
};


// The details carry the zone text exactly as the caller passed it: trimmed from NormalizeSchedule,
// untrimmed from Next.
encerr::Error BadZone(std::string_view zone) {
  return encerr::Error::New("invalid_parameter", "Timezone is not a valid IANA identifier.",
                            {{"timezone", std::string(zone)}});
}

// A UTF-8 byte never yields more than one UTF-16 unit, so text.size() units always fit, and the
// extra slot holds ICU's terminator, which the final resize drops. Failed conversion and empty
// input both return an empty vector.
std::vector<UChar> ToUChars(std::string_view text) {
  std::vector<UChar> out(text.size() + 1);
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &len, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(len));
  return out;
}

using TimePoint = timex::TimePoint;

// Integer division truncates toward zero, so negative instants are corrected to the floor:
// -1,500,000 ns gives -1, the remainder is negative, and ms becomes -2.
UDate ToUDate(TimePoint t) {
  const int64_t ns = timex::UnixNanos(t);
  int64_t ms = ns / 1000000;
  if (ns % 1000000 < 0) --ms;  // floor, so the local date is right before 1970 too
  return static_cast<UDate>(ms);
}

// Rounds ICU's double milliseconds to a whole count; anything below a millisecond is lost, which
// is why interval starts never pass through here.
TimePoint FromUDate(UDate ms) {
  return timex::FromUnixNanos(static_cast<int64_t>(std::llround(ms)) * 1000000);
}

// One Gregorian calendar of a zone; not shared between threads.
class ZoneCalendar {
 public:
  // KnownZone is checked first because ICU does not fail on an unknown id (see KnownZone). The
  // result is nullptr on an unknown zone or an open failure; the caller owns the calendar.
  static std::unique_ptr<ZoneCalendar> Open(std::string_view zone) {
    if (!KnownZone(zone)) return nullptr;
    std::vector<UChar> id = ToUChars(zone);
    UErrorCode status = U_ZERO_ERROR;
    UCalendar* cal = ucal_open(id.data(), static_cast<int32_t>(id.size()), "en_US@calendar=gregorian",
                               UCAL_GREGORIAN, &status);
    if (U_FAILURE(status) || cal == nullptr) return nullptr;
    return std::unique_ptr<ZoneCalendar>(new ZoneCalendar(cal));
  }
  ~ZoneCalendar() { ucal_close(cal_); }
  ZoneCalendar(const ZoneCalendar&) = delete;
  ZoneCalendar& operator=(const ZoneCalendar&) = delete;

  // The calendar date of t in the zone, days_ahead later, at hour:minute:00.
  TimePoint WallClock(TimePoint t, int days_ahead, int hour, int minute) {
    // Reads t's local era, year, month and day, then clears the calendar so no earlier field leaks
    // into the rebuild. Era is kept because Gregorian years count within an era. ICU's lenient
    // default rolls an overflowing day forward, so June 30 with days_ahead 1 becomes July 1.
    UErrorCode status = U_ZERO_ERROR;
    ucal_setMillis(cal_, ToUDate(t), &status);
    const int32_t y = ucal_get(cal_, UCAL_YEAR, &status);
    const int32_t era = ucal_get(cal_, UCAL_ERA, &status);
    const int32_t m = ucal_get(cal_, UCAL_MONTH, &status);
    const int32_t d = ucal_get(cal_, UCAL_DATE, &status);
    ucal_clear(cal_);
    ucal_set(cal_, UCAL_ERA, era);
    ucal_setDateTime(cal_, y, m, d + days_ahead, hour, minute, 0, &status);
    ucal_set(cal_, UCAL_MILLISECOND, 0);
    return FromUDate(ucal_getMillis(cal_, &status));
  }

  // Leaves the calendar set to t. UCAL_DAY_OF_WEEK comes back as 1 for Sunday through 7 for
  // Saturday, which is why Next subtracts one.
  int Field(TimePoint t, UCalendarDateFields field) {
    UErrorCode status = U_ZERO_ERROR;
    ucal_setMillis(cal_, ToUDate(t), &status);
    return ucal_get(cal_, field, &status);
  }

 private:
  explicit ZoneCalendar(UCalendar* cal) : cal_(cal) {}
  UCalendar* cal_;
};

// Expects hour 0..23: 0 gives 12 AM, 12 gives 12 PM, and 18 with minute 45 gives "6:45 PM".
std::string FormatClock(int64_t hour, int64_t minute) {
  int64_t h12 = hour % 12;
  if (h12 == 0) h12 = 12;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld:%02lld %s", static_cast<long long>(h12),
                static_cast<long long>(minute), hour < 12 ? "AM" : "PM");
  return buf;
}

// Only an ASCII lowercase first letter changes; "funday" becomes "Funday", and anything else is
// returned as is.
std::string Capitalize(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

Status RequireHour(const std::optional<int64_t>& hour) {
  if (!hour) return Fail(InvalidParameter("Schedule hour is required."));
  if (*hour < 0 || *hour > 23) return Fail(InvalidParameter("Schedule hour must be between 0 and 23."));
  return Ok();
}

}  // namespace

// ICU maps unknown names to its "Etc/Unknown" id with system false, so the flag rather than status
// decides rejection.
bool KnownZone(std::string_view zone) {
  if (zone.empty()) return false;
  std::vector<UChar> id = ToUChars(zone);
  if (id.empty()) return false;
  UChar canonical[128];
  UBool system = false;
  UErrorCode status = U_ZERO_ERROR;
  ucal_getCanonicalTimeZoneID(id.data(), static_cast<int32_t>(id.size()), canonical, 128, &system,
                              &status);
  return U_SUCCESS(status) && system;
}

Result<int> ParseWeekday(std::string_view text) {
  const std::string key = strx::Lower(strx::TrimSpace(text));
  for (const auto& [word, day] : kWeekdayKeys) {
    if (key == word) return day;
  }
  return Fail(InvalidParameter("Weekly schedule requires a weekday such as monday."));
}

// The checks run in a fixed order: empty zone, unknown zone, then kind-specific rules. An
// unknown-kind error reports in.kind untrimmed, e.g. " Monthly ".
Result<Schedule> NormalizeSchedule(const Schedule& in, timex::TimePoint now) {
  Schedule s = in;
  s.kind = strx::Lower(strx::TrimSpace(in.kind));
  s.timezone = strx::Trim(in.timezone);
  if (s.timezone.empty()) return Fail(InvalidParameter("A schedule timezone is required."));
  if (!KnownZone(s.timezone)) return Fail(BadZone(s.timezone));
  if (s.kind == "interval") {
    if (s.interval < 1 || s.interval > 1440) {
      return Fail(InvalidParameter("Sync interval must be between 1 and 1440 minutes."));
    }
    s.minute = 0;
    s.hour.reset();
    s.weekday.clear();
  } else {
    // The minute is checked before the kind is known.
    if (s.minute < 0 || s.minute > 59) return Fail(InvalidParameter("Schedule minute must be between 0 and 59."));
    if (s.kind == "daily") {
      MIRELO_RETURN_IF_ERROR(RequireHour(s.hour));
      s.weekday.clear();
      s.interval = 0;
    } else if (s.kind == "hourly") {
      // A non-positive interval becomes 1 (so -3 becomes 1), while anything above 24 is refused.
      if (s.interval <= 0) s.interval = 1;
      if (s.interval > 24) return Fail(InvalidParameter("Hourly interval must be between 1 and 24 hours."));
      s.hour.reset();
      s.weekday.clear();
    } else if (s.kind == "weekly") {
      MIRELO_RETURN_IF_ERROR(RequireHour(s.hour));
      MIRELO_ASSIGN_OR_RETURN(int day, ParseWeekday(s.weekday));
      // Stores the full lowercase name, so "Thurs", " thu " and "4" all become "thursday".
      s.weekday = kDayNames[static_cast<size_t>(day)];
      s.interval = 0;
    } else {
      return Fail(encerr::Error::New("invalid_parameter",
                                     "Schedule must be interval, hourly, daily, or weekly.",
                                     {{"kind", in.kind}}));
    }
  }
  // The start itself is discarded; this only refuses a schedule for which Next fails.
  MIRELO_RETURN_IF_ERROR(Next(s, now));
  return s;
}

Result<timex::TimePoint> Next(const Schedule& s, timex::TimePoint from) {
  std::unique_ptr<ZoneCalendar> cal = ZoneCalendar::Open(strx::TrimSpace(s.timezone));
  if (!cal) return Fail(BadZone(s.timezone));
  // A zero TimePoint means "use the wall clock now".
  if (from == timex::TimePoint{}) from = std::chrono::system_clock::now();
  const std::string kind = strx::Lower(strx::TrimSpace(s.kind));
  const int minute = static_cast<int>(s.minute);
  const int hour = static_cast<int>(s.hour.value_or(0));
  const int64_t every = s.interval <= 0 ? 1 : s.interval;
  if (kind == "interval") return from + std::chrono::minutes(every);
  if (kind == "hourly") {
    // The candidate is the configured minute within from's local hour. With every 3 and minute 15,
    // from 10:20 gives 10:15, which is not after from, so the result is 13:15; from 10:10 gives
    // 10:15 directly.
    const TimePoint cand = cal->WallClock(from, 0, cal->Field(from, UCAL_HOUR_OF_DAY), minute);
    if (cand > from) return cand;
    return cand + std::chrono::hours(every);
  }
  if (kind == "daily") {
    const TimePoint cand = cal->WallClock(from, 0, hour, minute);
    if (cand > from) return cand;
    // Strictly after: if from is exactly today's start, the start moves to tomorrow at the same
    // local time.
    return cal->WallClock(from, 1, hour, minute);
  }
  if (kind == "weekly") {
    MIRELO_ASSIGN_OR_RETURN(int day, ParseWeekday(s.weekday));
    // Eight days are scanned so that a matching day whose time has already passed today is found
    // again at i = 7. For a Monday 09:00 schedule, from Monday 09:00 skips i = 0 because the
    // candidate is not later, and lands on the next Monday.
    for (int i = 0; i < 8; ++i) {
      const TimePoint cand = cal->WallClock(from, i, hour, minute);
      if (cal->Field(cand, UCAL_DAY_OF_WEEK) - 1 == day && cand > from) return cand;
    }
  }
  // Reached for any unknown kind, and for a weekly schedule whose scan finds no match.
  return Fail(InvalidParameter("Schedule must be interval, hourly, daily, or weekly."));
}

// Needs no zone and opens no calendar; a missing hour shows as 0 (12 AM) and an interval of zero
// or less reads as 1.
std::string Summary(const Schedule& s) {
  const std::string kind = strx::Lower(strx::TrimSpace(s.kind));
  const int64_t every = s.interval <= 0 ? 1 : s.interval;
  char buf[96];
  if (kind == "hourly") {
    if (every == 1) {
      std::snprintf(buf, sizeof buf, "Every hour at :%02lld", static_cast<long long>(s.minute));
    } else {
      std::snprintf(buf, sizeof buf, "Every %lld hours at :%02lld", static_cast<long long>(every),
                    static_cast<long long>(s.minute));
    }
    return buf;
  }
  if (kind == "interval") {
    if (every == 1) return "Every 1 minute";
    return "Every " + std::to_string(every) + " minutes";
  }
  if (kind == "daily") return "Every day at " + FormatClock(s.hour.value_or(0), s.minute);
  if (kind == "weekly") {
    std::string day;
    // An unparsable weekday is shown capitalised as given, and an empty or blank one reads as
    // "week".
    if (Result<int> n = ParseWeekday(s.weekday)) {
      day = Capitalize(kDayNames[static_cast<size_t>(*n)]);
    } else {
      day = strx::Trim(s.weekday);
      day = day.empty() ? "week" : Capitalize(day);
    }
    return "Every " + day + " at " + FormatClock(s.hour.value_or(0), s.minute);
  }
  // An unknown kind is echoed trimmed but not lowercased, so "  Monthly " becomes "Monthly".
  return strx::Trim(s.kind);
}

}  // namespace mirelo::pipelines
