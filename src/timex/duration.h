// Durations as operators write them in settings and as the log shows them:
// the Go grammar ("1m30s", "1.5h", "300ms") and its canonical text.
#ifndef MIRELO_TIMEX_DURATION_H_
#define MIRELO_TIMEX_DURATION_H_

#include <chrono>
#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::timex {

// Parses a duration: an optional sign, then one or more decimal numbers
// (a fraction allowed), each followed by a unit: "ns", "us" (or "µs", U+00B5
// or U+03BC), "ms", "s", "m" or "h"; "1h30m", "1.5h", "300ms", "-1s". A lone
// "0" (signed or not) is zero. No white space is accepted. Errors read
//   time: invalid duration "x"
//   time: missing unit in duration "1"
//   time: unknown unit "d" in duration "1d"
// and a value beyond the signed 64-bit nanosecond range is invalid.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The canonical text of a duration: "1h30m0s", "1.5s", "300ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace mirelo::timex

#endif  // MIRELO_TIMEX_DURATION_H_
