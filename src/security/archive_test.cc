// Archives extracted or written with the wrong tree, modes, limits or entries.
#include "security/archive.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "security/archive_test_zip.h"

namespace mirelo::security {
namespace {

using testing::ListTree;
using testing::ModeOf;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteZip;

TEST(ExtractZipTest, ExtractsTreeWithFixedModes) {
  TempDir tmp;
  // The archive holds a directory entry, a deep file stored with 0777 permission bits, a "./"
  // prefix, backslash separators, and two names made equal below.
  WriteZip(tmp / "in.zip", {{"empty/", "", true},
                            {"a/b/c.txt", "deep", false, 0100777},
                            {"./dot/x.txt", "dot"},
                            {"win\\style.txt", "win"},
                            {"dup.txt", "first"},
                            {"dux.txt", "second"}});
  // libzip refuses duplicate names while writing; rename the last one.
  std::string bytes = ReadFile(tmp / "in.zip");
  // Every occurrence is rewritten, in the local header and the central directory, so both entries
  // end up named "dup.txt".
  for (size_t at; (at = bytes.find("dux.txt")) != std::string::npos;) {
    bytes[at + 2] = 'p';
  }
  WriteFile(tmp / "in.zip", bytes);
  ASSERT_TRUE(ExtractZip(tmp / "in.zip", tmp / "out/x", {}));
  EXPECT_EQ(ListTree(tmp / "out/x"),
            (std::set<std::string>{"a", "a/b", "a/b/c.txt", "dot", "dot/x.txt",
                                   "dup.txt", "empty", "win", "win/style.txt"}));
  EXPECT_EQ(ReadFile(tmp / "out/x/a/b/c.txt"), "deep");
  EXPECT_EQ(ReadFile(tmp / "out/x/win/style.txt"), "win");
  // The second entry is written later to the same path and replaces the first through O_TRUNC.
  EXPECT_EQ(ReadFile(tmp / "out/x/dup.txt"), "second");
  // umask can only be read by setting it, so the second call restores the old value.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The stored 0777 is ignored: files get 0640 and directories 0750, both narrowed by the umask.
  EXPECT_EQ(ModeOf(tmp / "out/x/a/b/c.txt"), 0640 & ~mask);
  EXPECT_EQ(ModeOf(tmp / "out/x/a/b"), 0750 & ~mask);
  EXPECT_EQ(ModeOf(tmp / "out/x/empty"), 0750 & ~mask);
  EXPECT_EQ(ModeOf(tmp / "out/x"), 0750 & ~mask);
}

TEST(ExtractZipTest, LimitsAreInclusiveAndZeroDisables) {
  TempDir tmp;
  WriteZip(tmp / "in.zip", {{"a", std::string(10, 'a')}, {"b", std::string(5, 'b')}});
  struct Case {
    ZipLimits limits;
    bool ok;
  };
  // The archive holds 2 entries and 15 bytes. Limits equal to those pass, zero and negative limits
  // disable checking, and one less on either limit refuses the archive.
  const Case cases[] = {
      {{.max_files = 2, .max_uncompressed = 15}, true},
      {{.max_files = 0, .max_uncompressed = 0}, true},
      {{.max_files = -1, .max_uncompressed = -1}, true},
      {{.max_files = 1}, false},
      {{.max_uncompressed = 14}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.limits.max_files << " "
                                      << c.limits.max_uncompressed);
    std::filesystem::remove_all(tmp / "out");
    Status st = ExtractZip(tmp / "in.zip", tmp / "out", c.limits);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().code(), "archive_too_large");
      // Limit failures happen in the first pass, so no file is extracted.
      EXPECT_FALSE(std::filesystem::exists(tmp / "out/a"));
    }
  }
}

TEST(ExtractZipTest, FileInTheWayOfADirectory) {
  TempDir tmp;
  // "a" is written as a file, and then "a/b.txt" needs "a" as a directory; the mkdir error comes
  // back wrapped and uncoded.
  WriteZip(tmp / "in.zip", {{"a", "file"}, {"a/b.txt", "x"}});
  Status st = ExtractZip(tmp / "in.zip", tmp / "out", {});
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().coded());
  EXPECT_TRUE(st.error().Text().starts_with("extract mkdir: mkdir ")) << st.error().Text();

  // The destination itself cannot be created beneath a file.
  Status dest = ExtractZip(tmp / "in.zip", tmp / "out/a/below-a-file", {});
  ASSERT_FALSE(dest);
  EXPECT_EQ(dest.error().Text(),
            "archive dest: mkdir " + (tmp / "out/a") + ": not a directory");
}

// The central-directory fields a download's user can see.
struct CentralEntry {
  std::string name;
  uint16_t made_by, method, time, date;
  uint32_t external;
};

// Scans for central-directory signatures and reads fields at fixed little-endian offsets: made-by
// at 4, method at 10, time at 12, date at 14, name length at 28, external attributes at 38 and the
// name at 46.
std::vector<CentralEntry> CentralDirectory(const std::string& bytes) {
  auto u16 = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                 static_cast<unsigned char>(bytes[at + 1]) << 8);
  };
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(u16(at)) | static_cast<uint32_t>(u16(at + 2)) << 16;
  };
  std::vector<CentralEntry> out;
  for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos;
       at = bytes.find("PK\x01\x02", at + 46)) {
    out.push_back({bytes.substr(at + 46, u16(at + 28)), u16(at + 4),
                   u16(at + 10), u16(at + 12), u16(at + 14), u32(at + 38)});
  }
  return out;
}

TEST(ZipDirectoryTest, WritesSortedDeflatedEntriesWithoutMetadata) {
  TempDir tmp;
  WriteFile(tmp / "src/b.txt", std::string(4000, 'b'));
  WriteFile(tmp / "src/a/z.txt", "z");
  WriteFile(tmp / "src/a/c/d.txt", "d");
  WriteFile(tmp / "src/B.txt", "upper");
  std::filesystem::create_directories(tmp / "src/emptydir");
  // A link whose target lies inside the tree is zipped as a regular file under the link's own
  // name.
  std::filesystem::create_symlink("b.txt", tmp / "src/inside-link");
  ASSERT_TRUE(ZipDirectory(tmp / "src", tmp / "out.zip"));

  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(ModeOf(tmp / "out.zip"), 0640 & ~mask);
  std::vector<CentralEntry> entries = CentralDirectory(ReadFile(tmp / "out.zip"));
  std::vector<std::string> names;
  for (const CentralEntry& e : entries) {
    names.push_back(e.name);
    // Method 8 is deflate, and a made-by high byte of 0 is the DOS system that ZipDirectory sets.
    EXPECT_EQ(e.method, 8) << e.name;
    EXPECT_EQ(e.time, 0) << e.name;
    EXPECT_EQ(e.date, 0) << e.name;
    EXPECT_EQ(e.external, 0u) << e.name;
    EXPECT_EQ(e.made_by >> 8, 0) << e.name;
  }
  // Byte order puts "B.txt" before the lowercase names, and the empty directory produces no entry.
  EXPECT_EQ(names, (std::vector<std::string>{"B.txt", "a/c/d.txt", "a/z.txt",
                                             "b.txt", "inside-link"}));

  // Reads back, through our own extractor and through Python's zipfile.
  ASSERT_TRUE(ExtractZip(tmp / "out.zip", tmp / "back", {}));
  EXPECT_EQ(ReadFile(tmp / "back/a/c/d.txt"), "d");
  EXPECT_EQ(ReadFile(tmp / "back/inside-link"), std::string(4000, 'b'));
  // Python's zipfile test mode must accept the archive as well.
  std::string cmd = "python3 -m zipfile -t '" + (tmp / "out.zip") + "' >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(ZipDirectoryTest, EmptyTreeGivesAValidEmptyArchive) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "src/only/dirs");
  WriteFile(tmp / "out.zip", "stale content to truncate");
  ASSERT_TRUE(ZipDirectory(tmp / "src", tmp / "out.zip"));
  ASSERT_TRUE(ExtractZip(tmp / "out.zip", tmp / "back", {}));
  EXPECT_TRUE(ListTree(tmp / "back").empty());
  // The 22 bytes are the bare end record from WriteEmptyZip; the stale content is gone.
  EXPECT_EQ(ReadFile(tmp / "out.zip").size(), 22u);
}

TEST(ZipDirectoryTest, Failures) {
  TempDir tmp;
  WriteFile(tmp / "secret.txt", "outside");
  WriteFile(tmp / "src/a.txt", "a");
  // The link resolves outside src, so the canonical-path check refuses it.
  std::filesystem::create_symlink(tmp / "secret.txt", tmp / "src/leak");
  Status st = ZipDirectory(tmp / "src", tmp / "out.zip");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "refusing to zip path outside directory");

  // A missing parent directory fails when the archive file is first created.
  Status create = ZipDirectory(tmp / "src", tmp / "missing/out.zip");
  ASSERT_FALSE(create);
  EXPECT_TRUE(create.error().Text().starts_with("create zip: ")) << create.error().Text();

  // No entry was added, so ZipDirectory returns the walk error instead of writing an empty
  // archive.
  Status walk = ZipDirectory(tmp / "absent", tmp / "out2.zip");
  ASSERT_FALSE(walk);
  EXPECT_TRUE(encerr::Is(walk.error(), "not_exist")) << walk.error().Text();
}

}  // namespace
}  // namespace mirelo::security
