/*
 * Checks that FieldReader matches member names leniently and types strictly, using one record
 * filled by a single chain of reads. Read returns the reader's error text, which is empty on
 * success.
 */
#include "jsonx/fields.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirelo::jsonx {
namespace {

using nlohmann::json;

struct Record {
  std::string name;
  std::optional<int64_t> hour;
  // Not optional and defaulted to 7, so the test can see that a null member leaves it untouched.
  int64_t minute = 7;
  std::optional<bool> flag;
  std::optional<std::vector<std::string>> keep;
};

std::string Read(const char* text, Record& r) {
  json doc = json::parse(text);
  FieldReader reader(doc);
  reader.Text("name", r.name).Int("hour", r.hour).Int("minute", r.minute).Bool("flag", r.flag)
      .Texts("keep", r.keep);
  return reader.error();
}

TEST(FieldReaderTest, LenientKeysStrictTypes) {
  Record r;
  EXPECT_EQ(Read(R"({"NAME":"a","Hour":null,"minute":null,"extra":[1],"keep":["x",null]})", r), "");
  EXPECT_EQ(r.name, "a");
  EXPECT_FALSE(r.hour.has_value());  // null leaves it absent, not 0
  EXPECT_EQ(r.minute, 7);
  EXPECT_EQ(r.keep, (std::vector<std::string>{"x", ""}));

  // Each of these must fail: quoted, fractional and exponent numbers, wrong scalar types, a
  // non-list or a list of numbers for keep, and a top-level array.
  for (const char* bad : {R"({"hour":"14"})", R"({"hour":1.5})", R"({"hour":1e2})",
                          R"({"name":3})", R"({"flag":"true"})", R"({"keep":"x"})",
                          R"({"keep":[1]})", R"([1])"}) {
    Record x;
    EXPECT_FALSE(Read(bad, x).empty()) << bad;
  }
  Record exact;
  EXPECT_EQ(Read(R"({"hour":0,"minute":-3,"flag":false})", exact), "");
  EXPECT_EQ(exact.hour, 0);
  EXPECT_EQ(exact.minute, -3);
  EXPECT_EQ(exact.flag, false);
}

}  // namespace
}  // namespace mirelo::jsonx
