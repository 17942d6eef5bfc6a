/*
 * Reads and writes durations in the Go grammar. ParseDuration walks the text one number-and-unit
 * pair at a time. It reads the whole and fraction digits with LeadingInt and LeadingFraction,
 * scales them by the unit's nanosecond count from kUnits, and sums unsigned magnitudes that may
 * not exceed 2^63. The sign is applied only at the end. FormatDuration builds its text back to
 * front, using FormatFrac for fraction digits and FormatIntRev for whole numbers, then reverses
 * it. Every parse error quotes the input through Quote.
 */
#include "timex/duration.h"

#include <cstdint>

namespace mirelo::timex {

namespace {

using encerr::Error;

// Duration messages quote their text byte by byte: printable ASCII kept
// (with '"' and '\\' escaped), every other byte as \xNN.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up and control bytes below space become \xNN, high nibble first, so each
    // byte of a multi-byte UTF-8 sequence gets its own escape, as in "\xc2\xb5".
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

// 2^63 is the magnitude of the most negative int64 and the largest any parsed part or running sum
// may reach; a positive result must stay below it.
constexpr std::uint64_t kHalfRange = std::uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

// Names are matched exactly and case-sensitively, so "S" is unknown. No entry is zero, which lets
// ParseDuration use zero to mean no unit matched.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
    {"ms", 1000 * 1000},
    {"s", 1000 * 1000 * 1000},
    {"m", std::uint64_t{60} * 1000 * 1000 * 1000},
    {"h", std::uint64_t{3600} * 1000 * 1000 * 1000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error InvalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + Quote(orig));
}

// Consumes leading digits; false on overflow of the 2^63 magnitude.
bool LeadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Checked before multiplying so that x*10 cannot wrap uint64. The check after it still allows
    // exactly 2^63, which only a negative result can use.
    if (x > kHalfRange / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kHalfRange) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading fraction digits, keeping as much precision as fits.
void LeadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    // Once precision runs out, later digits are still consumed but ignored. scale counts only the
    // digits kept in x, so f/scale stays the true leading fraction.
    if (x > (kHalfRange - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kHalfRange) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  // At most one sign is taken: "--1s" then fails the digit-or-dot check below.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero is the only number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(InvalidDuration(orig));
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(InvalidDuration(orig));
    std::uint64_t v = 0, f = 0;
    double scale = 1;
    const size_t before = s.size();
    if (!LeadingInt(s, v)) return Fail(InvalidDuration(orig));
    // pre and post record whether any digit stood before or after the dot, so "1.s" and ".5s" pass
    // while ".s" does not.
    const bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return Fail(InvalidDuration(orig));
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) {
      return Fail(Error("time: missing unit in duration " + Quote(orig)));
    }
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = 0;
    for (const Unit& known : kUnits) {
      if (known.name == u) unit = known.nanos;
    }
    if (unit == 0) {
      return Fail(Error("time: unknown unit " + Quote(u) + " in duration " +
                        Quote(orig)));
    }
    // Checked before multiplying: 3000000h is 1.08e19 ns, above 2^63, and fails here.
    if (v > kHalfRange / unit) return Fail(InvalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // The fraction adds f*unit/scale in double. For "1.5h", v=1, f=5, scale=10 and unit=3.6e12
      // give 3.6e12 + 1.8e12 = 5.4e12 ns.
      v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                      (static_cast<double>(unit) / scale));
      if (v > kHalfRange) return Fail(InvalidDuration(orig));
    }
    d += v;
    if (d > kHalfRange) return Fail(InvalidDuration(orig));
  }
  if (neg) {
    // -2^63 is representable; unsigned negation wraps onto it exactly.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(~d + 1));
  }
  // A positive total of exactly 2^63 does not fit int64, so "9223372036854775808ns" is refused
  // here while its negative is accepted.
  if (d > kHalfRange - 1) return Fail(InvalidDuration(orig));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

namespace {

// Writes the fraction digits of v (prec of them, trailing zeros dropped) in
// front of buf and returns v without them.
std::uint64_t FormatFrac(std::string& rev, std::uint64_t v, int prec) {
  // Digits come out least significant first, so print stays false through trailing zeros and none
  // is written. When all prec digits are zero, not even the dot is written.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void FormatIntRev(std::string& rev, std::uint64_t v) {
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(n);
  const bool neg = n < 0;
  // Two's-complement negation gives the magnitude. For the minimum int64 it yields 2^63, which
  // uint64 holds.
  if (neg) u = ~u + 1;
  // Built back to front, then reversed.
  std::string rev;
  // Under one second a single unit is used, and prec is how many of its digits are fraction: 1100
  // ns with prec 3 writes "1.1" before "µs".
  if (u < 1000000000ULL) {
    int prec = 0;
    rev += 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      rev += 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = FormatFrac(rev, u, prec);
    FormatIntRev(rev, u);
  } else {
    rev += 's';
    u = FormatFrac(rev, u, 9);
    // From one second up the value splits into seconds with nine fraction digits, then minutes,
    // then hours. Lower fields are written even when zero, so 5400 s gives "1h30m0s".
    FormatIntRev(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      FormatIntRev(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        FormatIntRev(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace mirelo::timex
