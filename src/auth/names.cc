/*
 * Checks and normalizes user-typed texts: sign-in names, roles, display names and e-mail
 * addresses. Each function first trims Unicode space, then returns either the cleaned text or an
 * "invalid_parameter" error. Lengths are counted in bytes of the trimmed text.
 */
#include "auth/names.h"

#include "encerr/error.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::auth {
namespace {

using encerr::Error;

}  // namespace

Result<std::string> NormalizeUsername(std::string_view name) {
  const std::string_view trimmed = strx::TrimUnicodeSpace(name);
  // Length is tested before the characters, so a 1-byte "@" gets the length error. Two non-ASCII
  // bytes pass the length check and then fail on characters.
  if (trimmed.size() < 2 || trimmed.size() > 64) {
    return Fail(Error::New("invalid_parameter",
                           "Username must be 2\u201364 characters."));
  }
  // These are plain char comparisons, so every byte of a multibyte character falls outside the
  // ranges and is refused.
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
  const std::string r = strx::Lower(strx::TrimUnicodeSpace(role));
  // A role that is empty after trimming defaults to member.
  if (r.empty()) return std::string(kRoleMember);
  if (r == kRoleAdmin || r == kRoleMember) return r;
  return Fail(Error::New("invalid_parameter", "Role must be admin or member."));
}

std::string RoleLabel(std::string_view role) {
  if (role == kRoleAdmin) return "Admin";
  if (role == kRoleMember) return "Member";
  // Unknown roles are shown as stored, not refused.
  return std::string(role);
}

Result<std::string> NormalizeDisplayName(std::string_view name,
                                         std::string_view fallback) {
  std::string_view trimmed = strx::TrimUnicodeSpace(name);
  // The fallback is used as given, without trimming, but it still goes through the length check
  // below.
  if (trimmed.empty()) trimmed = fallback;
  if (trimmed.size() > kMaxDisplayNameBytes) {
    return Fail(Error::New("invalid_parameter", "Display name is too long."));
  }
  return std::string(trimmed);
}

Result<std::string> NormalizeEmail(std::string_view email) {
  const std::string_view trimmed = strx::TrimUnicodeSpace(email);
  if (trimmed.size() > kMaxEmailBytes) {
    return Fail(Error::New("invalid_parameter", "Email is too long."));
  }
  return std::string(trimmed);
}

}  // namespace mirelo::auth
