/*
 * Produces Go-style quoted text. Quote decodes its input rune by rune, writes any byte that fails
 * to decode as \xNN, and passes every other rune to AppendEscaped. AppendEscaped keeps printable
 * runes, uses short escapes for common controls, and gives hex escapes to the rest. QuoteRune uses
 * the same escaper with a single-quote delimiter. IsPrintRune decides printability from ICU
 * general categories above ASCII.
 */
#include "encerr/quote.h"

#include <unicode/uchar.h>

#include <cstdio>

namespace mirelo::encerr {

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // A validly encoded U+FFFD counts as printable; invalid bytes are handled in Quote before this
  // point.
  if (r == 0xFFFD) return true;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK |
                  U_GC_S_MASK)) != 0;
}

namespace {

void AppendEscaped(std::string& out, char32_t r, char quote) {
  char buf[16];
  // The delimiter and the backslash are escaped before the printable check, since both are
  // printable.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrintRune(r)) {
    AppendUTF8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
  }
  out += buf;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = DecodeRune(text, i);
    // A real U+FFFD takes three bytes, so FFFD with a width of one marks a byte that failed to
    // decode.
    if (r == 0xFFFD && n == 1 &&
        static_cast<unsigned char>(text[i]) >= 0x80) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x",
                    static_cast<unsigned char>(text[i]));
      out += buf;
    } else {
      AppendEscaped(out, r, '"');
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t rune) {
  // Out-of-range values and surrogates are quoted as U+FFFD.
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = 0xFFFD;
  std::string out = "'";
  AppendEscaped(out, rune, '\'');
  out += '\'';
  return out;
}

}  // namespace mirelo::encerr
