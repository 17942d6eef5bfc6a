// UTF-8 helpers: rune decoding and encoding, validity, and Unicode white
// space (the White_Space property, as Go's strings.TrimSpace reads it).
// Table-driven, so the lowest layer needs no ICU.
#ifndef MIRELO_STRX_UTF8_H_
#define MIRELO_STRX_UTF8_H_

#include <string>
#include <string_view>
#include <utility>

namespace mirelo::strx {

// Decodes one UTF-8 sequence at text[pos] (pos < text.size()); returns the
// rune and its length, or U+FFFD and 1 for an invalid byte (overlong forms,
// surrogates and values past U+10FFFF are invalid).
std::pair<char32_t, size_t> DecodeRune(std::string_view text, size_t pos);
void AppendUTF8(std::string& out, char32_t rune);

// True when every byte belongs to a valid sequence.
bool IsValidUTF8(std::string_view text);

// The number of code points (an invalid byte counts as one).
size_t RuneCount(std::string_view text);

// The White_Space property: tab to carriage return, space, NEL, NBSP,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsUnicodeSpace(char32_t rune);

// Without leading and trailing Unicode white space; invalid bytes are not
// white space and stay.
std::string_view TrimUnicodeSpace(std::string_view text);

// Whether text holds a control character: U+0000-U+001F, U+007F or the C1
// range U+0080-U+009F (encoded C2 80 to C2 9F); a tab passes when allowed.
bool HasControlChar(std::string_view text, bool allow_tab = false);

}  // namespace mirelo::strx

#endif  // MIRELO_STRX_UTF8_H_
