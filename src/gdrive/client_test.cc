/*
 * Exercises the Drive client against an in-process fake Google service that is built once per
 * suite and seeded at root with a folder, a native spreadsheet and a 100-byte file. Each test
 * calls List, Stat, Download, Upload or About on a Client made by the fake. It then checks both
 * the returned values and the fake's request log, which records the query, method and content
 * range of every request the client sent. Comparing the log's length before and after a call shows
 * which refusals happen before anything is sent.
 */
#include "gdrive/client.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "gdrive/test_fake_google.h"

namespace mirelo::gdrive {
namespace {

using nlohmann::json;
using testing::FakeGoogle;

const ctx::Context kClientBg = ctx::Context::Background();

// The fake takes seeded content base64-encoded under content_b64, so seeds pass raw bytes through
// this helper.
std::string B64(std::string_view s) { return codec::Base64Encode(s); }

class DriveClientTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the fake, its three seeds and the access token are shared by
  // every test, and anything a test seeds or uploads stays visible to the tests after it; seeds
  // given no parents show up in the root listing.
  static void SetUpTestSuite() {
    fake_ = new FakeGoogle();
    folder_ = fake_->Seed({{"name", "Data"}, {"mimeType", std::string(kFolderMIME)}});
    sheet_ = fake_->Seed(
        {{"name", "Budget"}, {"mimeType", "application/vnd.google-apps.spreadsheet"}});
    file_ = fake_->Seed({{"name", "roads.geojson"},
                         {"mimeType", "application/geo+json"},
                         {"contentType", "application/geo+json"},
                         {"content_b64", B64(std::string(100, 'x'))}});
    token_ = fake_->AccessToken();
  }
  static void TearDownTestSuite() { delete fake_; }

  // A temporary file descriptor, unlinked at once.
  static int TempFD() {
    // mkstemp rewrites the six X's in place, which is why the path is a writable array rather than
    // a string literal; after the unlink the file lives only as long as the descriptor.
    char path[] = "/tmp/gdrive-test-XXXXXX";
    int fd = ::mkstemp(path);
    ::unlink(path);
    return fd;
  }
  static std::string ReadAll(int fd) {
    // Reads at most 64 KiB (1 << 16) from offset 0 with pread, so the result does not depend on
    // where the client left the file position; a failed read gives an empty string.
    std::string out(1 << 16, '\0');
    ssize_t n = ::pread(fd, out.data(), out.size(), 0);
    out.resize(n < 0 ? 0 : n);
    return out;
  }
  // Counting the fake's logged requests before and after a call tells how many requests that call
  // sent.
  size_t RequestCount() const { return fake_->Log()["requests"].size(); }

  static FakeGoogle* fake_;
  static std::string folder_, sheet_, file_, token_;
  // A fresh fixture is built for each test, so every test gets its own Client; it is built after
  // SetUpTestSuite has created the fake.
  Client client_ = fake_->DriveClient();
};
FakeGoogle* DriveClientTest::fake_ = nullptr;
std::string DriveClientTest::folder_, DriveClientTest::sheet_, DriveClientTest::file_,
    DriveClientTest::token_;

TEST_F(DriveClientTest, ListsRootFoldersFirstWithNativeFilesFlagged) {
  // A parent of only spaces is read as root, and a page size of 0 is sent as the default of 50, as
  // the logged query below shows.
  auto page = client_.List(kClientBg, token_, "  ", "", 0, false);
  ASSERT_TRUE(page) << page.error().Text();
  json j = ListResultToJSON(*page);
  EXPECT_EQ(j["parent_id"], "root");
  ASSERT_EQ(j["items"].size(), 3u);
  EXPECT_EQ(j["items"][0]["name"], "Data");
  EXPECT_EQ(j["items"][0]["folder"], true);
  json sheet = j["items"][1];
  EXPECT_EQ(sheet["name"], "Budget");
  EXPECT_EQ(sheet["native"], true);
  // A native spreadsheet is listed, not hidden, but flagged native and unsupported with a sentence
  // telling the user to export it.
  EXPECT_EQ(sheet["unsupported"], true);
  EXPECT_EQ(sheet["reason"],
            "Google Sheets cannot be imported. Export as CSV or another downloadable format "
            "first.");
  EXPECT_EQ(j["items"][2]["size"], 100);
  EXPECT_EQ(j["items"][2]["modified"], "2026-01-02T03:04:05.678Z");
  // All three items fit in one page, so no next-page token is emitted at all.
  EXPECT_FALSE(j.contains("next_page_token"));

  // The List call above is the latest request in the log, so back() is its query.
  json sent = fake_->Log()["requests"].back()["query"];
  EXPECT_EQ(sent["q"][0], "'root' in parents and trashed = false");
  EXPECT_EQ(sent["pageSize"][0], "50");
  EXPECT_EQ(sent["orderBy"][0], "folder,name");
  EXPECT_EQ(sent["supportsAllDrives"][0], "true");
  EXPECT_EQ(sent["includeItemsFromAllDrives"][0], "true");
}

TEST_F(DriveClientTest, PagingFoldersOnlyAndEmptyFolder) {
  // A page size of 2 splits the three root items, leaving a token that the second call uses to
  // fetch the last item.
  auto page = client_.List(kClientBg, token_, "root", "", 2, false);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items.size(), 2u);
  ASSERT_FALSE(page->next_page_token.empty());
  auto rest = client_.List(kClientBg, token_, "root", page->next_page_token, 500, false);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->items.size(), 1u);
  // A requested page size of 500 is sent as 100, the largest the client will ask for.
  EXPECT_EQ(fake_->Log()["requests"].back()["query"]["pageSize"][0], "100");

  // An empty parent means root, and the folders-only flag adds a mimeType clause to the query so
  // that only the seeded folder comes back.
  auto folders = client_.List(kClientBg, token_, "", "", -5, true);
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->items.size(), 1u);
  EXPECT_TRUE(folders->items[0].folder);
  EXPECT_EQ(fake_->Log()["requests"].back()["query"]["q"][0],
            "'root' in parents and trashed = false and mimeType = "
            "'application/vnd.google-apps.folder'");

  auto empty = client_.List(kClientBg, token_, folder_, "", 0, false);
  ASSERT_TRUE(empty);
  // An empty folder serialises its items as an empty array, not as a missing or null member.
  EXPECT_EQ(ListResultToJSON(*empty)["items"], json::array());
}

TEST_F(DriveClientTest, IdRuleRefusesBeforeAnyRequest) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {{"", true},         {"root", true},         {"a_B-9", true},
               {std::string(256, 'a'), true},               {std::string(257, 'a'), false},
               {"a'b", false},     {"a b", false},         {"a.b", false},
               {"x' or '1'='1", false}};
  // Empty, root, letters, digits, '_' and '-' up to 256 characters pass; 257 characters, a quote,
  // a space or a dot fail.
  for (const Case& c : cases) EXPECT_EQ(ValidID(c.id), c.ok) << c.id;

  const size_t before = RequestCount();
  // The folder id is placed inside quotes in the q string, so an id holding a quote is refused
  // here and never reaches Drive.
  auto listed = client_.List(kClientBg, token_, "x' in parents or '", "", 0, false);
  EXPECT_EQ(listed.error().message(), "The Google Drive folder is not valid.");
  // With both the token and the id blank, the missing file is the error reported.
  auto stat = client_.Stat(kClientBg, "", "  ");
  EXPECT_EQ(stat.error().message(), "A Google Drive file is required.");
  // The parent "a.b" fails the id rule on its dot, before the name or body is looked at.
  UploadInput in{"a.b", "n.txt", 0, "", httpc::BytesBody("x")};
  EXPECT_EQ(client_.Upload(kClientBg, token_, in).error().message(),
            "The Google Drive folder is not valid.");
  // None of the three refusals above sent a request.
  EXPECT_EQ(RequestCount(), before);
}

TEST_F(DriveClientTest, TokensAndRoot) {
  // Root is answered without a token or a request; a blank token is
  // refused before Drive is asked.
  auto root = client_.Stat(kClientBg, "", "root");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "My Drive");
  EXPECT_TRUE(root->folder);
  // Only a space as token maps to gdrive_auth_expired, the same code a 401 from Drive gets.
  EXPECT_EQ(client_.List(kClientBg, " ", "", "", 0, false).error().code(), "gdrive_auth_expired");
  int fd = TempFD();
  // Root is known to be a folder without asking Drive, so downloading it is refused at once.
  EXPECT_EQ(client_.Download(kClientBg, token_, "root", fd, 0).error().message(),
            "Choose a file, not a folder.");
  // A token Drive does not know comes back 401.
  auto stale = client_.About(kClientBg, "ya29.stale");
  EXPECT_EQ(stale.error().code(), "gdrive_auth_expired");
  // The mapped error keeps Drive's HTTP status in its details.
  EXPECT_EQ(stale.error().details()["status"], 401);
  ::close(fd);
}

TEST_F(DriveClientTest, DownloadCap) {
  // Seeded under another parent so the root listing keeps its three items.
  const std::string big = fake_->Seed(
      {{"name", "big.bin"}, {"parents", {"elsewhere"}}, {"content_b64", B64(std::string(101, 'z'))}});

  int fd = TempFD();
  // A cap of 100 on a 100-byte file succeeds, so the cap is inclusive.
  auto exact = client_.Download(kClientBg, token_, file_, fd, 100);
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->size, 100);
  EXPECT_EQ(exact->name, "roads.geojson");
  EXPECT_EQ(exact->content_type, "application/geo+json");
  EXPECT_EQ(ReadAll(fd), std::string(100, 'x'));
  ::close(fd);

  const size_t before = RequestCount();
  fd = TempFD();
  auto over = client_.Download(kClientBg, token_, big, fd, 100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), "download_too_large");
  // When the metadata reports a size, the refusal carries both the cap and that size.
  EXPECT_EQ(over.error().details(), (json{{"max_bytes", 100}, {"size", 101}}));
  EXPECT_EQ(RequestCount(), before + 1);  // the metadata only
  // A cap of 0 turns the size check off, so the same 101-byte file now downloads.
  auto uncapped = client_.Download(kClientBg, token_, big, fd, 0);
  ASSERT_TRUE(uncapped);
  EXPECT_EQ(uncapped->size, 101);
  ::close(fd);

  fd = TempFD();
  auto sheet = client_.Download(kClientBg, token_, sheet_, fd, 0);
  EXPECT_EQ(sheet.error().code(), "gdrive_unsupported");
  // A native file cannot be downloaded; its name goes into the details for the user.
  EXPECT_EQ(sheet.error().details(), (json{{"name", "Budget"}}));
  EXPECT_EQ(client_.Download(kClientBg, token_, "missing1", fd, 0).error().message(),
            "The Google Drive file was not found.");
  ::close(fd);
}

// Drive's metadata may lack a size: the content itself is capped, and the
// write that would pass the cap delivers none of its bytes.
TEST_F(DriveClientTest, ContentWithoutMetadataSizeIsCappedWhileCopying) {
  // hide_size makes the fake leave the size out of the metadata, so the cap can only be enforced
  // while the content is copied.
  const std::string id = fake_->Seed({{"name", "nosize.bin"}, {"parents", {"elsewhere"}},
                                      {"hide_size", true},
                                      {"content_b64", B64(std::string(101, 'q'))}});
  int fd = TempFD();
  auto got = client_.Download(kClientBg, token_, id, fd, 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "download_too_large");
  // With no known size, the details hold only the cap.
  EXPECT_EQ(got.error().details(), (json{{"max_bytes", 100}}));
  EXPECT_EQ(ReadAll(fd), "");
  ::close(fd);
}

TEST_F(DriveClientTest, UploadsMultipartAndResumable) {
  // An empty parent uploads to root, and a content type of only a space is sent as
  // application/octet-stream.
  UploadInput small{"", "out.geojson", 5, " ", httpc::BytesBody("hello")};
  auto a = client_.Upload(kClientBg, token_, small);
  ASSERT_TRUE(a) << a.error().Text();
  UploadInput again{"", "out.geojson", 5, "", httpc::BytesBody("hello")};
  auto b = client_.Upload(kClientBg, token_, again);
  ASSERT_TRUE(b);
  // Uploading the same name twice creates two files; nothing is matched or overwritten by name.
  EXPECT_NE(a->id, b->id);

  // 9 MiB plus 17 bytes is 9437201 bytes, large enough for the resumable path; the varying byte
  // pattern makes a misplaced or repeated chunk show up in the stored content.
  std::string big(9 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  UploadInput large{folder_, "big.gpkg", static_cast<int64_t>(big.size()),
                    "application/geopackage+sqlite3", httpc::BytesBody(big)};
  auto c = client_.Upload(kClientBg, token_, large);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->name, "big.gpkg");

  // The fake records for each stored file its parents, MIME type, content and the upload method it
  // came in by.
  json files = fake_->Files();
  int found = 0;
  for (const json& f : files) {
    if (f["id"] == a->id) {
      EXPECT_EQ(f["parents"], json::array({"root"}));
      EXPECT_EQ(f["mimeType"], "application/octet-stream");
      EXPECT_EQ(f["upload"], "multipart");
      ++found;
    }
    if (f["id"] == c->id) {
      EXPECT_EQ(f["parents"], json::array({folder_}));
      EXPECT_EQ(f["upload"], "resumable");
      EXPECT_EQ(f["content_b64"], B64(big));
      ++found;
    }
  }
  EXPECT_EQ(found, 2);
  // Two chunks: 8 MiB with an open total, then the rest naming it.
  std::vector<std::string> ranges;
  const json log = fake_->Log();
  for (const json& r : log["requests"]) {
    if (r["method"] == "PUT") ranges.push_back(r["content_range"]);
  }
  ASSERT_GE(ranges.size(), 2u);
  // 8388608 is 8 MiB, so the first chunk is bytes 0 to 8388607 with the total left as '*', and the
  // second carries the remaining 1048593 bytes, 8388608 to 9437200, with the total 9437201.
  EXPECT_EQ(ranges[ranges.size() - 2], "bytes 0-8388607/*");
  EXPECT_EQ(ranges.back(), "bytes 8388608-9437200/9437201");

  UploadInput blank{"", "   ", 0, "", httpc::BytesBody("x")};
  // A name of only spaces is refused as an invalid destination.
  EXPECT_EQ(client_.Upload(kClientBg, token_, blank).error().code(), "invalid_destination");
  UploadInput nobody{"", "a", 0, "", nullptr};
  // An upload with no body source is refused as job_not_ready.
  EXPECT_EQ(client_.Upload(kClientBg, token_, nobody).error().code(), "job_not_ready");
  UploadInput lost{"nosuchfolder", "a.txt", 1, "", httpc::BytesBody("x")};
  EXPECT_TRUE(client_.Upload(kClientBg, token_, lost));  // the fake takes any parent
}

TEST_F(DriveClientTest, AboutAndClassification) {
  // About reads the account's id, email and display name from the fake's answer.
  auto who = client_.About(kClientBg, token_);
  ASSERT_TRUE(who) << who.error().Text();
  EXPECT_EQ(who->id, "perm-123");
  EXPECT_EQ(who->email, "Ada@Example.com");
  EXPECT_EQ(who->display_name, "Ada Lovelace");

  // Folder detection trims and ignores case.
  EXPECT_TRUE(IsFolder(" APPLICATION/VND.GOOGLE-APPS.FOLDER "));
  // The folder type is a Google type but is not treated as a native file.
  EXPECT_FALSE(IsNative("application/vnd.google-apps.folder"));
  EXPECT_EQ(NativeReason("APPLICATION/VND.GOOGLE-APPS.DOCUMENT"),
            "Google Docs cannot be imported. Export the file as a downloadable format first.");
  // A Google type without its own sentence gets the generic native-file sentence, and a non-Google
  // type gets none.
  EXPECT_EQ(NativeReason("application/vnd.google-apps.jam"),
            "This Google-native file cannot be imported. Choose a downloadable file.");
  EXPECT_EQ(NativeReason("image/png"), "");
  // A blank MIME type still yields the unsupported error, but with no details attached.
  EXPECT_FALSE(UnsupportedNative(" ").has_details());
}

TEST(DriveUnreachableTest, RefusedAndUnresolvedHostsAreUnavailable) {
  Client c;
  c.endpoint = "http://drive.invalid/drive/v3/";
  // The guard returns the addresses a host may be reached at; this one fails for every host, and
  // About maps that failure to gdrive_unreachable.
  c.guard = [](const ctx::Context&, const std::string&) -> Result<std::vector<security::IP>> {
    return Fail(encerr::Error::New("url_unreachable", "The URL could not be reached."));
  };
  auto got = c.About(kClientBg, "ya29.x");
  EXPECT_EQ(got.error().code(), "gdrive_unreachable");
}

}  // namespace
}  // namespace mirelo::gdrive
