// Job owner rows lost, taken by the wrong owner, or stored for blank owners.
#include <gtest/gtest.h>

#include "appdb/db.h"
#include "storage/fsutil.h"

namespace mirelo::appdb {
namespace {

// Checks the job owner index against a real DB opened in a fresh temporary directory for each
// test. SetUp applies every migration and adds user u1 so owner foreign keys can hold, and RowOf
// reads a job back as owner|hash|created text. The tests cover which owner wins, later
// replacement, blank inputs, unknown users, deletion and calls made after Close.
class JobIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/appdb_job_index_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    db_ = std::move(*DB::Open(dir_));
    ASSERT_TRUE(db_->Exec("INSERT INTO users (id, display_name, role, "
                          "created_at, updated_at) VALUES ('u1', 'U', 'member', "
                          "'t', 't')"));
  }
  void TearDown() override {
    db_.reset();
    // A leftover temporary folder fails no test.
    (void)storage::RemoveAll(dir_);
  }
  // A missing row gives "none", and NULL owner columns print as NULL, so "u1|NULL|..." means the
  // hash was dropped.
  std::string RowOf(const std::string& id) {
    auto r = *db_->QueryRow(
        "SELECT IFNULL(owner_user_id, 'NULL') || '|' || "
        "IFNULL(anon_session_hash, 'NULL') || '|' || created_at FROM job_index "
        "WHERE id = ?",
        id);
    return r ? r->Text(0) : "none";
  }
  std::string dir_;
  std::unique_ptr<DB> db_;
  // t1_ carries a fraction, so a stored created_at still showing it proves creation is written
  // once and kept; t2_ is a later time that must not replace it.
  const timex::TimePoint t1_ = *timex::Parse("2025-03-04T10:11:12.5Z");
  const timex::TimePoint t2_ = *timex::Parse("2025-03-05T00:00:00Z");
};

TEST_F(JobIndexTest, UserWinsAndLaterOwnerReplacesKeepingCreation) {
  ASSERT_TRUE(db_->UpsertJob("j1", " u1 ", "hash", t1_));
  EXPECT_EQ(RowOf("j1"), "u1|NULL|2025-03-04T10:11:12.5Z");
  ASSERT_TRUE(db_->UpsertJob("j1", "", " hash ", t2_));
  EXPECT_EQ(RowOf("j1"), "NULL|hash|2025-03-04T10:11:12.5Z");
  EXPECT_EQ(*db_->JobsByAnonHash("hash"), std::vector<std::string>{"j1"});
  EXPECT_TRUE(db_->JobsByAnonHash(" hash ")->empty()) << "looked up as given";
}

TEST_F(JobIndexTest, BlankOwnersAndEmptyIdsStoreNothing) {
  EXPECT_TRUE(db_->UpsertJob("j2", "  ", "\t", t1_));
  EXPECT_TRUE(db_->UpsertJob("", "u1", "", t1_));
  // Neither the blank-owner call nor the empty-id call left a row.
  EXPECT_EQ((*db_->QueryRow("SELECT COUNT(1) FROM job_index"))->Int(0), 0);
  EXPECT_TRUE(db_->JobsByAnonHash("   ")->empty());
  EXPECT_TRUE(db_->DeleteJob(""));
  EXPECT_TRUE(db_->DeleteJob("missing"));
}

TEST_F(JobIndexTest, UnknownUserFailsWithForeignKeyError) {
  auto st = db_->UpsertJob("j3", "nobody", "", t1_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "FOREIGN KEY constraint failed");
}

TEST_F(JobIndexTest, DeleteRemovesAndClosedIndexIsANoOp) {
  ASSERT_TRUE(db_->UpsertJob("j4", "", "h", t1_));
  ASSERT_TRUE(db_->DeleteJob("j4"));
  EXPECT_EQ(RowOf("j4"), "none");
  ASSERT_TRUE(db_->Close());
  // After Close, UpsertJob reports success without writing, even for a user that exists.
  EXPECT_TRUE(db_->UpsertJob("j5", "u1", "", t1_));
  EXPECT_TRUE(db_->JobsByAnonHash("h")->empty());
  EXPECT_TRUE(db_->DeleteJob("j5"));
  EXPECT_TRUE(db_->Close());
}

}  // namespace
}  // namespace mirelo::appdb
