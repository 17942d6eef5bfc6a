// Portal addresses reduced to the wrong root, or kept with parts that must go.
#include "ckan/portal.h"

#include <gtest/gtest.h>

namespace mirelo::ckan {
namespace {

// Rows cover surrounding spaces, dropped query and fragment, and the API suffix in any case. They
// also cover a bare "/api" or "/api/3/", a look-alike "apis" segment that is kept, and a lowered
// scheme whose host keeps its case, with repeated trailing slashes removed.
TEST(NormalizePortalURLTest, ReducesToThePortalRoot) {
  struct Row {
    const char* in;
    const char* want;
  };
  const Row rows[] = {
      {" https://data.example.org/ ", "https://data.example.org"},
      {"https://data.example.org/api/3/action/package_show?id=x#top", "https://data.example.org"},
      {"https://example.org/portal/API/Action/status_show", "https://example.org/portal"},
      {"https://example.org/portal/api/3/", "https://example.org/portal"},
      {"https://example.org/portal/api", "https://example.org/portal"},
      {"https://example.org/portal/apis", "https://example.org/portal/apis"},
      {"HTTP://Example.org:8080/ckan//", "http://Example.org:8080/ckan"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    auto got = NormalizePortalURL(row.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, row.want);
  }
}

// Every refusal must carry the same code and sentence and no details, whatever the cause: blank,
// wrong scheme, user information, no scheme or no host.
TEST(NormalizePortalURLTest, RefusesWithOneMessage) {
  for (const char* in : {"", "   ", "ftp://example.org", "https://user:pw@example.org",
                         "example.org/path", "https://"}) {
    SCOPED_TRACE(in);
    auto got = NormalizePortalURL(in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "invalid_ckan");
    EXPECT_EQ(got.error().message(), "The CKAN portal URL is not valid.");
    EXPECT_FALSE(got.error().has_details());
  }
}

}  // namespace
}  // namespace mirelo::ckan
