// Go-compatible quoting of texts as messages show them (%q).
#ifndef MIRELO_ENCERR_QUOTE_H_
#define MIRELO_ENCERR_QUOTE_H_

#include <string>
#include <string_view>

#include "strx/utf8.h"

namespace mirelo::encerr {

// Double-quoted with backslash escapes, as strconv.Quote: printable Unicode
// is kept, other characters and invalid UTF-8 bytes are escaped.
std::string Quote(std::string_view text);

// Single-quoted character, as strconv.QuoteRune ('x', '\'', '\n').
std::string QuoteRune(char32_t rune);

// True when the code point is printable in Go's sense (letters, marks,
// numbers, punctuation, symbols and the ASCII space).
bool IsPrintRune(char32_t rune);

// The rune helpers live in strx; these names stay for the quoting callers.
using strx::AppendUTF8;
using strx::DecodeRune;

}  // namespace mirelo::encerr

#endif  // MIRELO_ENCERR_QUOTE_H_
