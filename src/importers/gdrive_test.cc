/*
 * Exercises the gdrive adapter against a fake Google service. It covers a successful download with
 * its origin and stored bytes, each refusal with its code and message, and the filename choice.
 * The fake and its access token are created once and shared by the whole suite. Each test works in
 * a temporary directory keyed by process id, which is removed afterwards. Refusals also check that
 * no file is left in the job's input directory.
 */
#include "importers/gdrive.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "gdrive/test_fake_google.h"

namespace mirelo::importers {
namespace {

namespace fs = std::filesystem;

class GDriveImporterTest : public ::testing::Test {
 protected:
  // Built once per suite and freed in TearDownTestSuite. Tests seed files into the same fake and
  // use the ids Seed returns.
  static void SetUpTestSuite() {
    fake_ = new gdrive::testing::FakeGoogle();
    token_ = new std::string(fake_->AccessToken());
  }
  static void TearDownTestSuite() {
    delete fake_;
    delete token_;
  }
  void SetUp() override {
    // The pid keeps concurrent test processes out of each other's directories. The job itself
    // lives in the "job" subdirectory.
    dir_ = fs::temp_directory_path() / ("quarvel-gdriveimp-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A max_bytes of zero means no cap. The Refusals test passes 100 to reach the size limit.
  GDrive Adapter(int64_t max_bytes = 0) const {
    return GDrive(GDriveOptions{.disable = false,
                                .max_bytes = max_bytes,
                                .api = std::make_shared<gdrive::Client>(fake_->DriveClient())});
  }
  Request RequestFor(const std::string& file_id, const std::string& name = "") const {
    Request req;
    req.job_dir = (dir_ / "job").string();
    // The email is padded with spaces so the tests can check that the origin account is trimmed.
    req.gdrive = GDriveRequest{"c1", file_id, name, " ada@example.com ", *token_};
    return req;
  }
  std::vector<std::string> InputFiles() const {
    std::vector<std::string> out;
    // A missing input directory counts as empty, since a refused request may never create it.
    if (!fs::exists(dir_ / "job/input")) return out;
    for (const auto& e : fs::directory_iterator(dir_ / "job/input")) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  static gdrive::testing::FakeGoogle* fake_;
  static std::string* token_;
  fs::path dir_;
};
gdrive::testing::FakeGoogle* GDriveImporterTest::fake_ = nullptr;
std::string* GDriveImporterTest::token_ = nullptr;

TEST_F(GDriveImporterTest, StoresTheFileUnderItsDriveNameWithTheOrigin) {
  const std::string body = R"({"type":"FeatureCollection","features":[]})";
  const std::string id = fake_->Seed(
      {{"name", "roads.geojson"}, {"content_b64", codec::Base64Encode(body)}});
  Outcome out = Adapter().Materialize(ctx::Context::Background(), RequestFor(id));
  ASSERT_TRUE(out.result);
  const dataset::Origin& o = out.result->origin;
  EXPECT_EQ(o.kind, "gdrive");
  EXPECT_EQ(o.account, "ada@example.com");
  EXPECT_EQ(o.key, id);
  EXPECT_EQ(o.dataset, "roads.geojson");
  // The file must land under its Drive name in job/input, with its body unchanged.
  std::ifstream in(dir_ / "job/input/roads.geojson");
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, body);
}

TEST_F(GDriveImporterTest, Refusals) {
  const std::string sheet = fake_->Seed(
      {{"name", "Budget"}, {"mimeType", "application/vnd.google-apps.spreadsheet"}});
  const std::string big =
      fake_->Seed({{"name", "big.csv"}, {"content_b64", codec::Base64Encode(std::string(200, 'x'))}});
  struct Case {
    std::string file_id, token;
    int64_t cap;
    std::string code, message;
  } cases[] = {
      {"  ", "t", 0, "invalid_parameter", "A Google Drive file is required."},
      {"x", " ", 0, "gdrive_auth_expired",
       "Google Drive authorization has expired or been revoked. Reconnect Google Drive."},
      {"root", "t", 0, "invalid_parameter", "Choose a file, not a folder."},
      {sheet, "", 0, "gdrive_unsupported", ""},
      {big, "", 100, "download_too_large", "The Google Drive file exceeds the maximum allowed size."},
      {"missing1", "", 0, "gdrive_not_found", "The Google Drive file was not found."},
  };
  for (const Case& c : cases) {
    Request req = RequestFor(c.file_id);
    // An empty token field keeps the fixture's valid token. "t" and " " replace it, and the blank
    // one triggers the expired-authorization refusal.
    if (!c.token.empty()) req.gdrive.access_token = c.token;
    Outcome out = Adapter(c.cap).Materialize(ctx::Context::Background(), req);
    ASSERT_TRUE(out.error) << c.file_id;
    EXPECT_EQ(out.error->code(), c.code) << c.file_id;
    // The native-file case leaves its message unchecked, since that message is built from the item
    // name.
    if (!c.message.empty()) {
      EXPECT_EQ(out.error->message(), c.message);
    }
    EXPECT_TRUE(InputFiles().empty()) << c.file_id;
  }

  // A disabled adapter refuses before using the API, so a null api is allowed here.
  GDrive off(GDriveOptions{.disable = true, .max_bytes = 0, .api = nullptr});
  EXPECT_EQ(off.Materialize(ctx::Context::Background(), RequestFor("x")).error->message(),
            "Google Drive import is not enabled.");
  GDrive unconfigured;
  EXPECT_EQ(unconfigured.Materialize(ctx::Context::Background(), RequestFor("x")).error->code(),
            "gdrive_not_configured");
}

TEST_F(GDriveImporterTest, FileNames) {
  const std::string zip = (dir_ / "z").string();
  // The file starts with the zip signature bytes, so the last case falls back to download.zip.
  std::ofstream(zip, std::ios::binary) << std::string("PK\x03\x04", 4) << "rest";
  struct Case {
    std::string requested, drive, downloaded, want;
  } cases[] = {
      {"", "roads", "roads", "roads"},  // no extension added
      {"picked.gpkg", "roads.gpkg", "", "picked.gpkg"},
      {"a\\b\\c.csv", "x", "", "c.csv"},
      {"upload", "", "data.zip", "data.zip"},
      {"", "", "", "download.zip"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseGDriveFilename(c.requested, c.drive, c.downloaded, "", zip), c.want);
  }
}

}  // namespace
}  // namespace mirelo::importers
