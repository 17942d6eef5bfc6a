// The one time-stamp helper of the server and the clock seam.
//
// Stored stamps are RFC 3339 text in UTC with up to nine fraction digits,
// trailing zeros (and a bare decimal point) dropped, and the suffix Z:
// "2025-03-04T10:11:12.5Z". Because trailing zeros are dropped, such texts do
// not sort as the times they name ("...:05Z" sorts after "...:05.1Z"); compare
// them with Compare/Before, or order by SortKey, never as plain text.
#ifndef MIRELO_TIMEX_TIMEX_H_
#define MIRELO_TIMEX_TIMEX_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::timex {

using TimePoint = std::chrono::system_clock::time_point;

// The stored form: UTC, nanoseconds, trailing fraction zeros dropped.
// Years are written with at least four digits.
std::string Format(TimePoint t);

// Parses RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional fraction of one to
// nine digits, then "Z" or a numeric offset "+HH:MM" / "-HH:MM". The result
// is the instant named (offsets applied). Fails with a plain error on any
// other text or an out-of-range field.
Result<TimePoint> Parse(std::string_view text);

// Go's zero time in the stored form. Stores whose readers take an
// unreadable stamp as the zero time show it this way.
inline constexpr std::string_view kZeroStamp = "0001-01-01T00:00:00Z";

// A stored stamp read leniently: a text that does not parse is the zero
// time, TimePoint::min() (where Parse holds "0001-01-01T00:00:00Z" too).
TimePoint ParseOrZero(std::string_view text);
// Format, except that TimePoint::min() is written as kZeroStamp, so a
// stamp read by ParseOrZero is written back as the zero time it stands for.
std::string FormatOrZero(TimePoint t);

// Fixed-width UTC text with all nine fraction digits
// ("2025-03-04T10:11:12.500000000Z"), so that text order equals time order.
// Empty when the stamp does not parse. Used only for ordering, never stored.
std::string SortKey(std::string_view stamp);

// Compares two stored stamps as times: negative, zero or positive.
// Fails when either does not parse.
Result<int> Compare(std::string_view a, std::string_view b);

// True when stamp names a time strictly before t; fails when the stamp does
// not parse, so each caller decides what a damaged stamp means (an expiry
// check should treat it as expired).
Result<bool> Before(std::string_view stamp, TimePoint t);

// Truncates to whole nanoseconds since the epoch (the resolution stored).
int64_t UnixNanos(TimePoint t);
TimePoint FromUnixNanos(int64_t ns);

// The source of the current time. Services take a Clock& so tests can
// control time; the real clock is stateless and may be shared freely.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

// A process-wide stateless real clock, for wiring at start-up.
Clock& SystemClock();

// A settable clock for tests; safe to use from several threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start) : now_(start) {}
  TimePoint Now() const override;
  void Set(TimePoint t);
  void Advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  TimePoint now_;  // guarded by mu_
};

// Format(clock.Now()).
std::string NowStamp(const Clock& clock);

}  // namespace mirelo::timex

#endif  // MIRELO_TIMEX_TIMEX_H_
