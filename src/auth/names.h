// Rules for the texts users type: sign-in names, roles, display names.
#ifndef MIRELO_AUTH_NAMES_H_
#define MIRELO_AUTH_NAMES_H_

#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::auth {

inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleMember = "member";

// Lengths are counted in bytes.
inline constexpr std::size_t kMaxDisplayNameBytes = 120;
inline constexpr std::size_t kMaxEmailBytes = 254;

// Trimmed; 2 to 64 bytes of ASCII letters, digits, ".", "_" and "-" (the
// length is checked first). Letter case is kept: uniqueness ignoring case is
// the database's.
Result<std::string> NormalizeUsername(std::string_view name);

// Trimmed and lower-cased; empty means "member"; only "admin" and "member".
Result<std::string> NormalizeRole(std::string_view role);

// "Admin", "Member", or the role itself.
std::string RoleLabel(std::string_view role);

// Trimmed display name; empty becomes fallback; at most 120 bytes.
Result<std::string> NormalizeDisplayName(std::string_view name,
                                         std::string_view fallback);

// Trimmed e-mail address of at most 254 bytes; its form is not checked.
Result<std::string> NormalizeEmail(std::string_view email);

}  // namespace mirelo::auth

#endif  // MIRELO_AUTH_NAMES_H_
