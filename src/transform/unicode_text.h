// Unicode character classes and case mapping for names and expressions.
// Backed by ICU's character properties, never by the C locale.
#ifndef MIRELO_TRANSFORM_UNICODE_TEXT_H_
#define MIRELO_TRANSFORM_UNICODE_TEXT_H_

#include <string>
#include <string_view>

namespace mirelo::transform {

// General category L.
bool IsLetter(char32_t r);
// General category Nd.
bool IsDigit(char32_t r);
// The White_Space property (tab, line breaks, blank, NEL, NBSP, ...).
bool IsSpace(char32_t r);

// Rune by rune simple case mapping; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// The text without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Same length in bytes and equal after mapping A-Z to a-z; no trimming.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace mirelo::transform

#endif  // MIRELO_TRANSFORM_UNICODE_TEXT_H_
