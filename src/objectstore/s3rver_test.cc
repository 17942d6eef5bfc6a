// The S3 client against s3rver (tests/peers/s3rver.sh): the answers of a
// real implementation for missing buckets and keys, unknown access keys and
// a round trip. Reached through an injected guard, since the real one
// refuses loopback.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "objectstore/client.h"
#include "security/address.h"

namespace mirelo::objectstore {
namespace {

// Reads KEY=VALUE lines split at the first '=', so values may contain '='. Lines without '=' are
// skipped, a repeated key keeps its last value, and a missing file gives an empty map.
std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// One s3rver process serves the whole suite, started by the peer script in a per-process temp
// directory.
class S3rverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(std::filesystem::temp_directory_path() /
                           ("quarvel-s3rver-" + std::to_string(::getpid())));
    std::string cmd = std::string(MIRELO_SOURCE_DIR) +
                      "/tests/peers/s3rver.sh start " + *dir_ + " >/dev/null";
    // peer.env is read only after the script exits with status 0; otherwise env_ stays null and
    // SetUp skips every test instead of failing it.
    if (std::system(cmd.c_str()) == 0) {
      env_ = new std::map<std::string, std::string>(
          ReadEnvFile(*dir_ + "/peer.env"));
    }
  }
  // The stop command runs even if start failed; a failing stop only prints an error and does not
  // fail the suite.
  static void TearDownTestSuite() {
    std::string cmd = std::string(MIRELO_SOURCE_DIR) +
                      "/tests/peers/s3rver.sh stop " + *dir_;
    if (std::system(cmd.c_str()) != 0) std::perror("s3rver stop");
    delete env_;
    delete dir_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (env_ == nullptr) GTEST_SKIP() << "s3rver did not start (npm ci)";
  }

  Client client() const {
    Client c;
    httpc::Options o;
    o.guard = [](const ctx::Context&, const std::string&)
        -> Result<std::vector<security::IP>> {
      return std::vector<security::IP>{security::IP::V4(127, 0, 0, 1)};
    };
    o.accept_gzip = false;
    o.redirects.follow = false;
    c.http = o;
    return c;
  }
  // env_->at throws if peer.env lacks a port or key. path_style puts the bucket in the URL path.
  Config config(std::string bucket, std::string key) const {
    return {.bucket = std::move(bucket),
            .key = std::move(key),
            .endpoint = "http://s3.peer.test:" + env_->at("PEER_PORT"),
            .region = "us-east-1",
            .access_key = env_->at("PEER_ACCESS_KEY"),
            .secret_key = env_->at("PEER_SECRET_KEY"),
            .path_style = true};
  }

  static std::string* dir_;
  static std::map<std::string, std::string>* env_;
  ctx::Context bg_ = ctx::Context::Background();
};
std::string* S3rverTest::dir_ = nullptr;
std::map<std::string, std::string>* S3rverTest::env_ = nullptr;

TEST_F(S3rverTest, RoundTripAndCreateOnly) {
  Client c = client();
  // HeadBucket needs no object key, so an empty key passes here.
  ASSERT_TRUE(c.HeadBucket(bg_, config("qb", "")));
  // The key contains spaces, so the upload, the conditional check and the download all depend on
  // the key being escaped.
  Config cfg = config("qb", "data/roads and rails.geojson");
  const std::string body = "{\"type\":\"FeatureCollection\",\"features\":[]}";
  Status up = c.Upload(bg_, httpc::BytesBody(body), body.size(),
                       "application/geo+json", cfg, false);
  ASSERT_TRUE(up) << up.error().Text();
  // A second create-only upload onto the key just written must be refused, and the overwrite after
  // it must succeed.
  Status again =
      c.Upload(bg_, httpc::BytesBody("x"), 1, "", cfg, /*overwrite=*/false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "s3_object_exists");
  ASSERT_TRUE(c.Upload(bg_, httpc::BytesBody("x"), 1, "", cfg, true));

  // The descriptor is closed after Download and the file is read back by name, so the check sees
  // the overwritten body "x".
  char name[] = "/tmp/quarvel-s3-XXXXXX";
  int fd = ::mkstemp(name);
  Result<std::string> type = c.Download(bg_, fd, cfg);
  ::close(fd);
  std::ifstream in(name);
  std::stringstream got;
  got << in.rdbuf();
  std::filesystem::remove(name);
  ASSERT_TRUE(type) << type.error().Text();
  EXPECT_EQ(got.str(), "x");
}

// A missing key and a missing bucket give different sentences. An unknown access key reads as
// failed authentication, not as denied. ObjectExists on a missing bucket is an error, not false.
TEST_F(S3rverTest, FailuresReadAsTheirSentences) {
  Client c = client();
  struct Case {
    std::string name;
    Config cfg;
    std::string message;
  };
  Config bad_key = config("qb", "data/missing.geojson");
  bad_key.access_key = "NOT-A-KEY";
  const Case cases[] = {
      {"missing object", config("qb", "data/missing.geojson"),
       "The S3 object was not found."},
      {"missing bucket", config("no-such-bucket", "a.geojson"),
       "The S3 bucket was not found."},
      {"unknown access key", bad_key,
       "S3 authentication failed. Check the access key and secret key."},
  };
  for (const Case& k : cases) {
    char name[] = "/tmp/quarvel-s3-XXXXXX";
    int fd = ::mkstemp(name);
    Result<std::string> r = c.Download(bg_, fd, k.cfg);
    ::close(fd);
    std::filesystem::remove(name);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().message(), k.message) << k.name;
  }
  Status head = c.HeadBucket(bg_, config("no-such-bucket", ""));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().code(), "s3_not_found");
  Result<bool> exists = c.ObjectExists(bg_, config("no-such-bucket", "k"));
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message(), "The S3 bucket was not found.");
}

}  // namespace
}  // namespace mirelo::objectstore
