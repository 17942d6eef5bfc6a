/*
 * Implements ASCII trimming and case mapping with plain byte comparisons, so the results and byte
 * offsets do not depend on the C locale. LowerByte is shared by Lower and EqualFold.
 */
#include "strx/ascii.h"

namespace mirelo::strx {

namespace {

char LowerByte(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view TrimAny(std::string_view s, std::string_view cutset) {
  const size_t b = s.find_first_not_of(cutset);
  // An empty or all-cut input returns an empty view, so e - b + 1 is computed only when a kept
  // byte exists.
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(cutset);
  return s.substr(b, e - b + 1);
}

std::string_view TrimLeftAny(std::string_view s, std::string_view cutset) {
  const size_t b = s.find_first_not_of(cutset);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

std::string_view TrimSpace(std::string_view s) {
  return TrimAny(s, " \t\n\v\f\r");
}

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerByte(c);
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Case mapping keeps lengths, so different sizes can never be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerByte(a[i]) != LowerByte(b[i])) return false;
  }
  return true;
}

}  // namespace mirelo::strx
