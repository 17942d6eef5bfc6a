// Go-compatible quoting of texts as messages show them (%q).
#ifndef MIRELO_ENCERR_QUOTE_H_
#define MIRELO_ENCERR_QUOTE_H_

#include <string>
#include <string_view>

namespace mirelo::encerr {

// Double-quoted with backslash escapes, as strconv.Quote: printable Unicode
// is kept, other characters and invalid UTF-8 bytes are escaped.
std::string Quote(std::string_view text);

// Single-quoted character, as strconv.QuoteRune ('x', '\'', '\n').
std::string QuoteRune(char32_t rune);

// True when the code point is printable in Go's sense (letters, marks,
// numbers, punctuation, symbols and the ASCII space).
bool IsPrintRune(char32_t rune);

// Decodes one UTF-8 sequence at text[pos]; returns the rune and its length,
// or U+FFFD and 1 for an invalid byte.
std::pair<char32_t, size_t> DecodeRune(std::string_view text, size_t pos);
void AppendUTF8(std::string& out, char32_t rune);

}  // namespace mirelo::encerr

#endif  // MIRELO_ENCERR_QUOTE_H_
