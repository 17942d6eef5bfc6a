#include "strx/ascii.h"

#include <gtest/gtest.h>

namespace mirelo::strx {
namespace {

TEST(AsciiTest, TrimsAndMapsOnlyAscii) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\rx y\r\n"), "x y");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");  // no-break space is not trimmed
  EXPECT_EQ(Lower("EPSG:4326 \xc3\x89"), "epsg:4326 \xc3\x89");
  EXPECT_EQ(Upper("epsg\xc3\xa9"), "EPSG\xc3\xa9");
}

}  // namespace
}  // namespace mirelo::strx
