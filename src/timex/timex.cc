/*
 * Converts between time points and RFC 3339 stamps held to nanoseconds in UTC. Split breaks a
 * point into calendar fields using floor division, so instants before 1970 land on the earlier
 * day. FormatFields prints those fields trimmed for the stored form or with all nine fraction
 * digits for the sort key. Parse reads the fixed layout with Digits, checks ranges only after the
 * layout matches, removes any offset and clamps out-of-range instants to TimePoint's ends. The
 * lenient, ordering and comparison helpers all go through Parse.
 */
#include "timex/timex.h"

#include <cstdio>

#include "encerr/quote.h"

namespace mirelo::timex {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::sys_days;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Rounds toward negative infinity instead of zero: FloorDiv(-1, 1000000000) is -1, not 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Fields {
  int year, month, day, hour, minute, second;
  int64_t nanos;
};

Fields Split(TimePoint t) {
  const int64_t ns = UnixNanos(t);
  const int64_t secs = FloorDiv(ns, kNanosPerSecond);
  // frac always lies in [0, 1e9). For ns = -1 this gives secs -1 and frac 999999999, then day -1
  // at second 86399, that is 1969-12-31T23:59:59.999999999.
  const int64_t frac = ns - secs * kNanosPerSecond;
  const int64_t day_num = FloorDiv(secs, kSecondsPerDay);
  const int64_t sod = secs - day_num * kSecondsPerDay;
  const std::chrono::year_month_day ymd{sys_days{days{day_num}}};
  return Fields{int(ymd.year()), int(unsigned(ymd.month())),
                int(unsigned(ymd.day())), int(sod / 3600),
                int(sod / 60 % 60), int(sod % 60), frac};
}

std::string FormatFields(const Fields& f, bool full_fraction) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d",
                        f.year, f.month, f.day, f.hour, f.minute, f.second);
  std::string out(buf, n);
  // The stored form omits a zero fraction and strips trailing zeros, so 500000000 gives ".5". The
  // sort key keeps ".000000000" so every key has the same width.
  if (full_fraction || f.nanos != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09lld",
                      static_cast<long long>(f.nanos));
    std::string frac(buf, n);
    if (!full_fraction) {
      while (frac.back() == '0') frac.pop_back();
    }
    out += frac;
  }
  out += 'Z';
  return out;
}

bool Digits(std::string_view s, size_t pos, size_t count, int* out) {
  // Fails when fewer than count bytes remain, so the chained calls in Parse need no separate
  // length check before reading digits.
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

mirelo::encerr::Error ParseError(std::string_view text, std::string_view why) {
  return encerr::Error("parsing time " + encerr::Quote(text) + ": " +
                       std::string(why));
}

}  // namespace

int64_t UnixNanos(TimePoint t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

TimePoint FromUnixNanos(int64_t ns) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(nanoseconds(ns)));
}

std::string Format(TimePoint t) { return FormatFields(Split(t), false); }

Result<TimePoint> Parse(std::string_view s) {
  int year, month, day, hour, minute, second;
  // Positions are fixed; each explicit size check guards the separator index that follows it.
  if (!(Digits(s, 0, 4, &year) && s.size() > 4 && s[4] == '-' &&
        Digits(s, 5, 2, &month) && s.size() > 7 && s[7] == '-' &&
        Digits(s, 8, 2, &day) && s.size() > 10 && s[10] == 'T' &&
        Digits(s, 11, 2, &hour) && s.size() > 13 && s[13] == ':' &&
        Digits(s, 14, 2, &minute) && s.size() > 16 && s[16] == ':' &&
        Digits(s, 17, 2, &second))) {
    return Fail(ParseError(s, "not RFC 3339"));
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int64_t scale = kNanosPerSecond;
    // scale falls by ten per digit, so ".25" adds 2*1e8 + 5*1e7 = 250000000.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are below the stored resolution and dropped.
      if (scale > 1) {
        scale /= 10;
        nanos += (s[pos] - '0') * scale;
      }
      ++pos;
    }
    // A dot or comma with no digit after it, as in "12.Z", is refused.
    if (pos == start) return Fail(ParseError(s, "empty fraction"));
  }
  int64_t offset_seconds = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!(Digits(s, pos + 1, 2, &oh) && pos + 3 < s.size() &&
          s[pos + 3] == ':' && Digits(s, pos + 4, 2, &om))) {
      return Fail(ParseError(s, "bad offset"));
    }
    if (oh > 23 || om > 59) return Fail(ParseError(s, "offset out of range"));
    // Subtracting the offset gives UTC: 11:11:12+01:00 loses 3600 s and becomes 10:11:12Z.
    offset_seconds = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(ParseError(s, "missing time zone"));
  }
  if (pos != s.size()) return Fail(ParseError(s, "extra text"));
  const std::chrono::year_month_day ymd{
      std::chrono::year{year}, std::chrono::month{unsigned(month)},
      std::chrono::day{unsigned(day)}};
  // year_month_day::ok rejects February 30 and month 13. A leap second of 60 is refused just
  // below.
  if (!ymd.ok()) return Fail(ParseError(s, "day out of range"));
  if (hour > 23 || minute > 59 || second > 59) {
    return Fail(ParseError(s, "time out of range"));
  }
  const int64_t day_num = sys_days{ymd}.time_since_epoch().count();
  // secs cannot overflow for any four-digit year; only the scaling to nanoseconds below can.
  const int64_t secs = day_num * kSecondsPerDay + hour * 3600 + minute * 60 +
                       second - offset_seconds;
  // Outside the nanosecond range of TimePoint (about 1678 to 2262) a stamp is
  // held at the nearest end instead of overflowing: Go's zero time
  // "0001-01-01T00:00:00Z" reads as the earliest TimePoint.
  int64_t ns = 0;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(nanos), &ns)) {
    // A negative secs clamps to min, so year 1 and year 1500 both read as TimePoint::min().
    return secs < 0 ? TimePoint::min() : TimePoint::max();
  }
  return FromUnixNanos(ns);
}

TimePoint ParseOrZero(std::string_view text) {
  Result<TimePoint> t = Parse(text);
  // Any parse failure becomes TimePoint::min(), the same value that early years clamp to.
  return t ? *t : TimePoint::min();
}

std::string FormatOrZero(TimePoint t) {
  // Every TimePoint::min(), whether from an unreadable stamp or a clamped early one, is written as
  // kZeroStamp.
  if (t == TimePoint::min()) return std::string(kZeroStamp);
  return Format(t);
}

std::string SortKey(std::string_view stamp) {
  auto t = Parse(stamp);
  // An empty key sorts before every non-empty one, so unparsable stamps order first.
  if (!t) return "";
  return FormatFields(Split(*t), true);
}

Result<int> Compare(std::string_view a, std::string_view b) {
  MIRELO_ASSIGN_OR_RETURN(TimePoint ta, Parse(a));
  MIRELO_ASSIGN_OR_RETURN(TimePoint tb, Parse(b));
  if (ta < tb) return -1;
  if (tb < ta) return 1;
  return 0;
}

Result<bool> Before(std::string_view stamp, TimePoint t) {
  MIRELO_ASSIGN_OR_RETURN(TimePoint parsed, Parse(stamp));
  // Strict: equal instants give false.
  return UnixNanos(parsed) < UnixNanos(t);
}

Clock& SystemClock() {
  // A function-local static is built once, on the first call, even when several threads call at
  // once.
  static RealClock clock;
  return clock;
}

TimePoint FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void FakeClock::Set(TimePoint t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  // duration_cast truncates toward zero when TimePoint's duration is coarser than d's.
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
}

std::string NowStamp(const Clock& clock) { return Format(clock.Now()); }

}  // namespace mirelo::timex
