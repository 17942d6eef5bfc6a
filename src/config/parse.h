// Text readers shared by the configuration: the duration and integer
// grammars operators already write in their environment files ("1m30s",
// "-5"), and white-space trimming as the rest of the server applies it.
#ifndef MIRELO_CONFIG_PARSE_H_
#define MIRELO_CONFIG_PARSE_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::config {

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

// Parses a base-10 signed 64-bit integer: an optional "+" or "-", then one
// or more ASCII digits; no white space, no digit separators. Errors read
//   strconv.ParseInt: parsing "x": invalid syntax
//   strconv.ParseInt: parsing "99999999999999999999": value out of range
Result<std::int64_t> ParseInt(std::string_view text);

// The text without Unicode white space at both ends.
std::string_view TrimSpace(std::string_view text);

// ASCII lower-casing (setting words are ASCII).
std::string ToLowerASCII(std::string_view text);

}  // namespace mirelo::config

#endif  // MIRELO_CONFIG_PARSE_H_
