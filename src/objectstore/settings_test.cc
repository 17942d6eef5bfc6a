// S3 settings that slip through unnormalised or are refused in the wrong
// order or with the wrong code.
#include "objectstore/settings.h"

#include <gtest/gtest.h>

namespace mirelo::objectstore {
namespace {

// A configuration that passes every check; each case below changes only one or two of its fields.
Config Valid() {
  return {.bucket = "b",
          .key = "k",
          .endpoint = "",
          .region = "",
          .access_key = "AK",
          .secret_key = "SK",
          .path_style = false};
}

// Each case expects either the exact normalised Config or a refusal with a given code and message,
// and the loop picks between them by whether want_code is empty.
TEST(ObjectstoreSettingsTest, NormalizeConnection) {
  struct Case {
    const char* name;
    Config in;
    Config want;  // when want_code is empty
    const char* want_code = "";
    const char* want_message = "";
  };
  // Every field is padded, the region is blank and the endpoint has no scheme, so this one case
  // covers trimming, the one-slash key rule, the us-east-1 default and the https default.
  Config trimmed = Valid();
  trimmed.bucket = " data ";
  trimmed.key = "  /dir/a.csv ";
  trimmed.region = " ";
  trimmed.access_key = " AK ";
  trimmed.secret_key = " SK ";
  trimmed.endpoint = " minio.example:9000 ";
  trimmed.path_style = true;
  // Only one leading slash is dropped, so "//x" must come out as "/x".
  Config double_slash = Valid();
  double_slash.key = "//x";
  // The access key is also cleared, so the case proves the bucket check runs before the key-pair
  // check.
  Config no_bucket = Valid();
  no_bucket.bucket = "  ";
  no_bucket.access_key = "";
  Config slash_bucket = Valid();
  slash_bucket.bucket = "a/b";
  Config backslash_bucket = Valid();
  backslash_bucket.bucket = "a\\b";
  // A secret of spaces counts as missing because it is trimmed before the check.
  Config blank_secret = Valid();
  blank_secret.secret_key = "   ";
  Config no_access = Valid();
  no_access.access_key = "";
  Config ftp = Valid();
  ftp.endpoint = "ftp://files.example";
  const Case cases[] = {
      {"trims, one slash off the key, default region, https endpoint",
       trimmed,
       {.bucket = "data",
        .key = "dir/a.csv",
        .endpoint = "https://minio.example:9000",
        .region = "us-east-1",
        .access_key = "AK",
        .secret_key = "SK",
        .path_style = true}},
      {"a second leading slash survives",
       double_slash,
       {.bucket = "b",
        .key = "/x",
        .endpoint = "",
        .region = "us-east-1",
        .access_key = "AK",
        .secret_key = "SK",
        .path_style = false}},
      {"empty bucket before missing keys",
       no_bucket,
       {},
       "invalid_parameter",
       "A bucket name is required."},
      {"slash in bucket",
       slash_bucket,
       {},
       "invalid_s3",
       "The bucket name is not valid."},
      {"backslash in bucket",
       backslash_bucket,
       {},
       "invalid_s3",
       "The bucket name is not valid."},
      {"blank secret key",
       blank_secret,
       {},
       "invalid_parameter",
       "Access key and secret key are required."},
      {"missing access key",
       no_access,
       {},
       "invalid_parameter",
       "Access key and secret key are required."},
      {"ftp endpoint",
       ftp,
       {},
       "invalid_s3",
       "The S3 endpoint must be an http or https URL."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> got = NormalizeConnection(c.in);
    // A non-empty expected code means the call must fail, and the normalised value is then
    // ignored.
    if (*c.want_code != '\0') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), c.want_code);
      EXPECT_EQ(got.error().message(), c.want_message);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// A key of "/" is empty once its slash is dropped, so only Normalize refuses it. With the bucket
// also empty, the connection error is reported first.
TEST(ObjectstoreSettingsTest, NormalizeRequiresAKeyAfterTheConnection) {
  Config only_slash = Valid();
  only_slash.key = "/";
  EXPECT_EQ(Normalize(only_slash).error().message(),
            "An object key is required.");
  Config both = only_slash;
  both.bucket = "";
  EXPECT_EQ(Normalize(both).error().message(), "A bucket name is required.");
  EXPECT_EQ(Normalize(Valid())->key, "k");
}

// Each case maps an input to its exact normalised endpoint, or to a refusal marked by nullptr.
TEST(ObjectstoreSettingsTest, NormalizeEndpoint) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  // The third case shows the scheme lower-cased and the user info, path, query and fragment
  // dropped. The IPv6 host keeps its brackets, and a scheme with no host is refused.
  const Case cases[] = {
      {"   ", ""},
      {"s3.example.com", "https://s3.example.com"},
      {"HTTP://u:p@minio.local:9000/bucket/path?x=1#f",
       "http://minio.local:9000"},
      {"https://[::1]:9000/", "https://[::1]:9000"},
      {"ftp://files.example", nullptr},
      {"https://", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> got = NormalizeEndpoint(c.in);
    if (c.want == nullptr) {
      // If the call succeeds when it should not, the value it returned is printed with the
      // failure.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().code(), "invalid_s3");
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace mirelo::objectstore
