// Malformed UTF-8 and white-space tables that drift from Unicode.
#include "strx/utf8.h"

#include <unicode/uchar.h>

#include <gtest/gtest.h>

namespace mirelo::strx {
namespace {

// Each case decodes one byte string at offset 0 and checks both the rune and the bytes consumed.
// Every malformed form yields U+FFFD and advances exactly one byte, so a forward scan resumes at
// the very next byte.
TEST(UTF8Test, DecodesValidAndRefusesMalformedSequences) {
  struct Case {
    const char* text;
    char32_t rune;
    size_t len;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC0\xAF", 0xFFFD, 1},          // overlong
      {"\xE0\x80\xAF", 0xFFFD, 1},      // overlong
      {"\xED\xA0\x80", 0xFFFD, 1},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // past U+10FFFF
      {"\xE2\x82", 0xFFFD, 1},          // cut short
      {"\x80", 0xFFFD, 1},
  };
  for (const Case& c : cases) {
    auto [r, n] = DecodeRune(c.text, 0);
    EXPECT_EQ(r, c.rune) << c.text;
    EXPECT_EQ(n, c.len) << c.text;
  }
  EXPECT_TRUE(IsValidUTF8("plain \xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_FALSE(IsValidUTF8("cut \xE2\x82"));
}

// This walks all 1,114,112 code points except the 2,048 surrogates. ASSERT stops at the first
// mismatch, so the output is not flooded with over a million failures.
TEST(UTF8Test, AppendRoundTripsEveryScalarValue) {
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    // Surrogates are skipped because DecodeRune refuses them, as the surrogate case in the test
    // above shows.
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string s;
    AppendUTF8(s, r);
    auto [back, n] = DecodeRune(s, 0);
    ASSERT_EQ(back, r);
    // n must equal the whole encoded length, which shows AppendUTF8 wrote exactly one complete
    // sequence.
    ASSERT_EQ(n, s.size());
  }
}

// The space table is checked against ICU's white-space property for every code point. The first
// code point where they differ is printed in hex.
TEST(UTF8Test, SpaceTableMatchesTheWhiteSpaceProperty) {
  for (UChar32 r = 0; r <= 0x10FFFF; ++r) {
    ASSERT_EQ(IsUnicodeSpace(static_cast<char32_t>(r)),
              static_cast<bool>(u_isUWhiteSpace(r)))
        << std::hex << r;
  }
}

TEST(UTF8Test, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(TrimUnicodeSpace(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(TrimUnicodeSpace("\xC2\xA0x\xE2\x80\x83"), "x");  // NBSP, em space
  EXPECT_EQ(TrimUnicodeSpace("\xC2\x85x\xE3\x80\x80"),
            "x");                                         // NEL, ideographic
  EXPECT_EQ(TrimUnicodeSpace("\xFFx\xFF"), "\xFFx\xFF");  // invalid bytes stay
  // The stray continuation byte stays while the space after it is removed. Trimming stops at the
  // first byte that does not decode as white space.
  EXPECT_EQ(TrimUnicodeSpace("x\x80 "), "x\x80");
  EXPECT_EQ(TrimUnicodeSpace("   "), "");
  EXPECT_EQ(TrimUnicodeSpace(""), "");
}

}  // namespace
// allow_tab exempts only tab: a newline still counts with it set. A lone 0xC2 lead byte is not
// reported. The NUL case uses an explicit length of 5, because a plain literal would end at the
// NUL.
TEST(HasControlChar, C0C1AndDeleteButNotLettersOrNoBreakSpace) {
  struct Case {
    std::string text;
    bool allow_tab;
    bool want;
  } cases[] = {
      {"plain", false, false},     {"caf\xC3\xA9", false, false},  {"no\xC2\xA0" "break", false, false},
      {"a\tb", false, true},      {"a\tb", true, false},           {"a\nb", true, true},
      {"del\x7F", false, true},   {"c1\xC2\x85", false, true},     {"c1\xC2\x9F", true, true},
      {std::string("nul\0x", 5), true, true}, {"\xC2", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasControlChar(c.text, c.allow_tab), c.want) << c.text;
  }
}

}  // namespace mirelo::strx
