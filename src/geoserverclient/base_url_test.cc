// GeoServer addresses stored with parts the REST paths must not follow, or
// refused with the wrong message.
#include "geoserverclient/base_url.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mirelo::geoserverclient {
namespace {

// Each row is either accepted with its normalized form or refused with its message. The accepted
// rows cover surrounding spaces, a query with a fragment, a doubled slash before an upper-case
// REST, and a port. They also cover "/restful", which stays because only a whole rest segment is
// stripped.
TEST(NormalizeBaseURLTest, Table) {
  struct Row {
    const char* in;
    const char* want;     // empty: refused
    const char* message;  // the refusal
  };
  const Row rows[] = {
      {" https://maps.example.org/geoserver/ ", "https://maps.example.org/geoserver", ""},
      {"https://maps.example.org/geoserver/rest/?x=1#f", "https://maps.example.org/geoserver", ""},
      {"https://maps.example.org/GeoServer//REST", "https://maps.example.org/GeoServer", ""},
      {"http://maps.example.org:8080/rest", "http://maps.example.org:8080", ""},
      {"https://maps.example.org/geoserver/restful", "https://maps.example.org/geoserver/restful",
       ""},
      {"  ", "", "A GeoServer URL is required."},
      {"maps.example.org/geoserver", "", "The GeoServer URL is not valid."},
      {"https://admin:pw@maps.example.org/geoserver", "", "The GeoServer URL is not valid."},
      {"ftp://maps.example.org", "", "GeoServer URL must use http or https."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    auto got = NormalizeBaseURL(row.in);
    if (*row.want != '\0') {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, row.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), "invalid_geoserver");
      EXPECT_EQ(got.error().message(), row.message);
    }
  }
  // The scheme refusal also carries the offending scheme, lowercased as given, in its details.
  EXPECT_EQ(NormalizeBaseURL("ftp://x.org").error().details(), nlohmann::json({{"scheme", "ftp"}}));
}

}  // namespace
}  // namespace mirelo::geoserverclient
