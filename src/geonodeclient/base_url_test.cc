// GeoNode addresses stored with parts the API paths must not follow, or
// refused with the wrong message.
#include "geonodeclient/base_url.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mirelo::geonodeclient {
namespace {

// Rows with a want must normalize to it; rows without one must be refused with "invalid_geonode"
// and their message. The accepted rows show query, fragment, trailing slash and "/api/v2" in any
// case removed, while "/api/v22" stays because it is not that suffix.
TEST(NormalizeBaseURLTest, Table) {
  struct Row {
    const char* in;
    const char* want;     // empty: refused
    const char* message;  // the refusal
  };
  const Row rows[] = {
      {"https://geonode.example.org/api/v2/?page=2#x", "https://geonode.example.org", ""},
      {"https://example.org/geonode/API/V2", "https://example.org/geonode", ""},
      {"https://example.org/geonode/", "https://example.org/geonode", ""},
      {"https://example.org/api/v22", "https://example.org/api/v22", ""},
      {"", "", "A GeoNode URL is required."},
      {"https://me:pw@example.org", "", "The GeoNode URL is not valid."},
      {"/api/v2", "", "The GeoNode URL is not valid."},
      {"file://example.org/x", "", "GeoNode URL must use http or https."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    auto got = NormalizeBaseURL(row.in);
    if (*row.want != '\0') {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, row.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), "invalid_geonode");
      EXPECT_EQ(got.error().message(), row.message);
    }
  }
  // The scheme refusal also names the refused scheme in its details.
  EXPECT_EQ(NormalizeBaseURL("file://x/y").error().details(), nlohmann::json({{"scheme", "file"}}));
}

}  // namespace
}  // namespace mirelo::geonodeclient
