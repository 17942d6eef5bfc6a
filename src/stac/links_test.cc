// Link rules and asset classification of STAC documents, as tables.
#include "stac/links.h"

#include <gtest/gtest.h>

#include "stac/assets.h"
#include "stac/fetch.h"

namespace mirelo::stac {
namespace {

// "next-page" fails against "next" because the whole rel must end in wanted after '/' or ':', and
// it holds no "/rel/" segment.
TEST(STACLinks, RelationMatching) {
  struct Case {
    const char* rel;
    const char* wanted;
    bool match;
  } cases[] = {
      {" Search ", "search", true},
      {"http://www.opengis.net/def/rel/ogc/1.0/conformance", "conformance", true},
      {"https://example.test/rels/items", "items", true},
      {"ogc:data", "data", true},
      {"research", "search", false},
      {"next-page", "next", false},
      {"", "next", false},
  };
  // The rel is streamed into the failure message so that a failing row can be identified.
  for (const Case& c : cases) EXPECT_EQ(LinkRelMatch(c.rel, c.wanted), c.match) << c.rel;
}

// The rows cover a query-only reference, a relative path under a directory base, an absolute path,
// an absolute URL that ignores the base, an empty base, a blank ref and an unparsable one. The
// last two expect an empty result.
TEST(STACLinks, ReferencesResolveAgainstTheDocument) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"https://h.test/api/collections?page=1", "?page=2", "https://h.test/api/collections?page=2"},
      {"https://h.test/api/", "collections", "https://h.test/api/collections"},
      {"https://h.test/api/x", "/search", "https://h.test/search"},
      {"https://h.test/api/", "https://o.test/a", "https://o.test/a"},
      {"", "https://o.test/a", "https://o.test/a"},
      {"https://h.test/", "  ", ""},
      {"https://h.test/", "http://[::1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveRef(c.base, c.ref), c.want) << c.ref;
}

// Both secrets are passed, but only "hunter22" is long enough to act, so b=abc stays. token=t1
// survives because "token" is not a signed key name. In the first row the user information and
// fragment go, and api_key and X-Amz-Signature are dropped by case-insensitive name matching.
TEST(STACLinks, NextLinksLoseCredentialsAndSignatures) {
  const std::vector<std::string> secrets = {"hunter22", "abc"};
  struct Case {
    const char* link;
    const char* want;
  } cases[] = {
      {"https://u:p@h.test/search?token=t1&api_key=k&X-Amz-Signature=s&zz=1#frag",
       "https://h.test/search?token=t1&zz=1"},
      {"https://h.test/items?page=2&q=hunter22-x", "https://h.test/items?page=2"},
      {"https://h.test/items?x-goog-credential=a&mysignature=b&sig=c&page=3",
       "https://h.test/items?page=3"},
      {"https://h.test/items?b=abc&a=1", "https://h.test/items?a=1&b=abc"},
      {"/relative?page=2", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PublicLink(c.link, secrets), c.want) << c.link;
}

// The values 1e-7 and 1e21 check that no exponent form appears. The BBox2D cases cover a 3-D box,
// a five-number list and a list that is too short.
TEST(STACLinks, BoxesAreWrittenInFullDecimals) {
  EXPECT_EQ(JoinBBox({-10.5, 0, 0.25, 2}), "-10.5,0,0.25,2");
  EXPECT_EQ(JoinBBox({1e-7, 1e21, 0.1, -3}), "0.0000001,1000000000000000000000,0.1,-3");
  EXPECT_EQ(BBox2D({1, 2, 100, 3, 4, 200}), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(BBox2D({1, 2, 3, 4, 5}), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_TRUE(BBox2D({1, 2, 3}).empty());
}

// Each row checks IsNonDataAsset and LikelyDataAsset on one Asset. A row can expect both to be
// false, as for the overview and aux files and the octet-stream with a .bin name.
TEST(STACAssets, DataIsToldFromThumbnailsOverviewsAndMetadata) {
  struct Case {
    const char* name;
    Asset asset;
    bool non_data, likely;
  } cases[] = {
      {"non-data role wins", {"k", "", "image/tiff", {"thumbnail", "data"}, "", "a.tif"}, true,
       false},
      {"xml with a data role", {"k", "", "application/xml", {"data"}, "", "a.xml"}, false, true},
      {"xml with metadata role", {"k", "", "application/xml", {"metadata"}, "", ""}, true, false},
      {"xml without role", {"k", "", "application/xml", {}, "", ""}, true, false},
      {"cog profile",
       {"k", "", "image/tiff; application=geotiff; profile=cloud-optimized", {}, "", ""}, false,
       true},
      {"x-geotiff by word", {"k", "", "application/x-geotiff", {}, "", ""}, false, true},
      {"json by extension", {"k", "", "application/json", {}, "", "roads.json"}, false, true},
      {"json with geo+json profile",
       {"k", "", "application/json; profile=geo+json", {}, "", "x"}, false, true},
      {"octet-stream zip", {"k", "", "application/octet-stream", {}, "", "a.zip"}, false, true},
      {"octet-stream bin", {"k", "", "application/octet-stream", {}, "", "a.bin"}, false, false},
      {"overview file", {"k", "", "", {}, "", "b.tif.ovr"}, false, false},
      {"aux file", {"k", "", "", {}, "", "b.tif.aux.xml"}, false, false},
      {"png", {"k", "", "image/png", {}, "", "b.png"}, true, false},
      {"key with extension", {"roads.geojson", "", "", {}, "", ""}, false, true},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE attaches the row name to every failure reported in this loop iteration.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsNonDataAsset(c.asset), c.non_data);
    EXPECT_EQ(LikelyDataAsset(c.asset), c.likely);
  }
}

// The title comes from an explicit title first, then from the href's file name, then from the key
// when the href has no path. FilenameFromHref decodes percent escapes and uses the last folder of
// an href that ends in a slash.
TEST(STACAssets, TitlesAndFileNames) {
  EXPECT_EQ(FilenameFromHref("https://h.test/a/scene%201.tif"), "scene 1.tif");
  EXPECT_EQ(FilenameFromHref("https://h.test/a/dir/"), "dir");
  EXPECT_EQ(FilenameFromHref("https://h.test"), "");
  EXPECT_EQ(ClassifyAsset({"k", "", "", {}, "https://h.test/x/b.tif", ""}).title, "b.tif");
  EXPECT_EQ(ClassifyAsset({"k", "", "", {}, "https://h.test", ""}).title, "k");
  EXPECT_EQ(ClassifyAsset({"k", "Scene", "", {}, "https://h.test/b.tif", ""}).title, "Scene");
}

// Only 401, 403, 404, 408 and 504 have their own codes in these rows. 500, 302 and 418 all fall
// back to stac_access_denied.
TEST(STACStatus, EachStatusHasItsSentence) {
  struct Case {
    int status;
    const char* code;
  } cases[] = {{401, "stac_auth_failed"},   {403, "stac_access_denied"},
               {404, "stac_not_found"},     {408, "stac_timeout"},
               {504, "stac_timeout"},       {500, "stac_access_denied"},
               {302, "stac_access_denied"}, {418, "stac_access_denied"}};
  for (const Case& c : cases) EXPECT_EQ(StatusError(c.status).code(), c.code) << c.status;
}

// An empty code means CredentialsOf must succeed with exactly one header of the expected name. Any
// other code means it must fail with that code and, when detail is set, the error details must
// contain that key.
TEST(STACAuth, CredentialsAndTheirRefusals) {
  struct Case {
    Auth auth;
    const char* code;     // empty: accepted
    const char* header;   // the header it sets
    const char* detail;
  } cases[] = {
      {{"bearer", "", " tok-1 ", "", ""}, "", "Authorization", ""},
      {{"api_key", "", "k-123", "", ""}, "", "X-Api-Key", ""},
      {{"API_KEY", "", "k-123", "x-my-key", "Header"}, "", "X-My-Key", ""},
      {{"api_key", "", "k-123", "", "query"}, "invalid_parameter", "", ""},
      {{"api_key", "", "", "", "query"}, "invalid_parameter", "", ""},
      {{"api_key", "", "", "key", ""}, "invalid_source", "", ""},
      {{"api_key", "", "k-123", "authorization", ""}, "invalid_parameter", "", ""},
      {{"api_key", "", "k-123", "bad name", ""}, "invalid_parameter", "", ""},
      {{"api_key", "", "k\r\nX: 1", "key", ""}, "invalid_parameter", "", ""},
      {{"api_key", "", "k-123", "key", "cookie"}, "invalid_parameter", "", "api_key_in"},
      {{"basic", " ", "pw", "", ""}, "invalid_source", "", ""},
      {{"oauth", "", "pw", "", ""}, "invalid_parameter", "", "auth_type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth.type + "/" + c.auth.api_key_name + "/" + c.auth.api_key_in);
    auto creds = CredentialsOf(c.auth);
    if (*c.code == '\0') {
      ASSERT_TRUE(creds) << creds.error().Text();
      ASSERT_EQ(creds->headers.size(), 1u);
      EXPECT_EQ(creds->headers[0].name, c.header);
      continue;
    }
    ASSERT_FALSE(creds);
    EXPECT_EQ(creds.error().code(), c.code);
    if (*c.detail) {
      EXPECT_TRUE(creds.error().details().contains(c.detail));
    }
  }
  // Query placement is accepted with the name trimmed and "QUERY" given in upper case;
  // query[0].first is "key" from " key ".
  auto query = CredentialsOf({"api_key", "", "k-123", " key ", "QUERY"});
  ASSERT_TRUE(query);
  ASSERT_EQ(query->query.size(), 1u);
  EXPECT_EQ(query->query[0].first, "key");
  // The bearer token is trimmed and prefixed, so " tok-1 " becomes "Bearer tok-1".
  auto bearer = CredentialsOf({"bearer", "", " tok-1 ", "", ""});
  EXPECT_EQ(bearer->headers[0].value, "Bearer tok-1");
}

}  // namespace
}  // namespace mirelo::stac
