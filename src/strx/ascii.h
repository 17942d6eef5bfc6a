// ASCII text helpers: white-space trimming and case mapping that never
// depend on the process locale and never change byte positions.
#ifndef MIRELO_STRX_ASCII_H_
#define MIRELO_STRX_ASCII_H_

#include <string>
#include <string_view>

namespace mirelo::strx {

// Without leading and trailing " ", "\t", "\n", "\v", "\f" and "\r".
std::string_view TrimSpace(std::string_view text);
// A-Z to a-z (Lower) or a-z to A-Z (Upper); every other byte unchanged.
std::string Lower(std::string_view text);
std::string Upper(std::string_view text);

}  // namespace mirelo::strx

#endif  // MIRELO_STRX_ASCII_H_
