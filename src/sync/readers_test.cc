/*
 * Tests pin the reader rules with literal cases: noisy and oddly shaped listings, the 400-byte
 * detail cap, field coercion, the extension rule, the order in which GeoPackages are chosen from a
 * listing and from disk, and the EmptySummary expectations. Disk cases write into a ScratchDir
 * with WriteFile.
 */
#include "sync/readers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "sync/engine.h"
#include "sync/test_support.h"

namespace mirelo::sync {
namespace {

using nlohmann::json;
using testing::ScratchDir;
using testing::WriteFile;

TEST(JSONObjectListTest, ReadsRecordsOutOfNoisyOutput) {
  struct Case {
    const char* output;
    size_t records;  // SIZE_MAX: the caller's error
    const char* detail;
  } cases[] = {
      {"Logged in as ana\n[{\"id\": \"p1\"}]\n", 1, ""},
      {"[INFO] listing\n{\"projects\": []}", 0, ""},
      {"{\"data\": {\"items\": [{\"name\": \"a\"}]}}", 1, ""},
      {"{\"count\": 3}", 0, ""},
      {"[{\"id\": 1}, \"text\", null, {\"id\": 2}]", 2, ""},
      {"[1, 2, 3]", 0, ""},
      {"42", SIZE_MAX, "42"},
      {"   ", SIZE_MAX, "empty output"},
      {"oops {\"broken\": ", SIZE_MAX, "oops {\"broken\":"},
  };
  for (const Case& c : cases) {
    Result<std::vector<json>> got = JSONObjectList(c.output, "Listing failed.");
    // Error cases expect the caller's message with the trimmed raw output as detail, so "oops
    // {\"broken\": " loses only its trailing space.
    if (c.records == SIZE_MAX) {
      ASSERT_FALSE(got) << c.output;
      EXPECT_EQ(got.error().code(), "sync_failed");
      EXPECT_EQ(got.error().message(), "Listing failed.");
      EXPECT_EQ(got.error().details()["detail"], c.detail) << c.output;
    } else {
      ASSERT_TRUE(got) << c.output;
      EXPECT_EQ(got->size(), c.records) << c.output;
    }
  }
}

TEST(JSONObjectListTest, DetailIsCutAtFourHundredBytes) {
  // Output with no bracket fails to decode, so the whole string is the detail: 400 bytes stay
  // whole, 401 become 400 plus "...".
  Result<std::vector<json>> exact = JSONObjectList(std::string(400, 'x'), "m");
  EXPECT_EQ(exact.error().details()["detail"], std::string(400, 'x'));
  Result<std::vector<json>> longer = JSONObjectList(std::string(401, 'x'), "m");
  EXPECT_EQ(longer.error().details()["detail"], std::string(400, 'x') + "...");
}

TEST(FieldReadersTest, TolerateUnexpectedTypes) {
  const json r = json::parse(R"({"id": 7, "owner": {"username": "ana"}, "name": "  n  ", "size": "12",
                                 "flag": true, "gone": null})");
  EXPECT_EQ(StringField(r, "id"), "7");
  // An object value reads as its JSON text, the leading brace NestedName tests for.
  EXPECT_EQ(StringField(r, "owner")[0], '{');
  EXPECT_EQ(StringField(r, "name"), "n");
  EXPECT_EQ(StringField(r, "flag"), "true");
  EXPECT_EQ(StringField(r, "gone"), "");
  // A numeric string is not a number here.
  EXPECT_EQ(NumberField(r, "size"), 0);
  EXPECT_EQ(FirstNonEmpty({" ", "", " b "}), "b");
  EXPECT_EQ(FirstJSON("log line\n{\"a\":1} tail"), "{\"a\":1} tail");
}

TEST(GeoPackageChoiceTest, ExtensionRule) {
  EXPECT_TRUE(IsGeoPackage("Data/Survey.GPKG"));
  EXPECT_TRUE(IsGeoPackage(" survey.gpkg "));
  EXPECT_FALSE(IsGeoPackage("survey.gpkg.zip"));
  EXPECT_FALSE(IsGeoPackage("gpkg"));
  EXPECT_FALSE(IsGeoPackage("x.gpkg/file"));
}

TEST(GeoPackageChoiceTest, SelectedFromListing) {
  const std::vector<GeoPackage> two{{"base.gpkg", "a/base.gpkg"}, {"base.gpkg", "b/base.gpkg"}};
  EXPECT_FALSE(SelectedGpkg(two, {}));
  EXPECT_EQ(SelectedGpkg({two[1]}, {})->path, "b/base.gpkg");
  // The last element matches the earlier entry before the later whole path.
  source::ProjectResource res;
  res.gpkg_path = "b/base.gpkg";
  // For "b/base.gpkg" the first entry already matches by its last element "base.gpkg", so it wins.
  EXPECT_EQ(SelectedGpkg(two, res)->path, "a/base.gpkg");
  res.gpkg_path = "Base.gpkg";
  // Matching is case-sensitive, so "Base.gpkg" finds nothing.
  EXPECT_FALSE(SelectedGpkg(two, res));
}

TEST(GeoPackageChoiceTest, FoundAfterDownload) {
  ScratchDir dir;
  WriteFile(dir / "top.gpkg", "x");
  WriteFile(dir / "forms/survey.gpkg", "x");
  WriteFile(dir / "notes.txt", "x");
  Result<std::string> none = FindDownloadedGpkg(dir.path(), {});
  // Two GeoPackages with no wanted name is an error, not a pick.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Multiple GeoPackages were downloaded. Select one GeoPackage for this Job.");
  source::ProjectResource res;
  res.gpkg = "survey.gpkg";
  EXPECT_EQ(*FindDownloadedGpkg(dir.path(), res), dir / "forms/survey.gpkg");
  res.gpkg = "other.gpkg";
  Result<std::string> missing = FindDownloadedGpkg(dir.path(), res);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().details()["gpkg"], "other.gpkg");
  // Hidden folders come first in name order and are searched like others.
  WriteFile(dir / ".cache/top.gpkg", "x");
  res.gpkg = "top.gpkg";
  // ".cache" sorts before "top.gpkg", so the nested file is returned though the top-level one also
  // matches by name.
  EXPECT_EQ(*FindDownloadedGpkg(dir.path(), res), dir / ".cache/top.gpkg");
  // A link is never taken for the download.
  ScratchDir linked;
  std::filesystem::create_symlink(dir / "top.gpkg", linked / "only.gpkg");
  // The only entry is a link, so nothing is found.
  EXPECT_FALSE(FindDownloadedGpkg(linked.path(), {}));
  // An unlistable root directory ends the walk as an internal error.
  EXPECT_EQ(FindDownloadedGpkg(dir / "absent", {}).error().code(), "internal_error");
}

TEST(EmptySummaryTest, CountsDecideAndUnreadableMeansChanged) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"{}", true},
      {R"({"geodiff_summary": []})", true},
      {R"({"geodiff_summary": [{"table": "t", "insert": 0, "update": 0, "delete": 0}]})", true},
      {R"({"geodiff_summary": [{"table": "t", "insert": 0, "update": 0, "delete": 2}]})", false},
      {R"({"update": 0, "delete": 0})", false},
      {R"({"insert": 0})", true},
      {R"([{"update": 0}])", true},
      {R"([{"update": 0}, 3])", false},
      {"not json", false},
      {"null", false},
      {"\"text\"", false},
  };
  // Each row pairs a summary text with whether it counts as empty; near-identical rows differ,
  // such as a top-level object with update and delete at zero against one with only insert at
  // zero, so every row must keep passing.
  for (const auto& [text, empty] : cases) EXPECT_EQ(EmptySummary(text), empty) << text;
}

}  // namespace
}  // namespace mirelo::sync
