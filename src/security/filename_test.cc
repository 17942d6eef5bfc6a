// File and layer names that stay unsafe after sanitising.
#include "security/filename.h"

#include <gtest/gtest.h>

namespace mirelo::security {
namespace {

// Each input is streamed on failure so the failing row can be identified.
TEST(SanitizeFilenameTest, Table) {
  struct Case {
    std::string in, want;
  };
  // In "--a b\xc3\xa9\xc3\xa9 c__.zip" a space, two accented characters and another space form one
  // run and become one "_", while the existing "__" is kept. In "..\\..\\etc\\passwd" backslashes
  // become separators before the base name is taken, leaving "passwd".
  const Case cases[] = {
      {"C:\\Users\\me\\Roads 2024.shp", "Roads_2024.shp"},
      {"dir/sub/", "sub"},
      {"  report.csv  ", "report.csv"},
      {"", "upload"},
      {"   ", "upload"},
      {".", "upload"},
      {"..", "upload"},
      {"/", "upload"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "upload"},
      {"***", "upload"},
      {".hidden", "hidden"},
      {"--a b\xc3\xa9\xc3\xa9 c__.zip", "a_b_c__.zip"},
      {"caf\xc3\xa9 au lait.gpkg", "caf_au_lait.gpkg"},
      {"a;rm -rf $(x).tif", "a_rm_-rf_x_.tif"},
      {"..\\..\\etc\\passwd", "passwd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeFilename(c.in), c.want) << c.in;
  }
}

// 295 "a" plus ".gpkg" is 300 bytes; the 5-byte extension leaves 175 for the stem. A 30-byte
// extension is cut to 20, leaving 160. 180 is the boundary: 180 bytes pass unchanged and 181 lose
// the last byte.
TEST(SanitizeFilenameTest, LongNamesKeepTheirExtension) {
  std::string long_stem(300 - 5, 'a');
  EXPECT_EQ(SanitizeFilename(long_stem + ".gpkg"), std::string(175, 'a') + ".gpkg");

  std::string long_ext = "." + std::string(29, 'e');
  std::string got = SanitizeFilename(std::string(300, 'a') + long_ext);
  EXPECT_EQ(got, std::string(160, 'a') + long_ext.substr(0, 20));

  EXPECT_EQ(SanitizeFilename(std::string(180, 'x')), std::string(180, 'x'));
  EXPECT_EQ(SanitizeFilename(std::string(181, 'x')), std::string(180, 'x'));
}

// "\xc3" is a lead byte with no continuation. The Arabic-Indic three is a decimal digit and
// passes, while the Roman numeral is a letter number and fails. 128 against 129 bytes checks the
// length bound.
TEST(IsSafeLayerNameTest, Table) {
  struct Case {
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {"roads", true},
      {"Roads 2024_v1.final-x", true},
      {"\xd0\xb4\xd0\xbe\xd1\x80\xd0\xbe\xd0\xb3\xd0\xb8", true},  // Cyrillic
      {"\xe9\x81\x93\xe8\xb7\xaf", true},                          // CJK
      {"\xd9\xa3", true},  // Arabic-Indic digit three
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"-roads", false},
      {"road\"s", false},
      {"roads;drop", false},
      {"a/b", false},
      {"tab\there", false},
      {"\xff\xfe", false},
      {"\xc3", false},
      {"\xe2\x85\xa0", false},  // Roman numeral: a number, not a digit
      {"a\xc2\xa0" "b", false},  // no-break space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSafeLayerName(c.name), c.want) << c.name;
  }
}

}  // namespace
}  // namespace mirelo::security
