// Hub addresses and version labels stored in a form the API cannot use.
#include "hubclient/base_url.h"

#include <gtest/gtest.h>

namespace mirelo::hubclient {
namespace {

// Rows cover trimming, a trailing /api/v1 in any case, dropped query and fragment, a kept port and
// path, and each refusal. An empty want marks a refusal, whose code is always invalid_hub.
TEST(NormalizeBaseURLTest, Table) {
  struct Row {
    const char* in;
    const char* want;     // empty: refused
    const char* message;  // the refusal
  };
  const Row rows[] = {
      {" https://hub.example.org/api/v1/ ", "https://hub.example.org", ""},
      {"https://example.org/hub/API/v1?x=1#y", "https://example.org/hub", ""},
      {"http://example.org:9000/hub/", "http://example.org:9000/hub", ""},
      {"", "", "A Hub URL is required."},
      {"hub.example.org", "", "The Hub URL is not valid."},
      {"https://u:p@hub.example.org", "", "The Hub URL is not valid."},
      {"ws://hub.example.org", "", "Hub URL must use http or https."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    auto got = NormalizeBaseURL(row.in);
    if (*row.want != '\0') {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, row.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), "invalid_hub");
      EXPECT_EQ(got.error().message(), row.message);
    }
  }
}

// Edge rows: "vV12" loses both prefixes but "vv2" only the first, and "v" leaves an empty label.
// "+5" and "007" become plain numbers, while "0", "-1" and a number beyond int64 stay as written.
TEST(NormalizeVersionTest, Table) {
  struct Row {
    const char* in;
    const char* want;
  };
  const Row rows[] = {
      {"", "latest"},   {"  LaTeSt ", "latest"}, {"v3", "3"},     {"V3", "3"},
      {"vV12", "12"},   {"007", "7"},            {"+5", "5"},     {"0", "0"},
      {"-1", "-1"},     {"beta", "beta"},        {"v1.2", "1.2"}, {"vlatest", "latest"},
      {"99999999999999999999", "99999999999999999999"},
      {"vv2", "v2"},    {"v", ""},               {"abc", "abc"},  {"-2", "-2"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(NormalizeVersion(row.in), row.want) << row.in;
  }
}

}  // namespace
}  // namespace mirelo::hubclient
