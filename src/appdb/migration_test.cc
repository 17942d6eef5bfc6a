// Upgrades of existing databases: rows survive table rebuilds, a failed
// migration leaves nothing behind, and versions are applied one by one.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appdb/db.h"
#include "storage/fsutil.h"

namespace mirelo::appdb {
namespace {

// Each test gets its own temporary data directory, opens DB up to a chosen migration version and
// reopens it to simulate an upgrade; a DB is closed by letting its unique_ptr go out of scope.
class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/appdb_migration_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  // A leftover temporary folder fails no test.
  void TearDown() override { (void)storage::RemoveAll(dir_); }

  // Records a failure but returns nullptr instead of aborting, so callers follow it with
  // ASSERT_TRUE(db) to stop the test.
  std::unique_ptr<DB> OpenThrough(int through) {
    auto db = DB::OpenThrough(dir_, through);
    EXPECT_TRUE(db) << db.error().Text();
    return db ? std::move(*db) : nullptr;
  }
  // An ASSERT inside a helper returns only from the helper, so the test goes on after a failed
  // statement.
  static void Exec(DB& db, const std::string& sql) {
    auto r = db.Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }
  static std::vector<std::string> Col(DB& db, const std::string& sql) {
    std::vector<std::string> out;
    auto rows = db.Query(sql);
    EXPECT_TRUE(rows) << rows.error().Text();
    if (rows) for (const auto& r : *rows) out.push_back(r.Text(0));
    return out;
  }
  // Keyed by version, so size() counts the applied migrations, and the stamps let a test tell
  // whether a version was written again.
  static std::map<int64_t, std::string> Applied(DB& db) {
    std::map<int64_t, std::string> out;
    auto rows = db.Query("SELECT version, applied_at FROM schema_migrations");
    for (const auto& r : *rows) {
      out[r.Int(0)] = r.Text(1);
    }
    return out;
  }
  std::string dir_;
};

// The fixture: a database as version 12 left it, with rows in every table
// that later rebuilds touch or that point at a rebuilt table.
void FillVersion12(DB& db) {
  // Most inserts name no columns, so they rely on the exact column order at version 12. u-late's
  // stamp ends in 05.1Z and u-early's in 05Z: as text the first sorts lower because '.' is below
  // 'Z', yet by time u-early is earlier, which the superadmin check relies on.
  for (const char* sql : {
           "INSERT INTO users VALUES ('u-late', 'Late', NULL, 'admin', NULL, "
           "'2025-01-01T00:00:05.1Z', '2025-01-01T00:00:05.1Z')",
           "INSERT INTO users VALUES ('u-early', 'Early', 'e@x', 'admin', NULL, "
           "'2025-01-01T00:00:05Z', '2025-01-01T00:00:05Z')",
           "INSERT INTO users VALUES ('u-member', 'M', NULL, 'member', 't', "
           "'2024-01-01T00:00:00Z', 't')",
           "INSERT INTO local_credentials VALUES ('u-early', 'early', 'hash', "
           "'t', 1)",
           "INSERT INTO sessions (id, user_id, expires_at, created_at, "
           "last_seen_at) VALUES ('sess', 'u-early', 'x', 'y', 'z')",
           "INSERT INTO recipes (id, owner_user_id, name, operations_json, "
           "created_at, updated_at) VALUES ('r1', 'u-early', 'R', '[]', 'c', 'u')",
           "INSERT INTO job_index VALUES ('j1', 'u-early', NULL, 'c')",
           "INSERT INTO sources VALUES ('s1', 'u-early', 'Src', 'geonode', "
           "'{\"a\":1}', 'mirelo1:abc', 'c1', 'u1')",
           "INSERT INTO destinations VALUES ('d1', 'u-early', 'Dst', 'webhook', "
           "'{\"b\":2}', 'mirelo1:def', 'c2', 'u2')",
           "INSERT INTO pipelines (id, owner_user_id, name, description, enabled, "
           "source_id, source_resource_json, transform_mode, recipe_id, "
           "recipe_name, operations_json, output_fields_json, output_format, "
           "target_crs, destination_id, destination_target_json, schedule_json, "
           "next_run_at, created_at, updated_at, kind, python_script, "
           "python_filename, notifications_json) VALUES ('p1', 'u-early', 'Job', "
           "'desc', 0, 's1', '{\"r\":1}', 'recipe', 'r1', 'R', '[1]', '[\"f\"]', "
           "'gpkg', 'EPSG:4326', 'd1', '{\"t\":1}', '{\"every\":\"1h\"}', "
           "'2025-02-01T00:00:00Z', 'c', 'u', 'sync', 'print(1)', 'x.py', "
           "'{\"n\":1}')",
           "INSERT INTO pipeline_runs (id, pipeline_id, owner_user_id, trigger, "
           "status, queued_at, snapshot_json, workspace_id, created_at, "
           "notifications_json) VALUES ('run1', 'p1', 'u-early', 'scheduled', "
           "'failed', 'q', '{}', 'w', 'c', '[]')",
           "INSERT INTO notification_webhooks VALUES ('w1', 'u-early', 'Hook', "
           "'{}', 'mirelo1:x', 'c', 'u')",
       }) {
    auto r = db.Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }
}

TEST_F(MigrationTest, DatabaseAtVersion12UpgradesKeepingEveryRow) {
  {
    auto db = OpenThrough(12);
    ASSERT_TRUE(db);
    EXPECT_EQ(Applied(*db).size(), 12u);
    // Filled inside a scope so the version-12 DB is closed before the upgrade reopens the same
    // file.
    FillVersion12(*db);
  }
  // 0 applies every remaining migration, from 13 on.
  auto db = OpenThrough(0);
  ASSERT_TRUE(db);
  // Each of the 28 versions has a row.
  EXPECT_EQ(Applied(*db).size(), 28u);
  // Migrations 13 and 19 switch foreign keys off; this shows they are on again for the connection
  // afterwards.
  EXPECT_EQ((*db->QueryRow("PRAGMA foreign_keys"))->Int(0), 1);

  // Every rebuilt users row keeps its data with account_id 'installation'; existing users read 1
  // for the tour version, and only u-early is superadmin.
  EXPECT_EQ(Col(*db, "SELECT id || '|' || account_id || '|' || display_name || "
                     "'|' || IFNULL(email, '-') || '|' || role || '|' || "
                     "onboarding_tour_version || '|' || is_superadmin "
                     "FROM users ORDER BY id"),
            (std::vector<std::string>{
                "u-early|installation|Early|e@x|admin|1|1",
                "u-late|installation|Late|-|admin|1|0",
                "u-member|installation|M|-|member|1|0"}))
      << "the earliest admin by time, not by text, becomes superadmin";
  EXPECT_EQ(Col(*db, "SELECT user_id || username || must_change_password FROM "
                     "local_credentials"),
            std::vector<std::string>{"u-earlyearly1"});
  EXPECT_EQ(Col(*db, "SELECT id || user_id || expires_at FROM sessions"),
            std::vector<std::string>{"sessu-earlyx"});
  EXPECT_EQ(Col(*db, "SELECT id || owner_user_id || name || type || "
                     "configuration_json || secrets_ciphertext || created_at || "
                     "updated_at FROM sources"),
            std::vector<std::string>{"s1u-earlySrcgeonode{\"a\":1}mirelo1:abcc1u1"});
  EXPECT_EQ(Col(*db, "SELECT id || type || configuration_json || "
                     "secrets_ciphertext FROM destinations"),
            std::vector<std::string>{"d1webhook{\"b\":2}mirelo1:def"});
  // SELECT * with lookups by column name keeps the check independent of the rebuilt table's column
  // order; the old row reads an empty transform_sql and a pipeline_json of {}.
  auto p = *db->QueryRow("SELECT * FROM pipelines");
  ASSERT_TRUE(p);
  const std::map<std::string, std::string> want = {
      {"name", "Job"}, {"description", "desc"}, {"enabled", "0"},
      {"kind", "sync"}, {"source_resource_json", "{\"r\":1}"},
      {"transform_mode", "recipe"}, {"recipe_id", "r1"},
      {"operations_json", "[1]"}, {"output_fields_json", "[\"f\"]"},
      {"transform_sql", ""}, {"target_crs", "EPSG:4326"},
      {"python_script", "print(1)"}, {"python_filename", "x.py"},
      {"destination_target_json", "{\"t\":1}"},
      {"schedule_json", "{\"every\":\"1h\"}"}, {"notifications_json", "{\"n\":1}"},
      {"next_run_at", "2025-02-01T00:00:00Z"}, {"pipeline_json", "{}"}};
  for (const auto& [col, val] : want) EXPECT_EQ(p->Text(col), val) << col;
  EXPECT_EQ(Col(*db, "SELECT id || pipeline_id || status || workspace_id || "
                     "notifications_json FROM pipeline_runs"),
            std::vector<std::string>{"run1p1failedw[]"})
      << "rebuilding pipelines must not cascade to its runs";
  EXPECT_EQ(Col(*db, "SELECT id FROM recipes"), std::vector<std::string>{"r1"});
  EXPECT_EQ(Col(*db, "SELECT id FROM job_index"), std::vector<std::string>{"j1"});
  EXPECT_EQ(Col(*db, "SELECT id FROM notification_webhooks"),
            std::vector<std::string>{"w1"});
  // Empty output means no row anywhere references a missing parent after all the rebuilds.
  EXPECT_TRUE(Col(*db, "PRAGMA foreign_key_check").empty());

  // A user created after 23 starts the tour at 0.
  Exec(*db, "INSERT INTO users (id, display_name, role, created_at, "
            "updated_at) VALUES ('u-new', 'N', 'member', 't', 't')");
  // Unlike the three upgraded users above, who read 1.
  EXPECT_EQ(Col(*db, "SELECT onboarding_tour_version FROM users WHERE id = 'u-new'"),
            std::vector<std::string>{"0"});
}

TEST_F(MigrationTest, ReopenAppliesNothingAndMissingVersionRunsAlone) {
  std::map<int64_t, std::string> first;
  {
    auto db = OpenThrough(0);
    ASSERT_TRUE(db);
    first = Applied(*db);
    // Stamps written a moment later must differ from the first ones.
    Exec(*db, "UPDATE schema_migrations SET applied_at = '2000-01-01T00:00:00Z'");
    // Read again after pinning, so each expected value is the fixed stamp.
    first = Applied(*db);
    // Removes what version 20 created and forgets that it ran, so the reopen must apply 20 and
    // only 20.
    Exec(*db, "DROP TABLE personal_access_tokens");
    Exec(*db, "DELETE FROM schema_migrations WHERE version = 20");
  }
  auto db = OpenThrough(0);
  ASSERT_TRUE(db);
  auto now = Applied(*db);
  // Version 20 is recorded again, giving 28 rows.
  ASSERT_EQ(now.size(), 28u);
  // Only version 20 may carry a new stamp; every other version keeps the pinned one, which shows
  // it was not run again.
  for (const auto& [v, at] : now) {
    if (v == 20) {
      EXPECT_NE(at, "2000-01-01T00:00:00Z");
    } else {
      EXPECT_EQ(at, first[v]) << "version " << v << " ran again";
    }
  }
  // Version 20's index exists again, so its statements ran and not just its version row.
  EXPECT_EQ(Col(*db, "SELECT name FROM sqlite_master WHERE name = "
                     "'idx_pats_owner_created'"),
            std::vector<std::string>{"idx_pats_owner_created"});
}

TEST_F(MigrationTest, FailedMigrationIsRolledBackWhole) {
  {
    auto db = OpenThrough(19);
    ASSERT_TRUE(db);
    // Makes the second statement of version 20 (its index) collide.
    Exec(*db, "CREATE INDEX idx_pats_owner_created ON recipes(name)");
  }
  // Opening to the latest version runs 20, which fails on the collision; the error names the
  // version and carries SQLite's message.
  auto failed = DB::Open(dir_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "migration 20: index idx_pats_owner_created already exists");
  // Opening only through 19 leaves 20 unapplied, so the state can be inspected without another
  // failure.
  auto db = OpenThrough(19);
  ASSERT_TRUE(db);
  EXPECT_EQ(Applied(*db).size(), 19u) << "earlier versions stay applied";
  // personal_access_tokens, created by the statement before the index, is absent: all of version
  // 20 was undone, not just the failing statement.
  EXPECT_TRUE(Col(*db, "SELECT name FROM sqlite_master WHERE name = "
                       "'personal_access_tokens'").empty());
}

TEST_F(MigrationTest, Migration13KeepsNotNullAccountIDAsItIs) {
  std::string users_sql;
  {
    auto db = OpenThrough(12);
    ASSERT_TRUE(db);
    // Builds an accounts table and a NOT NULL account_id by hand, as if the account columns
    // already existed at version 12.
    Exec(*db, "CREATE TABLE accounts (id TEXT PRIMARY KEY, kind TEXT NOT NULL, "
              "status TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT "
              "NOT NULL)");
    Exec(*db, "INSERT INTO accounts VALUES ('acme', 'customer', 'active', 't', 't')");
    // The column default 'acme' fills account_id for u1 below.
    Exec(*db, "ALTER TABLE users ADD COLUMN account_id TEXT NOT NULL DEFAULT "
              "'acme' REFERENCES accounts(id)");
    Exec(*db, "INSERT INTO users (id, display_name, role, created_at, updated_at) "
              "VALUES ('u1', 'U', 'member', 't', 't')");
    // The table's CREATE text, kept to prove that migration 13 did not rebuild users.
    users_sql = Col(*db, "SELECT sql FROM sqlite_master WHERE name = 'users'")[0];
  }
  auto db = OpenThrough(13);
  ASSERT_TRUE(db);
  EXPECT_EQ(Col(*db, "SELECT sql FROM sqlite_master WHERE name = 'users'")[0],
            users_sql);
  EXPECT_EQ(Col(*db, "SELECT account_id FROM users"),
            std::vector<std::string>{"acme"});
  // acme is kept and installation is added beside it, because the accounts table already existed.
  EXPECT_EQ(Col(*db, "SELECT id FROM accounts ORDER BY id"),
            (std::vector<std::string>{"acme", "installation"}));
}

TEST_F(MigrationTest, Migration13FillsBlankAccountsAndChecksReferences) {
  {
    auto db = OpenThrough(12);
    ASSERT_TRUE(db);
    // A nullable account_id forces the rebuild; u1, u2 and u3 try the three cases: blank, NULL and
    // a name with no account.
    Exec(*db, "ALTER TABLE users ADD COLUMN account_id TEXT");
    Exec(*db, "INSERT INTO users (id, display_name, role, created_at, "
              "updated_at, account_id) VALUES ('u1', 'U', 'member', 't', 't', ''),"
              " ('u2', 'U', 'member', 't', 't', NULL),"
              " ('u3', 'U', 'member', 't', 't', 'ghost')");
    // s1 references u1 and must still be there after the rebuild.
    Exec(*db, "INSERT INTO sessions (id, user_id, expires_at, created_at, "
              "last_seen_at) VALUES ('s1', 'u1', 'x', 'y', 'z')");
  }
  // 'ghost' names no account: the check refuses the commit.
  auto failed = DB::OpenThrough(dir_, 13);
  ASSERT_FALSE(failed);
  // u3 was the third insert, hence rowid=3; fkid=0 is the index of the failing foreign key in the
  // list for users.
  EXPECT_EQ(failed.error().Text(),
            "migration 13: foreign_key_check: table=users rowid=3 "
            "parent=accounts fkid=0");
  {
    auto db = OpenThrough(12);
    ASSERT_TRUE(db);
    EXPECT_EQ((*db->QueryRow("PRAGMA foreign_keys"))->Int(0), 1)
        << "foreign keys are switched on again after a failure";
    EXPECT_TRUE(Col(*db, "SELECT name FROM sqlite_master WHERE name = "
                         "'accounts'").empty())
        << "rolled back";
    // With 'ghost' cleared, the CASE maps u3 to installation like the others, so the next attempt
    // can commit.
    Exec(*db, "UPDATE users SET account_id = NULL WHERE id = 'u3'");
  }
  auto db = OpenThrough(13);
  ASSERT_TRUE(db);
  // Blank, NULL and the cleared value all end as installation.
  EXPECT_EQ(Col(*db, "SELECT id || '=' || account_id FROM users ORDER BY id"),
            (std::vector<std::string>{"u1=installation", "u2=installation",
                                      "u3=installation"}));
  EXPECT_EQ(Col(*db, "SELECT id FROM sessions"), std::vector<std::string>{"s1"})
      << "rebuilding users must not cascade to sessions";
}

}  // namespace
}  // namespace mirelo::appdb
