// The database a fresh open builds, compared with the stored format as
// written down: every table, column, key, check and index.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appdb/db.h"
#include "appdb/schema.h"
#include "storage/fsutil.h"

namespace mirelo::appdb {
namespace {

// Each test opens a new database in its own temporary folder, so every migration runs against an
// empty file and nothing carries over between tests.
class FreshDB : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X's in place, so the pattern must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/appdb_schema_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // A fresh open applies the migrations, as the schema_migrations checks below rely on.
    auto db = DB::Open(dir_ + "/data");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
  }
  void TearDown() override {
    // The database is closed before its folder is removed.
    db_.reset();
    // A leftover temporary folder fails no test.
    (void)storage::RemoveAll(dir_);
  }
  // Flattens each row to its fields joined by "|", e.g. a table_info row becomes "id|TEXT|0||1",
  // with a NULL showing as an empty field. A failed query records a non-fatal failure and returns
  // an empty list, so the comparison that follows fails too.
  std::vector<std::string> Strings(const std::string& sql) {
    std::vector<std::string> out;
    auto rows = db_->Query(sql);
    EXPECT_TRUE(rows) << rows.error().Text();
    if (rows) {
      for (const auto& r : *rows) {
        std::string line;
        for (size_t i = 0; i < r.size(); ++i) {
          if (i) line += "|";
          line += r.Text(i);
        }
        out.push_back(line);
      }
    }
    return out;
  }
  std::string dir_;
  std::unique_ptr<DB> db_;
};

// Column lines: name|type|notnull|default|pk.
const std::map<std::string, std::vector<std::string>> kColumns = {
    {"schema_migrations", {"version|INTEGER|0||1", "applied_at|TEXT|1||0"}},
    {"accounts",
     {"id|TEXT|0||1", "kind|TEXT|1||0", "status|TEXT|1||0",
      "created_at|TEXT|1||0", "updated_at|TEXT|1||0"}},
    {"users",
     {"id|TEXT|0||1", "account_id|TEXT|1|'installation'|0",
      "display_name|TEXT|1||0", "email|TEXT|0||0", "role|TEXT|1||0",
      "disabled_at|TEXT|0||0", "created_at|TEXT|1||0", "updated_at|TEXT|1||0",
      "onboarding_tour_version|INTEGER|1|0|0", "is_superadmin|INTEGER|1|0|0"}},
    {"local_credentials",
     {"user_id|TEXT|0||1", "username|TEXT|1||0", "password_hash|TEXT|1||0",
      "password_set_at|TEXT|1||0", "must_change_password|INTEGER|1|0|0"}},
    {"sessions",
     {"id|TEXT|0||1", "user_id|TEXT|1||0", "channel|TEXT|1|'standalone'|0",
      "client_id|TEXT|0||0", "capabilities|TEXT|1|'[]'|0",
      "expires_at|TEXT|1||0", "created_at|TEXT|1||0", "last_seen_at|TEXT|1||0"}},
    {"email_verifications",
     {"id|TEXT|0||1", "account_id|TEXT|1||0", "user_id|TEXT|1||0",
      "token_hash|TEXT|1||0", "expires_at|TEXT|1||0", "consumed_at|TEXT|0||0",
      "created_at|TEXT|1||0"}},
    {"personal_access_tokens",
     {"id|TEXT|0||1", "owner_user_id|TEXT|1||0", "name|TEXT|1||0",
      "token_suffix|TEXT|1||0", "token_hash|TEXT|1||0", "scopes_json|TEXT|1||0",
      "created_at|TEXT|1||0", "last_used_at|TEXT|0||0", "expires_at|TEXT|0||0",
      "revoked_at|TEXT|0||0"}},
    {"admin_audit_log",
     {"id|TEXT|0||1", "actor_user_id|TEXT|1||0", "action|TEXT|1||0",
      "target_account_id|TEXT|0||0", "target_user_id|TEXT|0||0",
      "target_token_id|TEXT|0||0", "before_json|TEXT|1|'{}'|0",
      "after_json|TEXT|1|'{}'|0", "created_at|TEXT|1||0"}},
    {"recipes",
     {"id|TEXT|0||1", "owner_user_id|TEXT|1||0", "name|TEXT|1||0",
      "description|TEXT|1|''|0", "operations_json|TEXT|1||0",
      "output_fields_json|TEXT|0||0", "created_at|TEXT|1||0",
      "updated_at|TEXT|1||0"}},
    {"job_index",
     {"id|TEXT|0||1", "owner_user_id|TEXT|0||0", "anon_session_hash|TEXT|0||0",
      "created_at|TEXT|1||0"}},
    {"sources",
     {"id|TEXT|0||1", "owner_user_id|TEXT|1||0", "name|TEXT|1||0",
      "type|TEXT|1||0", "configuration_json|TEXT|1||0",
      "secrets_ciphertext|TEXT|1||0", "created_at|TEXT|1||0",
      "updated_at|TEXT|1||0"}},
    {"destinations",
     {"id|TEXT|0||1", "owner_user_id|TEXT|1||0", "name|TEXT|1||0",
      "type|TEXT|1||0", "configuration_json|TEXT|1||0",
      "secrets_ciphertext|TEXT|1||0", "created_at|TEXT|1||0",
      "updated_at|TEXT|1||0"}},
    {"notification_webhooks",
     {"id|TEXT|0||1", "owner_user_id|TEXT|1||0", "name|TEXT|1||0",
      "configuration_json|TEXT|1||0", "secrets_ciphertext|TEXT|1||0",
      "created_at|TEXT|1||0", "updated_at|TEXT|1||0"}},
    {"pipelines",
     {"id|TEXT|0||1", "owner_user_id|TEXT|1||0", "name|TEXT|1||0",
      "description|TEXT|1|''|0", "enabled|INTEGER|1|1|0",
      "kind|TEXT|1|'convert'|0", "source_id|TEXT|1||0",
      "source_resource_json|TEXT|1|'{}'|0", "transform_mode|TEXT|1||0",
      "recipe_id|TEXT|0||0", "recipe_name|TEXT|1|''|0",
      "operations_json|TEXT|1||0", "output_fields_json|TEXT|0||0",
      "transform_sql|TEXT|1|''|0", "output_format|TEXT|1||0",
      "target_crs|TEXT|1|''|0", "python_script|TEXT|1|''|0",
      "python_filename|TEXT|1|''|0", "destination_id|TEXT|1||0",
      "destination_target_json|TEXT|1|'{}'|0", "schedule_json|TEXT|1||0",
      "notifications_json|TEXT|1|'{}'|0", "next_run_at|TEXT|0||0",
      "created_at|TEXT|1||0", "updated_at|TEXT|1||0",
      "pipeline_json|TEXT|1|'{}'|0"}},
    {"pipeline_runs",
     {"id|TEXT|0||1", "pipeline_id|TEXT|1||0", "owner_user_id|TEXT|1||0",
      "trigger|TEXT|1||0", "status|TEXT|1||0", "queued_at|TEXT|1||0",
      "started_at|TEXT|0||0", "finished_at|TEXT|0||0", "snapshot_json|TEXT|1||0",
      "result_json|TEXT|0||0", "error_json|TEXT|0||0",
      "workspace_id|TEXT|1|''|0", "created_at|TEXT|1||0",
      "notifications_json|TEXT|0||0"}},
    {"gdrive_connections",
     {"id|TEXT|0||1", "owner_user_id|TEXT|1||0", "google_account_id|TEXT|1||0",
      "email|TEXT|1|''|0", "display_name|TEXT|1|''|0", "scopes|TEXT|1|''|0",
      "token_expiry|TEXT|0||0", "secrets_ciphertext|TEXT|1||0",
      "created_at|TEXT|1||0", "updated_at|TEXT|1||0"}},
    {"gdrive_oauth_states",
     {"state|TEXT|0||1", "owner_user_id|TEXT|1||0", "session_id|TEXT|1||0",
      "return_to|TEXT|1|'/'|0", "expires_at|TEXT|1||0", "created_at|TEXT|1||0"}},
};

// Named indexes: table|columns (with DESC where declared).
const std::map<std::string, std::string> kIndexes = {
    {"idx_accounts_kind", "accounts|kind"},
    {"idx_users_account", "users|account_id"},
    {"idx_sessions_user_id", "sessions|user_id"},
    {"idx_sessions_expires_at", "sessions|expires_at"},
    {"idx_email_verifications_user", "email_verifications|user_id"},
    {"idx_email_verifications_expires", "email_verifications|expires_at"},
    {"idx_pats_owner_created",
     "personal_access_tokens|owner_user_id,created_at DESC"},
    {"idx_admin_audit_created", "admin_audit_log|created_at DESC"},
    {"idx_admin_audit_account",
     "admin_audit_log|target_account_id,created_at DESC"},
    {"idx_recipes_owner_updated", "recipes|owner_user_id,updated_at DESC"},
    {"idx_job_index_owner", "job_index|owner_user_id"},
    {"idx_job_index_anon", "job_index|anon_session_hash"},
    {"idx_sources_owner_updated", "sources|owner_user_id,updated_at DESC"},
    {"idx_destinations_owner_updated",
     "destinations|owner_user_id,updated_at DESC"},
    {"idx_notification_webhooks_owner_updated",
     "notification_webhooks|owner_user_id,updated_at DESC"},
    {"idx_pipelines_owner_updated", "pipelines|owner_user_id,updated_at DESC"},
    {"idx_pipelines_owner_source", "pipelines|owner_user_id,source_id"},
    {"idx_pipelines_owner_dest", "pipelines|owner_user_id,destination_id"},
    {"idx_pipelines_enabled_next", "pipelines|enabled,next_run_at"},
    {"idx_pipeline_runs_pipeline_queued",
     "pipeline_runs|pipeline_id,queued_at DESC"},
    {"idx_pipeline_runs_owner", "pipeline_runs|owner_user_id"},
    {"idx_pipeline_runs_active", "pipeline_runs|pipeline_id,status"},
    {"idx_gdrive_connections_owner",
     "gdrive_connections|owner_user_id,updated_at DESC"},
    {"idx_gdrive_oauth_states_expires", "gdrive_oauth_states|expires_at"},
};

// Foreign keys: table|column|parent|on_delete.
const std::set<std::string> kForeignKeys = {
    "users|account_id|accounts|NO ACTION",
    "local_credentials|user_id|users|CASCADE",
    "sessions|user_id|users|CASCADE",
    "email_verifications|account_id|accounts|CASCADE",
    "email_verifications|user_id|users|CASCADE",
    "personal_access_tokens|owner_user_id|users|CASCADE",
    "recipes|owner_user_id|users|NO ACTION",
    "job_index|owner_user_id|users|NO ACTION",
    "sources|owner_user_id|users|NO ACTION",
    "destinations|owner_user_id|users|NO ACTION",
    "notification_webhooks|owner_user_id|users|NO ACTION",
    "pipelines|owner_user_id|users|NO ACTION",
    "pipeline_runs|pipeline_id|pipelines|CASCADE",
    "pipeline_runs|owner_user_id|users|NO ACTION",
    "gdrive_connections|owner_user_id|users|NO ACTION",
};

// Versions 1 to 30 are recorded except 21 and 22, which Build skips: 28 rows.
TEST_F(FreshDB, RecordsTwentyEightVersions) {
  std::vector<std::string> want;
  for (int v = 1; v <= 30; ++v) {
    if (v != 21 && v != 22) want.push_back(std::to_string(v));
  }
  EXPECT_EQ(Strings("SELECT version FROM schema_migrations ORDER BY version"),
            want);
  // The row count equals the table's 28 entries, including the two code entries that record their
  // own version.
  EXPECT_EQ(Migrations().size(), 28u);
  // Every applied_at must parse as a stamp and end in "Z".
  for (const auto& at : Strings("SELECT applied_at FROM schema_migrations")) {
    EXPECT_TRUE(timex::Parse(at)) << at;
    EXPECT_TRUE(at.ends_with("Z")) << at;
  }
}

// Compares whole sets and maps, so an extra or missing table, column, index or key fails as surely
// as a changed one.
TEST_F(FreshDB, TablesColumnsIndexesAndKeysAreExactlyTheStoredFormat) {
  std::set<std::string> tables;
  for (const auto& t : Strings(
           "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    tables.insert(t);
  }
  std::set<std::string> want_tables;
  for (const auto& [t, _] : kColumns) want_tables.insert(t);
  EXPECT_EQ(tables, want_tables);
  // The 17 tables include schema_migrations.
  EXPECT_EQ(tables.size(), 17u);

  // table_info lists columns in declaration order, so ADD COLUMN columns come last: users ends
  // with onboarding_tour_version (23) then is_superadmin (24). A TEXT primary key reports notnull
  // 0, since SQLite does not imply NOT NULL for it, and defaults come back as SQL text, hence '{}'
  // with its quotes.
  for (const auto& [table, cols] : kColumns) {
    EXPECT_EQ(Strings("SELECT name, type, \"notnull\", dflt_value, pk FROM "
                      "pragma_table_info('" + table + "')"),
              cols)
        << table;
  }

  std::map<std::string, std::string> indexes;
  // Indexes from CREATE INDEX keep their SQL text; automatic ones have none and are checked
  // separately.
  for (const auto& line : Strings(
           "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND "
           "sql IS NOT NULL")) {
    const auto bar = line.find('|');
    const std::string name = line.substr(0, bar);
    std::string cols;
    // key = 1 keeps only the indexed columns and drops the rowid that index_xinfo appends. A
    // descending column reads "updated_at|1" and becomes "updated_at DESC".
    for (const auto& c : Strings("SELECT name, \"desc\" FROM pragma_index_xinfo('" +
                                 name + "') WHERE key = 1 ORDER BY seqno")) {
      if (!cols.empty()) cols += ",";
      cols += c.substr(0, c.find('|')) + (c.ends_with("|1") ? " DESC" : "");
    }
    // line is "name|tbl_name", so the value becomes e.g. "sources|owner_user_id,updated_at DESC".
    indexes[name] = line.substr(bar + 1) + "|" + cols;
  }
  EXPECT_EQ(indexes, kIndexes);

  // The automatic indexes are exactly those of text primary keys and UNIQUE.
  std::set<std::string> autos;
  // Automatic indexes come from TEXT primary keys and UNIQUE. schema_migrations has none because
  // its INTEGER PRIMARY KEY is the rowid. A table with two, such as local_credentials, counts once
  // in the set.
  for (const auto& line : Strings(
           "SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND "
           "sql IS NULL")) {
    autos.insert(line);
  }
  std::set<std::string> want_autos;
  for (const auto& [t, _] : kColumns) {
    if (t != "schema_migrations") want_autos.insert(t);
  }
  EXPECT_EQ(autos, want_autos);

  // Each line reads "table|from|parent|on_delete"; a reference without ON DELETE reports NO
  // ACTION. Tables without references, such as gdrive_oauth_states, add nothing.
  std::set<std::string> fks;
  for (const auto& table : tables) {
    for (const auto& line :
         Strings("SELECT '" + table + "', \"from\", \"table\", on_delete FROM "
                 "pragma_foreign_key_list('" + table + "')")) {
      fks.insert(line);
    }
  }
  EXPECT_EQ(fks, kForeignKeys);
}

TEST_F(FreshDB, ChecksUniquenessAndDeletionRulesHold) {
  auto exec = [&](const std::string& sql) { return db_->Exec(sql); };
  // u1 omits account_id and so takes 'installation'. Since the 'nope' case below shows references
  // are enforced, this insert passing also shows the fresh database holds that account row.
  ASSERT_TRUE(exec("INSERT INTO users (id, display_name, role, created_at, "
                   "updated_at) VALUES ('u1', 'U', 'admin', 't', 't')"));
  // A statement the database must refuse, and the error tag it must carry.
  struct Case {
    std::string sql;
    std::string_view tag;
  } refused[] = {
      {"INSERT INTO sources VALUES ('s', 'u1', 'n', 'ftp', '{}', '', 't', 't')",
       kCheckTag},
      {"INSERT INTO destinations VALUES ('d', 'u1', 'n', 'url', '{}', '', 't', "
       "'t')",
       kCheckTag},
      {"INSERT INTO pipelines (id, owner_user_id, name, source_id, "
       "transform_mode, operations_json, output_format, destination_id, "
       "schedule_json, created_at, updated_at) VALUES ('p', 'u1', 'n', 's', "
       "'python', '[]', 'gpkg', 'd', '{}', 't', 't')",
       kCheckTag},
      {"INSERT INTO users (id, display_name, role, created_at, updated_at) "
       "VALUES ('u2', 'U', 'owner', 't', 't')",
       kCheckTag},
      {"INSERT INTO users (id, account_id, display_name, role, created_at, "
       "updated_at) VALUES ('u2', 'nope', 'U', 'member', 't', 't')",
       kForeignKeyTag},
  };
  // In turn: 'ftp' is no source kind, 'url' is a source kind but no destination kind, 'python' is
  // no transform mode, 'owner' is no role, and 'nope' is no account.
  for (const auto& c : refused) {
    auto r = exec(c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_TRUE(encerr::Is(r.error(), c.tag)) << r.error().Text();
  }
  // Every final type value is accepted.
  for (const char* t :
       {"url", "http", "featureserver", "s3", "azureblob", "gdrive", "hub",
        "qfieldcloud", "merginmaps", "postgis", "sqlserver", "mysql", "oracle",
        "bigquery", "snowflake", "geoserver", "geonode", "ogcfeatures", "stac",
        "ckan"}) {
    // Distinct ids s-<kind> keep the primary key from colliding. An empty ciphertext passes, since
    // NOT NULL forbids only NULL. The list matches every name in kSourceKinds.
    EXPECT_TRUE(db_->Exec("INSERT INTO sources VALUES (?, 'u1', 'n', ?, '{}', "
                          "'', 't', 't')",
                          std::string("s-") + t, t))
        << t;
  }
  // Every name in kDestinationKinds, each under its own id.
  for (const char* t : {"postgis", "sqlserver", "mysql", "oracle", "bigquery",
                        "snowflake", "s3", "azureblob", "gdrive", "sftp", "hub",
                        "geoserver", "geonode", "webhook"}) {
    EXPECT_TRUE(db_->Exec("INSERT INTO destinations VALUES (?, 'u1', 'n', ?, "
                          "'{}', '', 't', 't')",
                          std::string("d-") + t, t))
        << t;
  }
  ASSERT_TRUE(exec("INSERT INTO local_credentials VALUES ('u1', 'Alice', 'h', "
                   "'t', 0)"));
  ASSERT_TRUE(exec("INSERT INTO users (id, display_name, role, created_at, "
                   "updated_at) VALUES ('u2', 'U', 'member', 't', 't')"));
  // Refused as a duplicate under COLLATE NOCASE even though it belongs to another user.
  auto dup = exec("INSERT INTO local_credentials VALUES ('u2', 'aLICE', 'h', "
                  "'t', 0)");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(encerr::Is(dup.error(), kUniqueTag));

  // Credentials, sessions, verifications and tokens go with the user; owned
  // rows elsewhere keep the user from being deleted.
  ASSERT_TRUE(exec("INSERT INTO local_credentials VALUES ('u2', 'bob', 'h', 't', 0)"));
  ASSERT_TRUE(exec("INSERT INTO sessions (id, user_id, expires_at, created_at, "
                   "last_seen_at) VALUES ('s2', 'u2', 't', 't', 't')"));
  ASSERT_TRUE(exec("INSERT INTO email_verifications VALUES ('e2', "
                   "'installation', 'u2', 'th', 't', NULL, 't')"));
  ASSERT_TRUE(exec("INSERT INTO personal_access_tokens (id, owner_user_id, name, "
                   "token_suffix, token_hash, scopes_json, created_at) VALUES "
                   "('t2', 'u2', 'n', 'abcd', 'h2', '[]', 't')"));
  // Deleting u2 cascades to its credentials, session, verification and token.
  ASSERT_TRUE(exec("DELETE FROM users WHERE id = 'u2'"));
  for (const char* t : {"local_credentials", "sessions", "email_verifications",
                        "personal_access_tokens"}) {
    // Only local_credentials still has a row, u1's 'Alice'.
    EXPECT_EQ((*db_->QueryRow(std::string("SELECT COUNT(1) FROM ") + t))->Int(0),
              t == std::string("local_credentials") ? 1 : 0)
        << t;
  }
  // u1 owns sources and destinations rows whose NO ACTION references block the delete.
  auto owner = exec("DELETE FROM users WHERE id = 'u1'");
  ASSERT_FALSE(owner);
  EXPECT_TRUE(encerr::Is(owner.error(), kForeignKeyTag));

  // 'sql' is accepted as a transform mode where 'python' was refused. 's' and 'd' need no matching
  // rows, since those columns are not references.
  ASSERT_TRUE(exec("INSERT INTO pipelines (id, owner_user_id, name, source_id, "
                   "transform_mode, operations_json, output_format, "
                   "destination_id, schedule_json, created_at, updated_at) "
                   "VALUES ('p', 'u1', 'n', 's', 'sql', '[]', 'gpkg', 'd', "
                   "'{}', 't', 't')"));
  ASSERT_TRUE(exec("INSERT INTO pipeline_runs (id, pipeline_id, owner_user_id, "
                   "trigger, status, queued_at, snapshot_json, created_at) "
                   "VALUES ('r', 'p', 'u1', 'manual', 'queued', 't', '{}', 't')"));
  ASSERT_TRUE(exec("DELETE FROM pipelines WHERE id = 'p'"));
  // The run went with its pipeline through ON DELETE CASCADE.
  EXPECT_EQ((*db_->QueryRow("SELECT COUNT(1) FROM pipeline_runs"))->Int(0), 0);
}

}  // namespace
}  // namespace mirelo::appdb
