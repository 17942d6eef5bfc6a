// The integer grammar operators already write in their environment files
// ("-5", "+42"); durations are read by timex::ParseDuration.
#ifndef MIRELO_CONFIG_PARSE_H_
#define MIRELO_CONFIG_PARSE_H_

#include <cstdint>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::config {

// Parses a base-10 signed 64-bit integer: an optional "+" or "-", then one
// or more ASCII digits; no white space, no digit separators. Errors read
//   strconv.ParseInt: parsing "x": invalid syntax
//   strconv.ParseInt: parsing "99999999999999999999": value out of range
Result<std::int64_t> ParseInt(std::string_view text);

}  // namespace mirelo::config

#endif  // MIRELO_CONFIG_PARSE_H_
