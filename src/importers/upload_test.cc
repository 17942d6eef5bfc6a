// Upload bodies copied where they should move, or lost on the way.
#include "importers/upload.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "httpc/body.h"

namespace mirelo::importers {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class UploadSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/upload-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "job");
    fs::create_directories(root_ / "spool");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path Spool(const std::string& bytes) {
    fs::path p = root_ / "spool" / "upload-1";
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  Outcome Save(std::shared_ptr<httpc::BodySource> body) {
    Request req;
    req.job_dir = (root_ / "job").string();
    req.filename = "roads.csv";
    req.body = std::move(body);
    return Upload().Materialize(ctx::Context::Background(), req);
  }
  fs::path root_;
};

// A spooled upload is taken by renaming it; the stored file has the
// bytes and the mode of any stored input.
TEST_F(UploadSpoolTest, SpooledUploadIsMovedNotCopied) {
  const fs::path spooled = Spool("id,name\n1,a\n");
  auto body = httpc::MovableFileBody(spooled.string());
  ASSERT_TRUE(body.has_value());
  Save(*body);
  const fs::path stored = root_ / "job" / "input" / "roads.csv";
  EXPECT_EQ(ReadAll(stored), "id,name\n1,a\n");
  EXPECT_FALSE(fs::exists(spooled));
  struct stat st {};
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Any other body is copied and its file left alone.
TEST_F(UploadSpoolTest, OtherBodiesAreCopied) {
  const fs::path spooled = Spool("id\n1\n");
  auto body = httpc::FileBody(spooled.string());
  ASSERT_TRUE(body.has_value());
  Save(*body);
  EXPECT_EQ(ReadAll(root_ / "job" / "input" / "roads.csv"), "id\n1\n");
  EXPECT_TRUE(fs::exists(spooled));
  Save(httpc::BytesBody("x\n"));
  EXPECT_EQ(ReadAll(root_ / "job" / "input" / "roads.csv"), "x\n");
}

}  // namespace
}  // namespace mirelo::importers
