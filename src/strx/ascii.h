// ASCII text helpers: white-space trimming and case mapping that never
// depend on the process locale and never change byte positions.
#ifndef MIRELO_STRX_ASCII_H_
#define MIRELO_STRX_ASCII_H_

#include <string>
#include <string_view>

namespace mirelo::strx {

// Without leading and trailing " ", "\t", "\n", "\v", "\f" and "\r".
std::string_view TrimSpace(std::string_view text);
// TrimSpace as an owned copy, for callers that keep the result.
std::string Trim(std::string_view text);
// True when the text is empty or only ASCII white space.
inline bool IsBlank(std::string_view text) { return TrimSpace(text).empty(); }
// Without leading and trailing bytes that occur in cutset, for grammars with
// their own blank set (HTTP's optional white space, header parameters).
std::string_view TrimAny(std::string_view text, std::string_view cutset);
// TrimAny at the front only.
std::string_view TrimLeftAny(std::string_view text, std::string_view cutset);

// A-Z to a-z (Lower) or a-z to A-Z (Upper); every other byte unchanged.
std::string Lower(std::string_view text);
std::string Upper(std::string_view text);
// Same length and equal once A-Z are mapped to a-z (no trimming).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace mirelo::strx

#endif  // MIRELO_STRX_ASCII_H_
