/*
 * Checks GDriveAccess through the service against a real app database and a fake Drive client.
 * Each listing must refresh with the stored refresh token and use the new access token, and a
 * rotated refresh token must be written back only when it differs. Another user's connection, a
 * missing connection and missing OAuth settings must each fail with their own code before any
 * refresh.
 */
#include "jobs/gdrive_access.h"

#include <gtest/gtest.h>

#include <mutex>

#include "appdb/db.h"
#include "jobs/test_env.h"

namespace mirelo::jobs {
namespace {

// Records what Drive was asked; every listing answers one empty page.
class RecordingDrive final : public gdrive::API {
 public:
  Result<gdrive::Account> About(const ctx::Context&, std::string_view) const override {
    return gdrive::Account{"p", "drive@x", ""};
  }
  Result<gdrive::DownloadInfo> Download(const ctx::Context&, std::string_view, std::string_view,
                                        int, int64_t) const override {
    return Fail(encerr::Error("not used"));
  }
  Result<gdrive::ListResult> List(const ctx::Context&, std::string_view token,
                                  std::string_view folder, std::string_view, int,
                                  bool folders_only) const override {
    // Listings may run on several threads, so the record is kept under mu_.
    std::lock_guard l(mu_);
    tokens.emplace_back(token);
    last_folders_only = folders_only;
    // An empty folder is answered as "root", with no items and no next page.
    return gdrive::ListResult{std::string(folder.empty() ? "root" : folder), {}, ""};
  }
  Result<gdrive::Item> Stat(const ctx::Context&, std::string_view, std::string_view) const override {
    return Fail(encerr::Error("not used"));
  }
  Result<gdrive::Item> Upload(const ctx::Context&, std::string_view,
                              const gdrive::UploadInput&) const override {
    return Fail(encerr::Error("not used"));
  }
  mutable std::vector<std::string> tokens;
  mutable bool last_folders_only = false;

 private:
  mutable std::mutex mu_;
};

class GDriveAccessTest : public ::testing::Test {
 protected:
  // Two users are inserted so that ownership can be checked, and alice gets the one stored
  // connection, whose refresh token is "1//stored".
  void SetUp() override {
    db_ = std::move(*appdb::DB::Open(env_.dir + "/appdb"));
    for (const char* id : {"alice", "bob"}) {
      ASSERT_TRUE(db_->Exec("INSERT INTO users (id, display_name, role, created_at, updated_at) "
                            "VALUES (?, ?, 'member', 't', 't')",
                            id, id));
    }
    store_ = std::make_unique<gdrive::Store>(&db_->SQL(),
                                             appsecret::Key::FromBytes(std::string(32, 'k')));
    gdrive::Token t;
    t.refresh_token = "1//stored";
    auto c = store_->Upsert("alice", gdrive::Account{"p", "a@x", ""}, t);
    ASSERT_TRUE(c);
    id_ = c->id;
    oauth_.client_id = "c";
    oauth_.client_secret = "s";
    oauth_.redirect_url = "https://q/cb";
    oauth_.refresh_fn = [this](const ctx::Context&, std::string_view given) -> Result<gdrive::Token> {
      refreshed_with_.emplace_back(given);
      gdrive::Token out;
      // Access tokens are numbered by refresh count: the first refresh gives "ya29.fresh1" and the
      // second "ya29.fresh2".
      out.access_token = "ya29.fresh" + std::to_string(refreshed_with_.size());
      // Empty by default, so a refresh returns no rotated refresh token unless a test sets one.
      out.refresh_token = next_refresh_;
      return out;
    };
    env_.svc->SetGDrive(store_.get(), oauth_, drive_);
  }

  Result<gdrive::ListResult> ListAs(const std::string& user, const std::string& id) {
    source::Spec spec{.type = "gdrive", .source_id = "",
                      .configuration = R"({"connection_id":")" + id + R"("})"};
    // Lists the root of the source picker as the given user, with folders_only false.
    return env_.svc->ListGDrive(WithOwnerUserID(Call{}, user), &spec, "", "", 0, false);
  }
  // The sealed ciphertext of the only stored connection; any write of a new refresh token changes
  // it.
  std::string Sealed() {
    return (*db_->QueryRow("SELECT secrets_ciphertext FROM gdrive_connections"))->Text(0);
  }

  testing::ServiceFixture env_;
  std::unique_ptr<appdb::DB> db_;
  std::unique_ptr<gdrive::Store> store_;
  gdrive::OAuth oauth_;
  std::shared_ptr<RecordingDrive> drive_ = std::make_shared<RecordingDrive>();
  std::vector<std::string> refreshed_with_;
  std::string next_refresh_;
  std::string id_;
};

TEST_F(GDriveAccessTest, EachOperationRefreshesAndUsesAFreshToken) {
  ASSERT_TRUE(ListAs("alice", id_));
  ASSERT_TRUE(ListAs("alice", id_));
  // Both operations refreshed with the stored token and each listed with its own new access token,
  // so no access token was reused.
  EXPECT_EQ(refreshed_with_, (std::vector<std::string>{"1//stored", "1//stored"}));
  EXPECT_EQ(drive_->tokens, (std::vector<std::string>{"ya29.fresh1", "ya29.fresh2"}));
}

TEST_F(GDriveAccessTest, RotatedRefreshTokensAreStoredOthersAreNot) {
  const std::string before = Sealed();
  // The same token coming back must leave the stored ciphertext unchanged.
  next_refresh_ = "1//stored";  // the same token comes back: nothing written
  ASSERT_TRUE(ListAs("alice", id_));
  EXPECT_EQ(Sealed(), before);
  next_refresh_ = "1//rotated";
  ASSERT_TRUE(ListAs("alice", id_));
  EXPECT_NE(Sealed(), before);
  EXPECT_EQ(store_->Get(id_, "alice")->refresh_token, "1//rotated");
  // With no refresh token in the answer, the next refresh must use the rotated one that was
  // stored.
  next_refresh_.clear();
  ASSERT_TRUE(ListAs("alice", id_));
  EXPECT_EQ(refreshed_with_.back(), "1//rotated");
}

TEST_F(GDriveAccessTest, OwnershipAndMissingConnections) {
  auto foreign = ListAs("bob", id_);
  EXPECT_EQ(foreign.error().code(), "forbidden");
  EXPECT_EQ(foreign.error().message(), "That Google Drive connection belongs to another account.");
  auto missing = ListAs("alice", std::string(32, 'f'));
  EXPECT_EQ(missing.error().code(), "gdrive_auth_expired");
  // Neither the foreign nor the missing connection got as far as a refresh.
  EXPECT_TRUE(refreshed_with_.empty());

  destination::Spec dest{"gdrive", "", R"({"connection_id":")" + id_ + R"("})"};
  ASSERT_TRUE(env_.svc->ListGDriveDest(WithOwnerUserID(Call{}, "alice"), &dest, "", "", 0));
  // The destination picker lists folders only.
  EXPECT_TRUE(drive_->last_folders_only);

  gdrive::OAuth unconfigured;
  // A default OAuth object is not configured, so Ready fails before the store is read.
  env_.svc->SetGDrive(store_.get(), unconfigured, drive_);
  EXPECT_EQ(ListAs("alice", id_).error().code(), "gdrive_not_configured");
}

}  // namespace
}  // namespace mirelo::jobs
