/*
 * Turns untrusted names into usable ones. SanitizeFilename takes the last path element and
 * replaces each run of disallowed bytes with one "_". It then strips edge punctuation and cuts the
 * result to a bounded length, falling back to "upload". IsSafeLayerName changes nothing: it
 * decodes UTF-8 and accepts only letters, decimal digits and four punctuation characters.
 */
#include "security/filename.h"

#include <unicode/uchar.h>

#include "encerr/quote.h"
#include "strx/utf8.h"

namespace mirelo::security {
namespace {

constexpr size_t kMaxFilenameBytes = 180;
constexpr size_t kMaxExtensionBytes = 20;
constexpr size_t kMaxLayerNameBytes = 128;

// ASCII only, so every byte of a multi-byte UTF-8 character fails. A whole accented or CJK
// character therefore folds into the surrounding "_" run.
bool IsFilenameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

bool IsEdgeChar(char c) { return c == '.' || c == '_' || c == '-'; }

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

// The last slash-separated element, trailing slashes ignored.
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // An all-slash path reduces to "/" and is returned as is. The caller then turns it into "_",
  // strips that, and ends with "upload".
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string SanitizeFilename(std::string_view name) {
  std::string slashed(name);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  // Other white space is folded into "_" and stripped below, so trimming
  // ASCII white space gives the same result as a Unicode-aware trim.
  std::string_view base = BaseName(slashed);
  while (!base.empty() && IsAsciiSpace(base.front())) base.remove_prefix(1);
  while (!base.empty() && IsAsciiSpace(base.back())) base.remove_suffix(1);
  if (base.empty() || base == "." || base == "..") return "upload";

  std::string cleaned;
  cleaned.reserve(base.size());
  // in_run records whether the last output byte was a replacement, so "a;; b" gives "a_b".
  // Underscores already present are ordinary characters and are kept, so "c__" stays "c__".
  bool in_run = false;
  for (char c : base) {
    if (IsFilenameChar(c)) {
      cleaned.push_back(c);
      in_run = false;
    } else if (!in_run) {
      cleaned.push_back('_');
      in_run = true;
    }
  }
  // Stripping runs after replacement, so a replaced leading character goes too: both "--a" and
  // "*a" give "a".
  size_t begin = 0;
  size_t end = cleaned.size();
  while (begin < end && IsEdgeChar(cleaned[begin])) ++begin;
  while (end > begin && IsEdgeChar(cleaned[end - 1])) --end;
  cleaned = cleaned.substr(begin, end - begin);
  if (cleaned.empty()) return "upload";
  if (cleaned.size() <= kMaxFilenameBytes) return cleaned;

  // Reached only past 180 bytes. The extension starts at the last dot, so 295 "a" plus ".gpkg"
  // gives 175 "a" followed by ".gpkg".
  size_t dot = cleaned.rfind('.');
  std::string ext = dot == std::string::npos ? "" : cleaned.substr(dot);
  std::string stem = dot == std::string::npos ? cleaned : cleaned.substr(0, dot);
  if (ext.size() > kMaxExtensionBytes) ext.resize(kMaxExtensionBytes);
  // ext is at most 20 bytes here, so the subtraction cannot underflow. A name with no dot is
  // simply cut to 180.
  if (stem.size() > kMaxFilenameBytes - ext.size()) {
    stem.resize(kMaxFilenameBytes - ext.size());
  }
  return stem + ext;
}

bool IsSafeLayerName(std::string_view name) {
  // The limit counts bytes, not characters: 128 bytes hold only 42 three-byte CJK characters.
  if (name.empty() || name.size() > kMaxLayerNameBytes || name[0] == '-') {
    return false;
  }
  for (size_t pos = 0; pos < name.size();) {
    auto [rune, len] = strx::DecodeRune(name, pos);
    // A replacement rune of length one marks a byte that does not decode. A real U+FFFD takes
    // three bytes and is refused below as a symbol.
    if (rune == 0xFFFD && len == 1) return false;
    pos += len;
    if (rune == ' ' || rune == '-' || rune == '.' || rune == '_') continue;
    // Combining marks, letter numbers such as Roman numerals, symbols and non-ASCII spaces all
    // fall outside these categories and are refused.
    int8_t type = u_charType(static_cast<UChar32>(rune));
    bool letter = type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER ||
                  type == U_TITLECASE_LETTER || type == U_MODIFIER_LETTER ||
                  type == U_OTHER_LETTER;
    if (!letter && type != U_DECIMAL_DIGIT_NUMBER) return false;
  }
  return true;
}

}  // namespace mirelo::security
