/*
 * Exercises the download listing and opening against a scratch state directory holding the fixed
 * GeoPackages, a state file and a project tree of allowed, refused, hidden, deep and linked
 * entries, plus a second directory outside it. The fixture selects forms/survey.gpkg, which sets
 * the displayed names. The tests check which entries are offered and under what names, that opens
 * succeed only by listed id with one shared refusal, and how download names and media types are
 * derived.
 */
#include "sync/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "sync/test_support.h"

namespace mirelo::sync {
namespace {

using testing::ScratchDir;
using testing::WriteFile;

// Keys by category and shown name; std::map sorts the keys, which fixes the expected order, and
// photo.JPG and photo.jpg stay separate because case differs.
std::map<std::string, UserFile> ByName(const std::vector<UserFile>& files) {
  std::map<std::string, UserFile> out;
  for (const UserFile& f : files) out[f.category + ":" + f.name] = f;
  return out;
}

class SyncFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    res_.gpkg_path = "forms/survey.gpkg";
    WriteFile(dir_ / "current.gpkg", "current");
    WriteFile(dir_ / "previous.gpkg", "prev");
    WriteFile(dir_ / "state.json", "{}");
    // Survey.GPKG matches the selected name without case and is dropped; the -wal, .log, .bak,
    // config.yaml, .txt, hidden, tmp and .git entries are refused; deep7.png lies one level past
    // the depth limit.
    for (const char* f : {"project/Survey.GPKG", "project/extra.gpkg", "project/map.qgs", "project/style.qml",
                          "project/DCIM/photo.JPG", "project/ortho.tiff", "project/a/photo.jpg",
                          "project/survey.gpkg-wal", "project/.hidden.png", "project/notes.txt", "project/run.log",
                          "project/map.qgs.bak", "project/config.yaml", "project/tmp/x.png", "project/.git/y.png",
                          "project/1/2/3/4/5/6/deep6.png", "project/1/2/3/4/5/6/7/deep7.png"}) {
      WriteFile(dir_ / f, "data");
    }
    WriteFile(outside_ / "secret.png", "secret");
    // A file link and a directory link from project to outside; the walk neither lists nor enters
    // them.
    std::filesystem::create_symlink(outside_ / "secret.png", dir_ / "project/link.png");
    std::filesystem::create_directories(dir_ / "project");
    std::filesystem::create_directory_symlink(outside_.path(), dir_ / "project/linked");
  }
  ScratchDir dir_;
  ScratchDir outside_;
  source::ProjectResource res_;
};

TEST_F(SyncFilesTest, OffersOnlyAllowedFilesUnderTheirNames) {
  std::map<std::string, UserFile> got = ByName(ListUserFiles(dir_.path(), res_));
  std::vector<std::string> names;
  for (const auto& [k, f] : got) names.push_back(k);
  // "J" sorts before "j", so photo.JPG comes first.
  EXPECT_EQ(names, (std::vector<std::string>{"current:survey.gpkg", "previous:survey.previous.gpkg",
                                             "project:deep6.png", "project:extra.gpkg", "project:map.qgs",
                                             "project:ortho.tiff", "project:photo.JPG", "project:photo.jpg",
                                             "project:style.qml"}));
  EXPECT_EQ(got["current:survey.gpkg"].media_type, "application/geopackage+sqlite3");
  // "current" is 7 bytes.
  EXPECT_EQ(got["current:survey.gpkg"].size, 7);
  EXPECT_EQ(got["project:photo.JPG"].media_type, "image/jpeg");
  // "p" plus 16 hex digits.
  EXPECT_EQ(got["project:photo.JPG"].id.size(), 17u);
  // Same name in different folders, so the hashed relative paths differ.
  EXPECT_NE(got["project:photo.JPG"].id, got["project:photo.jpg"].id);
}

TEST_F(SyncFilesTest, NamesWithoutAGeoPackageSelection) {
  // An empty resource falls back to data.gpkg for both fixed names.
  std::map<std::string, UserFile> got = ByName(ListUserFiles(dir_.path(), {}));
  EXPECT_TRUE(got.count("current:data.gpkg"));
  EXPECT_TRUE(got.count("previous:data.previous.gpkg"));
  EXPECT_TRUE(ListUserFiles(dir_ / "never-ran", res_).empty());
}

TEST_F(SyncFilesTest, OpensByIdAndRefusesEverythingElseAlike) {
  Result<OpenedFile> current = OpenUserFile(dir_.path(), "current", res_);
  ASSERT_TRUE(current);
  char buf[16] = {};
  // Reading through the returned descriptor proves it is the current GeoPackage.
  EXPECT_EQ(::pread(current->handle->fd(), buf, sizeof buf, 0), 7);
  EXPECT_STREQ(buf, "current");
  // Path-like, blank, well-formed but unknown, and existing but unlisted ids must all fail
  // identically.
  for (const char* id : {"../state.json", "p/x", "", "  ", "pffffffffffffffff", "state.json"}) {
    Result<OpenedFile> refused = OpenUserFile(dir_.path(), id, res_);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().code(), "sync_file_not_found");
    EXPECT_EQ(refused.error().message(), "That file is not available.");
  }
  std::filesystem::remove(dir_ / "previous.gpkg");
  // A removed file is no longer listed, so its id stops opening.
  EXPECT_FALSE(OpenUserFile(dir_.path(), "previous", res_));
  // current.gpkg swapped for a link out of the state directory.
  std::filesystem::remove(dir_ / "current.gpkg");
  std::filesystem::create_symlink(outside_ / "secret.png", dir_ / "current.gpkg");
  // The link now resolves outside, so ResolveUnderRoot drops current from the listing.
  EXPECT_FALSE(OpenUserFile(dir_.path(), "current", res_));
}

TEST(DownloadNameTest, SanitisedForHeadersAndFileSystems) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b\\c.gpkg", "c.gpkg"}, {"re:port?.png", "re_port_.png"}, {"", "download"}, {"..", "download"},
      {"my map.qgs", "my map.qgs"}, {"a\"b;c.png", "a_b_c.png"}, {"dir/", "dir"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeDownloadName(in), want) << in;
  EXPECT_EQ(ContentDisposition("x\"y.gpkg"), "attachment; filename=\"x_y.gpkg\"");
  EXPECT_EQ(MediaTypeForName("A.JPEG"), "image/jpeg");
  EXPECT_EQ(MediaTypeForName("README"), "application/octet-stream");
}

}  // namespace
}  // namespace mirelo::sync
