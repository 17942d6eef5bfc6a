// Origin records that leak credentials or lose fields through JSON.
#include "dataset/origin.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dataset/info.h"
#include "jsonx/marshal.h"

namespace mirelo::dataset {
namespace {

TEST(RedactURLTest, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"https://bob:s3cret@example.com:8443/data/roads.zip?token=abc#frag",
       "https://example.com:8443/data/roads.zip"},
      {"  http://example.com/a%20b  ", "http://example.com/a%20b"},
      {"s3://bucket/key", "s3://bucket/key"},
      {"example.com/data.zip", ""},
      {"/relative/path", ""},
      {"file:///etc/passwd", ""},
      {"http://[::1", ""},
      {"user:pass@host:9000", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(OriginPublicTest, NeverShowsUserInfo) {
  struct Case {
    std::string url, endpoint, service_url;
    std::string want_url, want_endpoint, want_service_url;
  };
  const Case cases[] = {
      {"https://u:p@h.example/x?sig=1", "https://ak:sk@minio.local:9000", "https://u:p@gis.example/rest?f=json",
       "https://h.example/x", "https://minio.local:9000", "https://gis.example/rest"},
      // Not URLs with a scheme and host: kept, minus any user information.
      {"not a url", "user:pass@host:9000", "not a url",
       "not a url", "host:9000", ""},
      {"ftp//a:b@c/d", "//ak:sk@minio:9000/x", "",
       "ftp//a:b@c/d", "//minio:9000/x", ""},
      {"https://u:p%zz@h.example/x?a=1", "", "",
       "https://h.example/x?a=1", "", ""},
      {"weird://u:p@@/x", "http://a@b@/p?x=@y", "",
       "weird:///x", "http:///p?x=@y", ""},
      {"", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " | " + c.endpoint);
    Origin o{.kind = "url", .url = c.url, .service_url = c.service_url,
             .endpoint = c.endpoint};
    Origin pub = o.Public();
    EXPECT_EQ(pub.url, c.want_url);
    EXPECT_EQ(pub.endpoint, c.want_endpoint);
    EXPECT_EQ(pub.service_url, c.want_service_url);
    EXPECT_EQ(o.url, c.url);  // the receiver is untouched
  }
}

TEST(OriginJSONTest, OmitsEmptyFieldsButKeepsLayerZero) {
  Origin bare{.kind = "upload"};
  EXPECT_EQ(jsonx::Marshal(OriginToJSON(bare)), R"({"kind":"upload"})");

  Origin layer{.kind = "featureserver", .service_url = "https://x/rest",
               .layer_id = 0, .folder = 0};
  EXPECT_EQ(jsonx::Marshal(OriginToJSON(layer)),
            R"({"kind":"featureserver","layer_id":0,"service_url":"https://x/rest"})");

  Origin full{.kind = "hub", .source_id = "s1", .url = "u", .content_type = "c",
              .service_url = "su", .layer_id = 7, .layer_name = "ln",
              .bucket = "b", .key = "k", .endpoint = "e", .region = "r",
              .account = "a", .dataset = "d", .version = "v", .folder = 42,
              .schema = "sc", .table = "t", .workspace = "w"};
  nlohmann::json j = OriginToJSON(full);
  EXPECT_EQ(j.size(), 18u);
  EXPECT_EQ(j["folder"], 42);
  Result<Origin> back = OriginFromJSON(j);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, full);

  EXPECT_FALSE(OriginFromJSON(nlohmann::json{{"layer_id", "7"}}));
  EXPECT_EQ(OriginFromJSON(nlohmann::json{{"Kind", "s3"}})->kind, "s3");

  Dataset ds{.job_id = "j1", .origin = bare, .kind = "", .path = "/secret/path"};
  EXPECT_EQ(jsonx::Marshal(DatasetToJSON(ds)),
            R"({"job_id":"j1","origin":{"kind":"upload"}})");
}

TEST(InfoJSONTest, StoredKeysRoundTrip) {
  Info info{.format = "GTiff", .kind = "raster", .display_name = "GTiff",
            .gdal_driver = "GTiff", .source_path = "/j/in/a.tif", .size = 12,
            .filename = "a.tif"};
  EXPECT_EQ(jsonx::Marshal(InfoToJSON(info)),
            R"({"DisplayName":"GTiff","Filename":"a.tif","Format":"GTiff",)"
            R"("GDALDriver":"GTiff","Kind":"raster","Size":12,"SourcePath":"/j/in/a.tif"})");
  Result<Info> back = InfoFromJSON(InfoToJSON(info));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, info);
  EXPECT_FALSE(InfoFromJSON(nlohmann::json{{"Size", "big"}}));
}

TEST(LocationTextTest, S3AndAzure) {
  EXPECT_EQ(S3ObjectURL(" bkt ", "/dir/a.tif"), "s3://bkt/dir/a.tif");
  EXPECT_EQ(S3ObjectURL("bkt", "//a"), "s3://bkt//a");
  EXPECT_EQ(S3ObjectURL(" ", "a"), "");
  EXPECT_EQ(S3ObjectURL("b", "/"), "");
  EXPECT_EQ(AzureBlobURL("acct", "cont", "/x/y.gpkg"), "azure://acct/cont/x/y.gpkg");
  EXPECT_EQ(AzureBlobURL("", "c", "b"), "");
  EXPECT_EQ(AzureBlobURL("a", " ", "b"), "");
  EXPECT_EQ(AzureBlobURL("a", "c", " / "), "");
}

}  // namespace
}  // namespace mirelo::dataset
