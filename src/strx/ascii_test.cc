// Locale leaks and position shifts in the ASCII trimming and case helpers.
#include "strx/ascii.h"

#include <gtest/gtest.h>

namespace mirelo::strx {
namespace {

TEST(AsciiTest, TrimsAndMapsOnlyAscii) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\rx y\r\n"), "x y");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");  // no-break space is not trimmed
  EXPECT_EQ(Trim("  kept copy \n"), "kept copy");
  EXPECT_EQ(Lower("EPSG:4326 \xc3\x89"), "epsg:4326 \xc3\x89");
  EXPECT_EQ(Upper("epsg\xc3\xa9"), "EPSG\xc3\xa9");
}

TEST(AsciiTest, TrimAnyCutsOnlyTheGivenBytes) {
  EXPECT_EQ(TrimAny("\v\t a b \r\n", " \t\r\n"), "\v\t a b");
  EXPECT_EQ(TrimAny(" \t ", " \t"), "");
  EXPECT_EQ(TrimAny("x", ""), "x");
  EXPECT_EQ(TrimLeftAny(" \t a \t", " \t"), "a \t");
  EXPECT_EQ(TrimLeftAny("  ", " "), "");
}

TEST(AsciiTest, EqualFoldFoldsAsciiLettersOnly) {
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("abc", "abcd"));
  EXPECT_FALSE(EqualFold("@", "`"));  // one below 'A' and one below 'a'
  EXPECT_FALSE(EqualFold("\xc3\x89", "\xc3\xa9"));  // É and é differ here
}

}  // namespace
}  // namespace mirelo::strx
