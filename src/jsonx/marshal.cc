/*
 * Writes nlohmann JSON values as text with its own number and string formatting, and provides
 * float parsing, general float formatting and case-folded member lookup. Write walks the value
 * recursively and uses NewLine for optional indentation. Marshal and MarshalIndent return nullopt,
 * discarding partial output, when a float inside is not finite. FormatFloat and AppendString fix
 * the exact text of numbers and strings, and ParseFloat accepts a strict literal syntax plus inf
 * and nan words.
 */
#include "jsonx/marshal.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "strx/ascii.h"

namespace mirelo::jsonx {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool Write(std::string& out, const nlohmann::json& v, std::string_view indent,
           int depth);

// An empty indent writes nothing, which gives the compact form; otherwise it writes a newline and
// depth copies of indent.
void NewLine(std::string& out, std::string_view indent, int depth) {
  if (indent.empty()) return;
  out += '\n';
  for (int i = 0; i < depth; ++i) out += indent;
}

bool Write(std::string& out, const nlohmann::json& v, std::string_view indent,
           int depth) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    // Discarded values print as null, as binary data does below.
    case nlohmann::json::value_t::discarded:
      out += "null";
      return true;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return true;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return true;
    case nlohmann::json::value_t::number_float: {
      const double d = v.get<double>();
      // NaN or infinity has no JSON form, so the whole write fails.
      if (!std::isfinite(d)) return false;
      out += FormatFloat(d);
      return true;
    }
    case nlohmann::json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return true;
    case nlohmann::json::value_t::binary:
      out += "null";
      return true;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        NewLine(out, indent, depth + 1);
        if (!Write(out, item, indent, depth + 1)) return false;
      }
      // Empty arrays and objects close on the same line, as [] and {}.
      if (!v.empty()) NewLine(out, indent, depth);
      out += ']';
      return true;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        NewLine(out, indent, depth + 1);
        AppendString(out, key);
        out += ':';
        // Indented output adds a space after the colon; compact output does not.
        if (!indent.empty()) out += ' ';
        if (!Write(out, item, indent, depth + 1)) return false;
      }
      if (!v.empty()) NewLine(out, indent, depth);
      out += '}';
      return true;
    }
  }
  return false;
}

}  // namespace

// Magnitudes below 1e-6 or at least 1e21 use scientific form, and all others use plain form. For
// example, 0.0000001 comes from to_chars as 1e-07 and is trimmed to 1e-7, and 1.5e21 stays
// 1.5e+21.
std::string FormatFloat(double d) {
  char buf[64];
  const double a = std::fabs(d);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7", as strconv writes exponents.
    const size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
    return s;
  }
  // Plain notation from the shortest digits: fixed to_chars would print a
  // large integer's exact value (12345678901234567168) where the shortest
  // form that reads back ends in zeros (12345678901234567000).
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // The shortest scientific digits are split into mantissa and exponent; 123.45 gives 1.2345e+02,
  // so digits "12345" and exp 2.
  const std::string_view sci(buf, r.ptr - buf);
  const size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  // Skips a leading + in the exponent, which from_chars does not accept.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  std::string out;
  if (!mant.empty() && mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  // Zero prints as 0, or as -0 for negative zero, since the sign is already in out.
  if (a == 0) return out + "0";
  // A non-negative exp places the point after exp+1 digits and pads with zeros: 1.2e+03 gives
  // int_len 4 and 1200, and 1.2345e+02 gives 123.45. A negative exp adds leading zeros: 1.5e-03
  // gives 0.0015.
  if (exp >= 0) {
    const size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len, std::string::npos);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

void AppendString(std::string& out, std::string_view s) {
  AppendString(out, s, true);
}

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          if (!escape_html) {
            out += static_cast<char>(c);
            break;
          }
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte sequence: validate, copy through, or replace.
    size_t len = 0;
    char32_t r = 0;
    // Lead bytes 0xC2–0xDF, 0xE0–0xEF and 0xF0–0xF4 start sequences of 2, 3 and 4 bytes. Any other
    // byte of 0x80 or more gets len 0 and is replaced.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; r = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; r = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; r = c & 0x07; }
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      r = (r << 6) | (cc & 0x3F);
    }
    if (ok) {
      // Rejects overlong 3- and 4-byte forms, UTF-16 surrogates and code points above U+10FFFF;
      // 2-byte overlongs are already excluded by the lead-byte range.
      if ((len == 3 && (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF))) ||
          (len == 4 && (r < 0x10000 || r > 0x10FFFF))) {
        ok = false;
      }
    }
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are written as escapes instead of being copied.
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::optional<std::string> Marshal(const nlohmann::json& value) {
  std::string out;
  if (!Write(out, value, "", 0)) return std::nullopt;
  return out;
}

std::optional<std::string> MarshalIndent(const nlohmann::json& value,
                                         std::string_view indent) {
  std::string out;
  if (!Write(out, value, indent, 0)) return std::nullopt;
  return out;
}

// An exact key wins; otherwise the first key, in the object's iteration order, that matches
// without ASCII case is returned.
const nlohmann::json* FindFold(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (strx::EqualFold(i.key(), key)) return &*i;
  }
  return nullptr;
}

}  // namespace mirelo::jsonx

namespace mirelo::jsonx {

// Uses the shortest digits, in scientific form when the exponent is below -4 or at least 6 and in
// fixed form otherwise. For example, 1234567 gives 1.234567e+06 and 0.001 stays 0.001.
std::string FormatG(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const size_t e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

bool IsDec(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) {
  return IsDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Syntax of the literal without its sign; true when well formed.
bool WellFormed(std::string_view s) {
  // A hex literal needs a hex digit and a p exponent, and a decimal literal needs a digit and an
  // optional e exponent. An exponent needs digits and must end the text, so "1." and ".5" pass
  // while "." and "1e" fail.
  size_t i = 0;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    i = 2;
    size_t digits = 0;
    while (i < s.size() && IsHex(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && IsHex(s[i])) ++i, ++digits;
    }
    if (digits == 0 || i >= s.size() || (s[i] != 'p' && s[i] != 'P')) {
      return false;
    }
    ++i;
  } else {
    size_t digits = 0;
    while (i < s.size() && IsDec(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && IsDec(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i == s.size()) return true;
    if (s[i] != 'e' && s[i] != 'E') return false;
    ++i;
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t exp_digits = 0;
  while (i < s.size() && IsDec(s[i])) ++i, ++exp_digits;
  return exp_digits > 0 && i == s.size();
}

}  // namespace

// Checks the syntax before strtod, so text strtod would accept in part, such as " 1", fails, and a
// parse that stops short fails too. Overflow to infinity is refused, while the words inf and
// infinity in any case are accepted with their sign.
std::optional<double> ParseFloat(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (strx::EqualFold(body, "inf") || strx::EqualFold(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (strx::EqualFold(text, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (!WellFormed(body)) return std::nullopt;
  std::string copy(text);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  if (std::isinf(v)) return std::nullopt;  // out of range, as Go reports
  return v;
}

}  // namespace mirelo::jsonx
