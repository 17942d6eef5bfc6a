// Attacks by symbolic links planted in a conversion's output folder or at the result path.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "httpc/body.h"
#include "jobs/package.h"
#include "jobs/test_env.h"

namespace mirelo::jobs {
namespace {

namespace fs = std::filesystem;

// Returns the whole file as bytes, or an empty string when it cannot be opened.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class PackageAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes apart. Any leftover directory is wiped before
    // gdal/sub and a secret file outside gdal are created.
    dir_ = (fs::temp_directory_path() / ("pkg-" + std::to_string(getpid()))).string();
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/gdal/sub");
    secret_ = dir_ + "/secret.txt";
    std::ofstream(secret_) << "secret";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_, secret_;
};

// The two regular files, one of them nested, are listed in walk order. A link to a file and a link
// to a directory are deleted, and the secret keeps its content.
TEST_F(PackageAttackTest, LinksInTheToolFolderAreDroppedNotListed) {
  std::ofstream(dir_ + "/gdal/a.geojson") << "{}";
  std::ofstream(dir_ + "/gdal/sub/b.geojson") << "{}";
  fs::create_symlink(secret_, dir_ + "/gdal/leak.geojson");
  fs::create_symlink("/etc", dir_ + "/gdal/etc");
  auto files = ListFiles(dir_ + "/gdal");
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*files, (std::vector<std::string>{dir_ + "/gdal/a.geojson",
                                              dir_ + "/gdal/sub/b.geojson"}));
  // symlink_status looks at the link itself, so exists is false only once the link entry is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/gdal/leak.geojson")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/gdal/etc")));
  EXPECT_EQ(Slurp(secret_), "secret");
}

TEST_F(PackageAttackTest, CopyAndMoveRefuseALinkedSourceAndReplaceALinkedTarget) {
  // The same checks run for CopyFile and MoveFile. source_kept tells a copy, where the source
  // stays, from a move, where it is gone.
  struct Case {
    const char* name;
    Status (*fn)(const std::string&, const std::string&);
    bool source_kept;
  } cases[] = {{"copy", &CopyFile, true}, {"move", &MoveFile, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ + "/gdal/link.geojson");
    fs::remove(dir_ + "/out.geojson");
    fs::create_symlink(secret_, dir_ + "/gdal/link.geojson");
    // A linked source is refused and leaves nothing at the target.
    EXPECT_FALSE(c.fn(dir_ + "/gdal/link.geojson", dir_ + "/out.geojson").has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/out.geojson")));
    std::ofstream(dir_ + "/gdal/r.geojson") << "result";
    fs::create_symlink(secret_, dir_ + "/out.geojson");
    ASSERT_TRUE(c.fn(dir_ + "/gdal/r.geojson", dir_ + "/out.geojson").has_value());
    EXPECT_FALSE(fs::is_symlink(dir_ + "/out.geojson"));
    EXPECT_EQ(Slurp(dir_ + "/out.geojson"), "result");
    // A move must also end with 0640, which MoveFile sets by chmod after rename.
    EXPECT_EQ(fs::status(dir_ + "/out.geojson").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(fs::exists(dir_ + "/gdal/r.geojson"), c.source_kept);
    EXPECT_EQ(Slurp(secret_), "secret");  // the link's target was not written
  }
}

// An uploaded job is marked completed by hand under its mutex, and a link is then planted at its
// result path. OpenResult must answer job_not_ready with this message.
TEST(ResultDownloadAttackTest, ALinkAtTheResultPathIsNoLongerAvailable) {
  testing::ServiceFixture f;
  JobOutcome out = f.svc->InspectUpload(Call(), "a.geojson", httpc::BytesBody("{}"));
  ASSERT_TRUE(out.job);
  Job& job = *out.job;
  const std::string secret = f.dir + "/secret.txt";
  std::ofstream(secret) << "secret";
  {
    std::lock_guard l(*job.mu);
    job.status = kStatusCompleted;
    job.output_path = job.dir + "/output/r.geojson";
    job.output = Output{"r.geojson", "GeoJSON", 6};
  }
  fs::create_symlink(secret, job.output_path);
  auto opened = f.svc->OpenResult(Call(), job.id);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code(), "job_not_ready");
  EXPECT_EQ(opened.error().message(), "The result file is no longer available.");
  // A directory in its place is refused the same way.
  fs::remove(job.output_path);
  fs::create_directory(job.output_path);
  EXPECT_EQ(f.svc->OpenResult(Call(), job.id).error().message(),
            "The result file is no longer available.");
}

}  // namespace
}  // namespace mirelo::jobs
