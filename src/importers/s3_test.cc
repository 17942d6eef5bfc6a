// The S3 adapter: file naming from keys and first bytes, and a
// materialisation against the S3 stand-in (origin, leading slash, cap).
#include "importers/s3.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "objectstore/test_fake_s3.h"

namespace mirelo::importers {
namespace {

namespace fs = std::filesystem;

// One fake S3 server serves the whole suite. Each test gets a scratch directory named after the
// process id, removed in TearDown.
class S3ImporterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new objectstore::testing::FakeS3(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quarvel-s3imp-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& bytes) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Every adapter reaches the fake through the loopback engine, and max_bytes 0 keeps the default
  // cap.
  S3 Adapter(int64_t max_bytes = 0) const {
    S3Options o;
    o.http = objectstore::testing::LoopbackEngine();
    o.max_bytes = max_bytes;
    return S3(o);
  }
  // Uploads into bucket "qb" through the fake's own client, bypassing the adapter, so each test
  // starts from a known object.
  void Put(const std::string& key, const std::string& bytes) {
    objectstore::Client c = fake_->client();
    ASSERT_TRUE(c.Upload(ctx::Context::Background(), httpc::BytesBody(bytes), bytes.size(), "",
                         fake_->config("qb", key), true));
  }

  static objectstore::testing::FakeS3* fake_;
  fs::path dir_;
};
objectstore::testing::FakeS3* S3ImporterTest::fake_ = nullptr;

TEST_F(S3ImporterTest, FileNames) {
  const std::string zip = Write("z", std::string("PK\x03\x04", 4) + "rest");
  const std::string text = Write("t", "hello");
  struct Case {
    std::string key, content_type, path, want;
  };
  const std::vector<Case> cases = {
      {"data/roads.geojson", "", text, "roads.geojson"},
      {"dir\\sub\\roads", "", zip, "roads.zip"},
      {"folder/", "", zip, "download.zip"},
      {"upload", "", zip, "download.zip"},
      {"folder/", "text/csv", text, "download.csv"},
      {"folder/", "", text, "download"},
      {"plain", "", text, "plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseS3Filename(c.key, c.content_type, c.path), c.want) << c.key;
  }
}

TEST_F(S3ImporterTest, MaterializeWritesTheOriginWithoutCredentials) {
  const std::string body = "{\"type\":\"FeatureCollection\",\"features\":[]}";
  Put("data/roads.geojson", body);
  Request req;
  req.job_dir = (dir_ / "job").string();
  req.s3 = fake_->config("qb", " /data/roads.geojson ");
  req.s3.endpoint = "http://user:pw@" + fake_->endpoint().substr(7) + "/path?q=1";
  Outcome out = Adapter().Materialize(ctx::Context::Background(), req);
  ASSERT_TRUE(out.result);
  const dataset::Origin& o = out.result->origin;
  EXPECT_EQ(o.kind, "s3");
  EXPECT_EQ(o.url, "s3://qb/data/roads.geojson");
  EXPECT_EQ(o.bucket, "qb");
  EXPECT_EQ(o.key, "data/roads.geojson");
  EXPECT_EQ(o.endpoint, fake_->endpoint());
  EXPECT_EQ(o.region, "us-east-1");
  ASSERT_TRUE(out.result->info);
  std::ifstream in(dir_ / "job/input/roads.geojson");
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, body);
}

// Covers a 200-byte object over a 100-byte cap, an absent key and an empty key. After each
// failure, the input directory is either missing or empty. The disabled adapter is checked last
// and refuses before any download.
TEST_F(S3ImporterTest, FailuresLeaveNoTemporaryFile) {
  Put("big.csv", std::string(200, 'x'));
  struct Case {
    std::string key;
    int64_t cap;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{{"big.csv", 100, "download_too_large"},
                                         {"missing.csv", 0, "s3_not_found"},
                                         {"", 0, "invalid_parameter"}}) {
    Request req;
    req.job_dir = (dir_ / ("job-" + c.code)).string();
    req.s3 = fake_->config("qb", c.key);
    Outcome out = Adapter(c.cap).Materialize(ctx::Context::Background(), req);
    ASSERT_TRUE(out.error) << c.key;
    EXPECT_EQ(out.error->code(), c.code);
    EXPECT_FALSE(out.result);
    fs::path input = fs::path(req.job_dir) / "input";
    if (fs::exists(input)) {
      EXPECT_TRUE(fs::is_empty(input)) << c.key;
    }
  }
  S3Options off;
  off.disable = true;
  Request req;
  req.job_dir = dir_.string();
  Outcome out = S3(off).Materialize(ctx::Context::Background(), req);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "S3 import is not enabled.");
  EXPECT_FALSE(S3(off).Descriptor().implemented);
}

}  // namespace
}  // namespace mirelo::importers
