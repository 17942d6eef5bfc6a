/*
 * Decodes and encodes UTF-8 by hand, and builds validity checking, rune counting, Unicode
 * white-space trimming and control-character checks on DecodeRune. DecodeRune reports any bad byte
 * as U+FFFD with length 1. Callers use that length to step past one byte, and IsValidUTF8 uses it
 * to tell an error from a real U+FFFD, which decodes with length 3.
 */
#include "strx/utf8.h"

namespace mirelo::strx {

std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t pos) {
  // b reads relative to pos. cont checks i < left before reading, so a truncated sequence never
  // reads past the end.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const size_t left = s.size() - pos;
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
  // Starting at 0xC2 refuses the lead bytes C0 and C1, whose two-byte forms would be overlong
  // encodings of values below 0x80.
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Values under 0x800 are overlong three-byte forms and D800..DFFF are surrogates; both fall
    // through to U+FFFD.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) |
                 ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // F4 followed by a byte of 0x90 or more gives a value past 0x10FFFF and is refused here.
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {0xFFFD, 1};
}

// The byte count is chosen from the value's range: U+00E9 is below 0x800 and gives C3 A9.
void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // A real U+FFFD decodes with length 3, so only length 1 marks an invalid byte.
    if (r == 0xFFFD && n == 1) return false;
    i += n;
  }
  return true;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    auto [r, n] = DecodeRune(text, start);
    if (!IsUnicodeSpace(r)) break;
    start += n;
  }
  // Scanning forward keeps a rune whose bytes merely end in a space byte.
  size_t end = start;
  // end follows the end of the last rune that is not space, so a trailing run of spaces is left
  // out.
  size_t pos = start;
  while (pos < text.size()) {
    auto [r, n] = DecodeRune(text, pos);
    pos += n;
    if (!IsUnicodeSpace(r)) end = pos;
  }
  return text.substr(start, end - start);
}

size_t RuneCount(std::string_view text) {
  size_t n = 0;
  // Each step advances by at least one byte, so the loop ends, and an invalid byte counts as one
  // rune.
  for (size_t i = 0; i < text.size(); ++n) i += DecodeRune(text, i).second;
  return n;
}

bool HasControlChar(std::string_view text, bool allow_tab) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && !(allow_tab && c == '\t')) || c == 0x7F) return true;
    // C1 controls are matched on their two-byte encoding C2 80 to C2 9F. A lone C2 at the end is
    // not counted.
    if (c == 0xC2 && i + 1 < text.size()) {
      const unsigned char n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace mirelo::strx
