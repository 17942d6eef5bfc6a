/*
 * Parses signed base-10 integers by building the digits into an unsigned 64-bit magnitude, then
 * checking that magnitude against the limit for its sign and negating it in two's complement.
 */
#include "config/parse.h"

#include <limits>

#include "encerr/quote.h"

namespace mirelo::config {

namespace {

using encerr::Error;

// 2^63 is the magnitude of the most negative int64, one more than the largest positive int64.
constexpr std::uint64_t kHalfRange = std::uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::int64_t> ParseInt(std::string_view text) {
  std::string_view s = text;
  auto syntax = [&] {
    return Fail(Error("strconv.ParseInt: parsing " + encerr::Quote(text) +
                      ": invalid syntax"));
  };
  if (s.empty()) return syntax();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (!IsDigit(c)) return syntax();
    // After an overflow the loop still checks every character, so "99999999999999999999x" reports
    // invalid syntax rather than out of range.
    if (overflow) continue;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + digit;
  }
  if (overflow || v > (neg ? kHalfRange : kHalfRange - 1)) {
    return Fail(Error("strconv.ParseInt: parsing " + encerr::Quote(text) +
                      ": value out of range"));
  }
  return neg ? static_cast<std::int64_t>(~v + 1) : static_cast<std::int64_t>(v);
}

}  // namespace mirelo::config
