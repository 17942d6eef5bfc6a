#include "auth/names.h"

#include <cstdint>

#include "encerr/error.h"

namespace mirelo::auth {
namespace {

using encerr::Error;

// Decodes one UTF-8 sequence at text[i]; returns its length (0 when it is
// not a well-formed sequence) and stores the code point.
std::size_t DecodeAt(std::string_view text, std::size_t i, char32_t* cp) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  char32_t v = b & (0x3F >> (n - 1));
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  *cp = v;
  return n;
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the trailing sequence ending at end (exclusive), or 0.
std::size_t LastSequence(std::string_view text, std::size_t end,
                         char32_t* cp) {
  std::size_t start = end;
  for (int k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) {
      const std::size_t n = DecodeAt(text, start, cp);
      return n == end - start ? n : 0;
    }
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    const std::size_t n = DecodeAt(text, begin, &cp);
    if (n == 0 || !IsUnicodeSpace(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    char32_t cp;
    const std::size_t n = LastSequence(text, end, &cp);
    if (n == 0 || !IsUnicodeSpace(cp)) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<std::string> NormalizeUsername(std::string_view name) {
  const std::string_view trimmed = TrimSpace(name);
  if (trimmed.size() < 2 || trimmed.size() > 64) {
    return Fail(Error::New("invalid_parameter",
                           "Username must be 2\u201364 characters."));
  }
  for (char c : trimmed) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) {
      return Fail(Error::New("invalid_parameter",
                             "Username may only contain letters, numbers, "
                             "dots, underscores, and hyphens."));
    }
  }
  return std::string(trimmed);
}

Result<std::string> NormalizeRole(std::string_view role) {
  const std::string r = ToLowerASCII(TrimSpace(role));
  if (r.empty()) return std::string(kRoleMember);
  if (r == kRoleAdmin || r == kRoleMember) return r;
  return Fail(Error::New("invalid_parameter", "Role must be admin or member."));
}

std::string RoleLabel(std::string_view role) {
  if (role == kRoleAdmin) return "Admin";
  if (role == kRoleMember) return "Member";
  return std::string(role);
}

Result<std::string> NormalizeDisplayName(std::string_view name,
                                         std::string_view fallback) {
  std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) trimmed = fallback;
  if (trimmed.size() > kMaxDisplayNameBytes) {
    return Fail(Error::New("invalid_parameter", "Display name is too long."));
  }
  return std::string(trimmed);
}

Result<std::string> NormalizeEmail(std::string_view email) {
  const std::string_view trimmed = TrimSpace(email);
  if (trimmed.size() > kMaxEmailBytes) {
    return Fail(Error::New("invalid_parameter", "Email is too long."));
  }
  return std::string(trimmed);
}

}  // namespace mirelo::auth
