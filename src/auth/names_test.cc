// User-typed names, roles and addresses accepted when they should be refused.
#include "auth/names.h"

#include <gtest/gtest.h>

namespace mirelo::auth {
namespace {

// These texts must match the service's messages exactly.
constexpr const char* kLength = "Username must be 2\u201364 characters.";
constexpr const char* kChars =
    "Username may only contain letters, numbers, dots, underscores, and hyphens.";

TEST(NormalizeUsername, Table) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused with error
    const char* error;
  };
  // The cases check the length before the characters, the exact 64/65-byte boundary, and that
  // multibyte Unicode spaces at both ends are trimmed before the rules apply.
  const Case cases[] = {
      {"  a  ", "", kLength},
      {"two words", "", kChars},
      {"  Ab.c_9-d  ", "Ab.c_9-d", nullptr},
      {std::string(65, 'a'), "", kLength},
      {std::string(64, 'a'), std::string(64, 'a'), nullptr},
      {"\xC3\xA9z", "", kChars},  // 3 bytes, not ASCII
      {"\xC3\xA9", "", kChars},   // 2 bytes: length passes, characters fail
      {"a@b.org", "", kChars},
      {"\xE3\x80\x80" "bob\xC2\xA0", "bob", nullptr},  // Unicode spaces trimmed
  };
  for (const Case& c : cases) {
    auto r = NormalizeUsername(c.in);
    // A null error means the case must pass and give exactly out.
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      // Both the error code and the exact message are compared.
      EXPECT_EQ(r.error().code(), "invalid_parameter");
      EXPECT_EQ(r.error().message(), c.error) << c.in;
    }
  }
}

TEST(NormalizeRole, Table) {
  // Trimmed and lower-cased before the check.
  EXPECT_EQ(*NormalizeRole("  ADMIN "), "admin");
  EXPECT_EQ(*NormalizeRole(""), "member");
  EXPECT_EQ(*NormalizeRole("Member"), "member");
  auto bad = NormalizeRole("owner");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Role must be admin or member.");
  EXPECT_EQ(RoleLabel("admin"), "Admin");
  // RoleLabel passes an unknown role through unchanged, even though NormalizeRole refuses it.
  EXPECT_EQ(RoleLabel("owner"), "owner");
}

TEST(DisplayNameAndEmail, ByteLimits) {
  // A name of only spaces falls back to the given name.
  EXPECT_EQ(*NormalizeDisplayName("  ", "alice"), "alice");
  // 120 bytes is the last accepted display-name length and 121 fails; for e-mail the same holds at
  // 254 and 255.
  EXPECT_TRUE(NormalizeDisplayName(std::string(120, 'x'), "a"));
  EXPECT_EQ(NormalizeDisplayName(std::string(121, 'x'), "a").error().message(),
            "Display name is too long.");
  EXPECT_TRUE(NormalizeEmail(std::string(254, 'e')));
  EXPECT_EQ(NormalizeEmail(std::string(255, 'e')).error().message(),
            "Email is too long.");
}

}  // namespace
}  // namespace mirelo::auth
