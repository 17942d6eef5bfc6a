// Hostile archives: each must be refused with its coded error and must not
// write anything outside the destination.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "security/archive.h"
#include "security/archive_test_zip.h"

namespace mirelo::security {
namespace {

using testing::Field;
using testing::ListTree;
using testing::PatchEntry;
using testing::TempDir;
using testing::WriteZip;
using testing::ZipEntry;

// One hostile archive, the limits it is extracted under, and the exact coded error expected.
struct Attack {
  const char* label;
  std::vector<ZipEntry> entries;
  ZipLimits limits;
  std::string code;
  std::string message;
  nlohmann::json details;
  bool dest_created;  // checks before the first pass leave no destination
};

// The fixture keeps in.zip beside the sandbox, so after a refusal the sandbox may hold at most
// "dest".
class ArchiveAttackTest : public ::testing::Test {
 protected:
  // The archive lives beside the sandbox; only sandbox/dest may change.
  std::string Archive() const { return tmp_ / "in.zip"; }
  std::string Dest() const { return tmp_ / "sandbox/dest"; }
  std::string Sandbox() const { return tmp_ / "sandbox"; }
  void SetUp() override { std::filesystem::create_directories(Sandbox()); }
  TempDir tmp_;
};

TEST_F(ArchiveAttackTest, RefusedBeforeAnyWrite) {
  const std::string big(1000, 'x');
  // The path, link and size cases fail after dest is created, so their dest_created is true. The
  // count cases fail before dest exists.
  std::vector<Attack> attacks = {
      {"parent element", {{"ok.txt", "fine"}, {"a/../../evil.txt", "x"}}, {},
       "path_traversal", "The archive contains an unsafe path.",
       {{"entry", "a/../../evil.txt"}}, true},
      {"directory entry with parent elements", {{"a\\..\\..\\evil/", "", true}},
       {}, "path_traversal", "The archive contains an unsafe path.",
       {{"entry", "a\\..\\..\\evil/"}}, true},
      {"leading dots", {{"../evil.txt", "x"}}, {}, "path_traversal",
       "The archive contains an unsafe path.", {{"entry", "../evil.txt"}}, true},
      {"backslash dots", {{"..\\evil.txt", "x"}}, {}, "path_traversal",
       "The archive contains an unsafe path.", {{"entry", "..\\evil.txt"}}, true},
      {"absolute", {{"/tmp/evil.txt", "x"}}, {}, "path_traversal",
       "The archive contains an unsafe path.", {{"entry", "/tmp/evil.txt"}}, true},
      {"absolute backslash", {{"\\evil.txt", "x"}}, {}, "path_traversal",
       "The archive contains an unsafe path.", {{"entry", "\\evil.txt"}}, true},
      {"drive letter", {{"C:evil.txt", "x"}}, {}, "path_traversal",
       "The archive contains an unsafe path.", {{"entry", "C:evil.txt"}}, true},
      {"first element begins with dots", {{"..foo/evil.txt", "x"}}, {},
       "path_traversal", "The archive contains an unsafe path.",
       {{"entry", "..foo/evil.txt"}}, true},
      {"too many entries", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, {.max_files = 2},
       "archive_too_large", "The archive contains too many files.",
       {{"max_files", 2}, {"count", 3}}, false},
      {"directories count as entries", {{"d/", "", true}, {"a", "1"}},
       {.max_files = 1}, "archive_too_large",
       "The archive contains too many files.", {{"max_files", 1}, {"count", 2}},
       false},
      {"declared total over limit", {{"a", big}, {"b", big}},
       {.max_uncompressed = 1999}, "archive_too_large",
       "The archive expands beyond the allowed size.", {{"max_bytes", 1999}},
       true},
      // A link must be refused even when it comes after harmless files.
      {"symbolic link", {{"ok.txt", "fine"}, {"link", "/etc/passwd", false, 0120777}},
       {}, "archive_invalid",
       "The archive contains a symbolic link, which is not allowed.",
       {{"entry", "link"}}, true},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.label);
    // Removing dest before each case makes each dest_created check apply to that case alone.
    std::filesystem::remove_all(Dest());
    WriteZip(Archive(), a.entries);
    Status st = ExtractZip(Archive(), Dest(), a.limits);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), a.code);
    EXPECT_EQ(st.error().message(), a.message);
    EXPECT_EQ(st.error().details(), a.details);
    std::set<std::string> want;
    if (a.dest_created) want.insert("dest");
    EXPECT_EQ(ListTree(Sandbox()), want);
    // The places a traversal would have written to must stay absent.
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "evil.txt"));
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "evil"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/evil.txt"));
  }
}

// Each archive has its recorded size or CRC rewritten after it is written. The first pass accepts
// it, and the copy then refuses it.
TEST_F(ArchiveAttackTest, LyingEntriesFailWhileCopying) {
  const std::string data(5000, 'a');
  struct Case {
    const char* label;
    Field field;
    uint32_t value;
    size_t written;  // bytes of the entry's file that may be left behind
  };
  const Case cases[] = {
      // Claims 100 bytes but inflates to 5000: the copy stops at 100.
      {"longer than declared", Field::kUncompressedSize, 100, 100},
      // Claims more than it holds.
      {"shorter than declared", Field::kUncompressedSize, 6000, 5000},
      {"bad crc", Field::kCRC, 0xdeadbeef, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(Dest());
    WriteZip(Archive(), {{"first.txt", "ok"}, {"bomb.bin", data}});
    PatchEntry(Archive(), "bomb.bin", c.field, c.value);
    // The 7000 limit lets every case through the first pass: at most 2 + 6000 recorded bytes.
    Status st = ExtractZip(Archive(), Dest(), {.max_uncompressed = 7000});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), "archive_invalid");
    EXPECT_EQ(st.error().message(),
              "A file in the archive could not be extracted.");
    EXPECT_EQ(st.error().details(), nlohmann::json({{"entry", "bomb.bin"}}));
    // first.txt comes earlier in the archive and is written before bomb.bin fails, so it remains.
    EXPECT_EQ(testing::ReadFile(Dest() + "/first.txt"), "ok");
    if (std::filesystem::exists(Dest() + "/bomb.bin")) {
      // Part of bomb.bin may remain, but never more than the case allows.
      EXPECT_LE(std::filesystem::file_size(Dest() + "/bomb.bin"), c.written);
    }
    for (const std::string& p : ListTree(Sandbox())) {
      EXPECT_TRUE(p == "dest" || p == "dest/first.txt" || p == "dest/bomb.bin")
          << p;
    }
  }
}

TEST_F(ArchiveAttackTest, UnreadableArchive) {
  // Plain text and an empty file both fail to open as archives before the destination is made, so
  // the sandbox stays empty.
  const char* inputs[] = {"not a zip at all", ""};
  for (const char* bytes : inputs) {
    testing::WriteFile(Archive(), bytes);
    Status st = ExtractZip(Archive(), Dest(), {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), "archive_invalid");
    EXPECT_EQ(st.error().message(), "The archive could not be read.");
    EXPECT_EQ(st.error().details(),
              nlohmann::json({{"reason", "unreadable_zip"}}));
    EXPECT_TRUE(ListTree(Sandbox()).empty());
  }
  // A missing archive gets the same unreadable code.
  Status missing = ExtractZip(tmp_ / "absent.zip", Dest(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "archive_invalid");
}

}  // namespace
}  // namespace mirelo::security
