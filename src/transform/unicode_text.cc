/*
 * Wraps ICU character classes and case mapping, decoding UTF-8 rune by rune so mapping works
 * beyond ASCII.
 */
#include "transform/unicode_text.h"

#include <unicode/uchar.h>

#include "strx/utf8.h"

namespace mirelo::transform {

bool IsLetter(char32_t r) { return u_isalpha(static_cast<UChar32>(r)); }

bool IsDigit(char32_t r) { return u_isdigit(static_cast<UChar32>(r)); }

namespace {

// ASCII bytes are mapped in place without decoding; other runes are decoded, mapped and
// re-encoded, so the output length may differ from the input.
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
    auto [r, n] = strx::DecodeRune(s, i);
    strx::AppendUTF8(out, static_cast<char32_t>(f(static_cast<UChar32>(r))));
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

}  // namespace mirelo::transform
