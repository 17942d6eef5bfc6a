// The S3 destination: key and prefix rules, content types, the error
// mapping, and delivery and test against the S3 stand-in.
#include "destination/s3.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "destination/deliver.h"
#include "objectstore/test_fake_s3.h"

namespace mirelo::destination {
namespace {

using nlohmann::json;

// Each case normalises its input as a key or as a prefix. It then either yields want or is refused
// with invalid_destination and the given sentence.
TEST(S3KeyRulesTest, KeysPrefixesAndResolution) {
  struct Case {
    std::string in;
    bool key;
    std::string want;  // empty with error set: refused
    std::string error;
  };
  // The 1025-byte case is one over kS3MaxKey, and "//a" shows that only one leading slash is
  // dropped.
  const std::vector<Case> cases = {
      {" /out/a.gpkg ", true, "out/a.gpkg", ""},
      {"//a", true, "/a", ""},
      {"out/", true, "out/", ""},
      {"a/./b\tc", true, "a/./b\tc", ""},
      {"", true, "", "S3 object key is required."},
      {"/", true, "", "S3 object key is required."},
      {"a\\b", true, "", "S3 object key is not valid."},
      {"a/../b", true, "", "S3 object key is not valid."},
      {"..", true, "", "S3 object key is not valid."},
      {"a\nb", true, "", "S3 object key is not valid."},
      {"a\xc2\x85" "b", true, "", "S3 object key is not valid."},
      {std::string(1025, 'k'), true, "", "S3 object key is not valid."},
      {"", false, "", ""},
      {"exports/", false, "exports/", ""},
      {"x/../y", false, "", "S3 prefix is not valid."},
  };
  for (const Case& c : cases) {
    auto got = c.key ? NormalizeS3Key(c.in) : NormalizeS3Prefix(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().code(), "invalid_destination");
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    }
  }
  // A key ending in "/" takes the file's last path component, whether it is separated by
  // backslashes or slashes; a key without the slash ignores the file name.
  EXPECT_EQ(*ResolveS3Key("out/", "roads.gpkg"), "out/roads.gpkg");
  EXPECT_EQ(*ResolveS3Key("out/", "dir\\sub\\roads.zip"), "out/roads.zip");
  EXPECT_EQ(*ResolveS3Key("out/x.gpkg", "roads.gpkg"), "out/x.gpkg");
  auto no_name = ResolveS3Key("out/", "");
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().message(),
            "S3 object key ending with / needs the converted filename.");
  // A 1021-byte key is accepted alone but exceeds 1024 once roads.gpkg is appended.
  auto too_long = ResolveS3Key(std::string(1020, 'k') + "/", "roads.gpkg");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "S3 object key is not valid.");
}

// Extensions match case-insensitively and only in the last path component.
TEST(S3ContentTypeTest, ByExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.geojson", "application/geo+json"},
      {"A.JSON", "application/geo+json"},
      {"a.gpkg", "application/geopackage+sqlite3"},
      {"a.csv", "text/csv"},
      {"a.kml", "application/vnd.google-earth.kml+xml"},
      {"a.gml", "application/gml+xml"},
      {"a.tiff", "image/tiff"},
      {"a.zip", "application/zip"},
      {"dir.gpkg/readme", "application/octet-stream"},
      {"a.shp", "application/octet-stream"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ContentTypeForName(name), want) << name;
}

// Every mapped error carries bucket and key details. The uncoded "weird" case checks that the
// access key in its message does not reach the user's sentence.
TEST(S3DestErrorTest, Table) {
  Secrets secrets;
  secrets.access_key = "AKIAEXAMPLEKEY";
  secrets.secret_key = "very-secret-value";
  struct Case {
    encerr::Error in;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {encerr::Error::New("s3_not_found", "The S3 bucket was not found."), "s3_not_found",
       "The S3 bucket was not found."},
      {encerr::Error::New("s3_not_found", "The S3 object was not found."), "s3_not_found",
       "The S3 object was not found."},
      {encerr::Error::New("s3_access_denied", "S3 access was denied. Check ..."),
       "s3_access_denied", "S3 denied permission to write this object."},
      {objectstore::ServiceError(403, "InvalidAccessKeyId"), "s3_access_denied",
       "S3 authentication failed. Check the access key and secret key."},
      {objectstore::ServiceError(503, "SlowDown"), "s3_unreachable",
       "Could not connect to the S3 endpoint."},
      {encerr::Error::New("weird", "odd AKIAEXAMPLEKEY"), "s3_upload_failed",
       "The file could not be uploaded to S3."},
      {encerr::Error::New("url_not_allowed", "The URL is not allowed."), "url_not_allowed",
       "The URL is not allowed."},
  };
  for (const Case& c : cases) {
    encerr::Error got = MapDestS3Error(c.in, secrets, "qb", "out/a.gpkg");
    EXPECT_EQ(got.code(), c.code) << c.in.Text();
    EXPECT_EQ(got.message(), c.message) << c.in.Text();
    EXPECT_EQ(got.details(), json({{"bucket", "qb"}, {"key", "out/a.gpkg"}}));
  }
}

// One FakeS3 serves the whole suite, so any state it keeps lasts across the suite's tests, while
// each test gets a fresh job folder.
class S3DeliveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new objectstore::testing::FakeS3(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    // The folder name includes the process id so separate test processes do not share it; TearDown
    // removes it.
    dir_ = std::filesystem::temp_directory_path() /
           ("quarvel-s3dest-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The converted result is an empty GeoJSON FeatureCollection, and its file name decides the
    // key suffix and the content type.
    std::ofstream(dir_ / "roads.geojson") << "{\"type\":\"FeatureCollection\",\"features\":[]}";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Parses with both secrets and target required, against FakeS3's endpoint with path-style
  // addressing.
  Parsed Parse(const std::string& key, const std::string& mode) {
    json cfg = {{"endpoint", fake_->endpoint()}, {"bucket", "qb"},  {"key", key},
                {"path_style", true},            {"write_mode", mode}, {"access_key", "AK"},
                {"secret_key", "SK"}};
    auto parsed = ParseS3(cfg.dump(), true, true);
    EXPECT_TRUE(parsed) << parsed.error().Text();
    return *parsed;
  }
  // The delivery input points at the fixture's file and passes FakeS3's client through Input::s3.
  Input In() const {
    Input in;
    in.job_dir = dir_.string();
    in.output_path = (dir_ / "roads.geojson").string();
    in.filename = "roads.geojson";
    in.s3 = fake_->client();
    return in;
  }

  static objectstore::testing::FakeS3* fake_;
  std::filesystem::path dir_;
  ctx::Context bg_ = ctx::Context::Background();
};
objectstore::testing::FakeS3* S3DeliveryTest::fake_ = nullptr;

TEST_F(S3DeliveryTest, CreateThenExistsThenOverwrite) {
  // The stored form drops the key's leading slash, fills the default region and omits both
  // credentials.
  Parsed create = Parse("/delivered/", "create");
  EXPECT_EQ(json::parse(create.spec.configuration),
            json({{"endpoint", fake_->endpoint()},
                  {"region", "us-east-1"},
                  {"bucket", "qb"},
                  {"key", "delivered/"},
                  {"path_style", true},
                  {"write_mode", "create"}}));
  auto first = Deliver(bg_, &create.spec, create.secrets, In());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->type, "s3");
  // The trailing-slash key received the delivered file name, and the logged request used
  // path-style addressing with the bucket as the first path segment.
  EXPECT_EQ(first->key, "delivered/roads.geojson");
  EXPECT_EQ(first->write_mode, "create");
  json put = fake_->Log().back();
  EXPECT_EQ(put["path"], "/qb/delivered/roads.geojson");
  EXPECT_EQ(put["headers"].value("Content-Type", ""), "application/geo+json");

  // Delivering the same spec again in create mode is refused, with the resolved key in the
  // details.
  auto second = Deliver(bg_, &create.spec, create.secrets, In());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), "s3_object_exists");
  EXPECT_EQ(second.error().details(),
            json({{"bucket", "qb"}, {"key", "delivered/roads.geojson"}}));

  // "replace" is settled to "overwrite", which lets the third delivery replace the existing
  // object.
  Parsed overwrite = Parse("delivered/", "replace");
  auto third = Deliver(bg_, &overwrite.spec, overwrite.secrets, In());
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(third->write_mode, "overwrite");
}

TEST_F(S3DeliveryTest, ProbeAndRefusals) {
  Parsed parsed = Parse("k", "create");
  // A successful probe reports the bucket name, not a key.
  auto probe = Probe(bg_, parsed.spec, parsed.secrets, In());
  ASSERT_TRUE(probe) << probe.error().Text();
  EXPECT_EQ(probe->message, "Reached bucket qb.");

  // An output path of one space counts as not ready.
  Input not_ready = In();
  not_ready.output_path = " ";
  auto r = Deliver(bg_, &parsed.spec, parsed.secrets, not_ready);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "job_not_ready");

  // Empty secrets with a valid spec are refused by DeliverS3's own check.
  Secrets none;
  r = Deliver(bg_, &parsed.spec, none, In());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "S3 access key and secret key are required.");

  // The mode is lowercased before it is refused, so the details carry "append".
  auto bad_mode = ParseS3(R"({"bucket":"qb","key":"k","write_mode":"Append",
                              "access_key":"AK","secret_key":"SK"})",
                          true, true);
  ASSERT_FALSE(bad_mode);
  EXPECT_EQ(bad_mode.error().details(), json({{"write_mode", "append"}}));
  // With secrets not required, a missing bucket is caught by the local check.
  auto no_bucket = ParseS3(R"({"key":"k"})", false, true);
  ASSERT_FALSE(no_bucket);
  EXPECT_EQ(no_bucket.error().message(), "S3 bucket is required.");
  // With secrets required and none given, the connection normaliser's message comes through,
  // recoded as invalid_destination.
  auto no_creds = ParseS3(R"({"bucket":"qb","key":"k"})", true, true);
  ASSERT_FALSE(no_creds);
  EXPECT_EQ(no_creds.error().message(), "Access key and secret key are required.");
  EXPECT_EQ(no_creds.error().code(), "invalid_destination");
}

}  // namespace
}  // namespace mirelo::destination
