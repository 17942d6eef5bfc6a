/*
 * Exercises the Drive destination's configuration rules and its delivery and connection test
 * against a fake Google service shared by the whole suite. The parse cases cover dropping target
 * fields without a target, a blank folder becoming the root, keys matched regardless of case, a
 * missing connection, a blank configuration and malformed JSON. Delivery and probe go through the
 * generic Deliver and Probe dispatchers with the fake's token and client.
 */
#include "destination/gdrive.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "destination/deliver.h"
#include "gdrive/test_fake_google.h"

namespace mirelo::destination {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(GDriveDestinationTest, ParseAndTargets) {
  struct Case {
    std::string config;
    bool target;
    // want holds the stored configuration when parsing succeeds and the error message when it
    // fails. The loop tells the two apart by whether the parse returned a value.
    std::string want;  // the stored form, or the error message
  } cases[] = {
      {R"({"connection_id":" c1 ","email":"a@x","folder_id":"f","filename":"n.gpkg"})", false,
       R"({"connection_id":"c1","email":"a@x"})"},
      {R"({"connection_id":"c1","folder_name":"Exports"})", true,
       R"({"connection_id":"c1","folder_id":"root","folder_name":"Exports"})"},
      {R"({"CONNECTION_ID":"c1"})", true, R"({"connection_id":"c1","folder_id":"root"})"},
      {R"({"folder_id":"f"})", true, "Connect Google Drive first."},
      {"", false, "Connect Google Drive first."},
      {"[", false, "Google Drive destination configuration is not valid JSON."},
  };
  for (const Case& c : cases) {
    auto parsed = ParseGDrive(c.config, c.target);
    if (parsed) {
      EXPECT_EQ(parsed->spec.configuration, c.want) << c.config;
      EXPECT_EQ(parsed->secrets, Secrets{});
    } else {
      EXPECT_EQ(parsed.error().code(), "invalid_destination") << c.config;
      EXPECT_EQ(parsed.error().message(), c.want) << c.config;
    }
  }
  EXPECT_EQ(*GDriveConnectionID(Spec{"gdrive", "", R"({"connection_id":"c9","folder_id":"x"})"}),
            "c9");
}

class GDriveDeliveryTest : public ::testing::Test {
 protected:
  // One fake service is created for the whole suite and deleted when the suite ends. Each test's
  // fixture takes a fresh token and client from it.
  static void SetUpTestSuite() { fake_ = new gdrive::testing::FakeGoogle(); }
  static void TearDownTestSuite() { delete fake_; }
  void SetUp() override {
    // Both files hold the 7 bytes "content", which is why the delivered size is expected to be 7.
    // The directory is named by process id, so parallel test processes do not collide.
    dir_ = fs::temp_directory_path() / ("quarvel-gdrivedest-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "upload", std::ios::binary) << "content";
    std::ofstream(dir_ / "roads.gpkg", std::ios::binary) << "content";
    secrets_.access_key = fake_->AccessToken();
    input_.job_dir = dir_.string();
    input_.drive = std::make_shared<gdrive::Client>(fake_->DriveClient());
  }
  void TearDown() override { fs::remove_all(dir_); }

  static gdrive::testing::FakeGoogle* fake_;
  fs::path dir_;
  Secrets secrets_;
  Input input_;
};
gdrive::testing::FakeGoogle* GDriveDeliveryTest::fake_ = nullptr;

TEST_F(GDriveDeliveryTest, DeliversIntoTheFolderAndReportsWhere) {
  input_.output_path = (dir_ / "roads.gpkg").string();
  input_.filename = "roads.gpkg";
  const Spec to_root{"gdrive", "", R"({"connection_id":"c1","email":"a@x"})"};
  auto r = Deliver(ctx::Context::Background(), &to_root, secrets_, input_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->type, "gdrive");
  EXPECT_EQ(r->host, "a@x");
  EXPECT_EQ(r->path, "My Drive");
  EXPECT_EQ(r->filename, "roads.gpkg");
  EXPECT_EQ(r->size, 7);
  EXPECT_FALSE(r->key.empty());

  const Spec named{"gdrive", "", R"({"connection_id":"c1","folder_name":"Exports"})"};
  auto n = Deliver(ctx::Context::Background(), &named, secrets_, input_);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->path, "Exports");
  // Two deliveries of the same file under the same name produce different file ids, because every
  // delivery uploads a new file.
  EXPECT_NE(n->key, r->key);  // a new file every time
}

TEST_F(GDriveDeliveryTest, Refusals) {
  const Spec spec{"gdrive", "", R"({"connection_id":"c1"})"};
  input_.output_path = (dir_ / "upload").string();
  // With no job file name, the name falls back to the path element "upload". That name is refused
  // as a missing filename.
  auto unnamed = Deliver(ctx::Context::Background(), &spec, secrets_, input_);
  EXPECT_EQ(unnamed.error().message(), "A Google Drive filename is required.");

  input_.output_path = (dir_ / "roads.gpkg").string();
  Input no_drive = input_;
  no_drive.drive = nullptr;
  EXPECT_EQ(Deliver(ctx::Context::Background(), &spec, secrets_, no_drive).error().code(),
            "gdrive_not_configured");
  // The fake answers an unknown token as expired. The test also checks that the token never
  // appears in the error text.
  Secrets stale;
  stale.access_key = "ya29.stale";
  auto expired = Deliver(ctx::Context::Background(), &spec, stale, input_);
  EXPECT_EQ(expired.error().code(), "gdrive_auth_expired");
  EXPECT_EQ(expired.error().Text().find("ya29.stale"), std::string::npos);
  // An empty output path is refused as job_not_ready, a check that runs before anything else in
  // delivery.
  input_.output_path.clear();
  EXPECT_EQ(Deliver(ctx::Context::Background(), &spec, secrets_, input_).error().code(),
            "job_not_ready");
}

TEST_F(GDriveDeliveryTest, ConnectionTest) {
  const Spec spec{"gdrive", "", R"({"connection_id":"c1","email":"stored@x"})"};
  auto p = Probe(ctx::Context::Background(), spec, secrets_, input_);
  ASSERT_TRUE(p) << p.error().Text();
  // The message names the account email returned by the fake, not the stored "stored@x".
  EXPECT_EQ(p->message, "Connected to Google Drive as Ada@Example.com.");
  Secrets stale;
  stale.access_key = "ya29.stale";
  EXPECT_EQ(Probe(ctx::Context::Background(), spec, stale, input_).error().code(),
            "gdrive_auth_expired");
}

}  // namespace
}  // namespace mirelo::destination
