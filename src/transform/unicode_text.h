// Unicode character classes and case mapping for names and expressions.
// Backed by ICU's character properties, never by the C locale; white space
// and ASCII folding are strx's.
#ifndef MIRELO_TRANSFORM_UNICODE_TEXT_H_
#define MIRELO_TRANSFORM_UNICODE_TEXT_H_

#include <string>
#include <string_view>

namespace mirelo::transform {

// General category L.
bool IsLetter(char32_t r);
// General category Nd.
bool IsDigit(char32_t r);

// Rune by rune simple case mapping; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

}  // namespace mirelo::transform

#endif  // MIRELO_TRANSFORM_UNICODE_TEXT_H_
