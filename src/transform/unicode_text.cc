#include "transform/unicode_text.h"

#include <unicode/uchar.h>

#include "encerr/quote.h"

namespace mirelo::transform {

bool IsLetter(char32_t r) { return u_isalpha(static_cast<UChar32>(r)); }

bool IsDigit(char32_t r) { return u_isdigit(static_cast<UChar32>(r)); }

bool IsSpace(char32_t r) {
  return u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_WHITE_SPACE);
}

namespace {

template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(f(c));
      ++i;
      continue;
    }
    auto [r, n] = encerr::DecodeRune(s, i);
    encerr::AppendUTF8(out, static_cast<char32_t>(f(static_cast<UChar32>(r))));
    i += n;
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) {
  return MapRunes(s, [](UChar32 r) { return u_tolower(r); });
}

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](UChar32 r) { return u_toupper(r); });
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, n] = encerr::DecodeRune(s, start);
    if (!IsSpace(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last rune.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    auto [r, n] = encerr::DecodeRune(s, b);
    if (b + n != end || !IsSpace(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

}  // namespace mirelo::transform
