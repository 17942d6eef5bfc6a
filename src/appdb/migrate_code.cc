// The migrations written as code (13 and 19).
#include "appdb/db.h"
#include "appdb/schema.h"

namespace mirelo::appdb {
namespace {

// Foreign keys off outside the transaction (the pragma has no effect inside
// one), so dropping a rebuilt table leaves the rows pointing at it alone;
// foreign_key_check proves every reference still holds before the commit.
// The rollback always happens before foreign keys are switched on again.
Status InCodeFrame(Conn& conn, int version,
                   const std::function<Status(Tx&)>& statements) {
  return conn.WithConnection([&](Session& s) -> Status {
    MIRELO_RETURN_IF_ERROR(s.Exec("PRAGMA foreign_keys = OFF"));
    // Declared before rollback, so its destructor runs after Rollback's because C++ destroys
    // locals in reverse order; this holds on every return path, including early returns from the
    // macros.
    struct KeysOn {
      Session& s;
      // Fails only on a broken connection, which the next statement reports.
      ~KeysOn() { (void)s.Exec("PRAGMA foreign_keys = ON"); }
    } keys_on{s};
    // IMMEDIATE takes the write lock at once, so a lock conflict shows up here before any
    // statement of the migration has run.
    MIRELO_RETURN_IF_ERROR(s.Exec("BEGIN IMMEDIATE"));
    struct Rollback {
      Session& s;
      bool committed = false;
      ~Rollback() {
        // The migration's own failure is what the caller gets; a failed
        // rollback leaves the transaction open for the next BEGIN to report.
        if (!committed && s.InTransaction()) (void)s.Exec("ROLLBACK");
      }
    } rollback{s};
    MIRELO_RETURN_IF_ERROR(statements(s));
    // With keys off, the rebuild itself reports no broken references; this check is what fails the
    // migration, for example when a users row's account_id names no account.
    MIRELO_RETURN_IF_ERROR(AssertNoForeignKeyViolations(s));
    // The version row is written in the same transaction, so a version is recorded only when its
    // statements commit.
    MIRELO_RETURN_IF_ERROR(
        s.Exec("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)",
               version, timex::NowStamp(timex::SystemClock())));
    MIRELO_RETURN_IF_ERROR(s.Exec("COMMIT"));
    // Set only after COMMIT succeeds; if COMMIT fails, Rollback still undoes the open transaction.
    rollback.committed = true;
    return Ok();
  });
}

// The users layout with a required account_id, defaulting to the installation account so that rows
// inserted without one stay valid.
constexpr const char* kUsersV13 = R"sql(CREATE TABLE users_v13 (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL DEFAULT 'installation' REFERENCES accounts(id),
  display_name TEXT NOT NULL,
  email TEXT,
  role TEXT NOT NULL CHECK (role IN ('admin', 'member')),
  disabled_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql";

constexpr const char* kPipelinesV19 = R"sql(CREATE TABLE pipelines_v19 (
  id TEXT PRIMARY KEY,
  owner_user_id TEXT NOT NULL REFERENCES users(id),
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  kind TEXT NOT NULL DEFAULT 'convert',
  source_id TEXT NOT NULL,
  source_resource_json TEXT NOT NULL DEFAULT '{}',
  transform_mode TEXT NOT NULL CHECK (transform_mode IN ('recipe', 'manual', 'sql')),
  recipe_id TEXT,
  recipe_name TEXT NOT NULL DEFAULT '',
  operations_json TEXT NOT NULL,
  output_fields_json TEXT,
  transform_sql TEXT NOT NULL DEFAULT '',
  output_format TEXT NOT NULL,
  target_crs TEXT NOT NULL DEFAULT '',
  python_script TEXT NOT NULL DEFAULT '',
  python_filename TEXT NOT NULL DEFAULT '',
  destination_id TEXT NOT NULL,
  destination_target_json TEXT NOT NULL DEFAULT '{}',
  schedule_json TEXT NOT NULL,
  notifications_json TEXT NOT NULL DEFAULT '{}',
  next_run_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql";

// Every column copied from the old pipelines table; transform_sql is left out because the old
// table lacks it, and it is filled separately.
constexpr const char* kPipelineColumns =
    "id, owner_user_id, name, description, enabled, kind, source_id, "
    "source_resource_json, transform_mode, recipe_id, recipe_name, "
    "operations_json, output_fields_json, output_format, target_crs, "
    "python_script, python_filename, destination_id, destination_target_json, "
    "schedule_json, notifications_json, next_run_at, created_at, updated_at";

struct AccountIDInfo {
  bool exists = false;
  bool not_null = false;
};

Result<AccountIDInfo> UsersAccountIDInfo(Session& tx) {
  AccountIDInfo info;
  MIRELO_ASSIGN_OR_RETURN(Rows rows, tx.Query("PRAGMA table_info(users)"));
  for (const Row& r : rows) {
    if (r.Text("name") == "account_id") {
      info.exists = true;
      info.not_null = r.Int("notnull") == 1;
    }
  }
  return info;
}

}  // namespace

Status ApplyMigration13(Conn& conn) {
  return InCodeFrame(conn, 13, [](Tx& tx) -> Status {
    // Creates accounts and its installation row only where missing, so a database that already has
    // them keeps its own rows.
    MIRELO_RETURN_IF_ERROR(ExecStatements(tx, R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('installation', 'customer')),
  status TEXT NOT NULL CHECK (status IN ('pending_verification', 'active', 'disabled')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_accounts_kind ON accounts(kind);
INSERT INTO accounts (id, kind, status, created_at, updated_at)
  SELECT 'installation', 'installation', 'active', '1970-01-01T00:00:00Z', '1970-01-01T00:00:00Z'
  WHERE NOT EXISTS (SELECT 1 FROM accounts WHERE id = 'installation')
)sql"));
    MIRELO_ASSIGN_OR_RETURN(AccountIDInfo info, UsersAccountIDInfo(tx));
    // A NOT NULL account_id is left as it is; a missing or nullable one forces a rebuild. For
    // example, existing values '' and NULL become 'installation' through the CASE, while any other
    // value is copied as is and must name an account for the check to pass.
    if (!info.exists || !info.not_null) {
      const std::string account =
          info.exists ? "CASE WHEN account_id IS NULL OR account_id = '' "
                        "THEN 'installation' ELSE account_id END"
                      : "'installation'";
      // Removes any table already named users_v13 so the CREATE below cannot collide with it.
      MIRELO_RETURN_IF_ERROR(tx.Exec("DROP TABLE IF EXISTS users_v13"));
      MIRELO_RETURN_IF_ERROR(tx.Exec(kUsersV13));
      MIRELO_RETURN_IF_ERROR(tx.Exec(
          "INSERT INTO users_v13 (id, account_id, display_name, email, role, "
          "disabled_at, created_at, updated_at) SELECT id, " + account +
          ", display_name, email, role, disabled_at, created_at, updated_at "
          "FROM users"));
      // With foreign keys off, dropping users neither cascades to nor fails on the sessions,
      // credentials and other rows that reference users; after the rename they refer to the new
      // table by name.
      MIRELO_RETURN_IF_ERROR(tx.Exec("DROP TABLE users"));
      MIRELO_RETURN_IF_ERROR(tx.Exec("ALTER TABLE users_v13 RENAME TO users"));
    }
    // Runs after the rename so the index lands on the final users table.
    return ExecStatements(tx, R"sql(
CREATE INDEX IF NOT EXISTS idx_users_account ON users(account_id);
CREATE TABLE IF NOT EXISTS email_verifications (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  expires_at TEXT NOT NULL,
  consumed_at TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_email_verifications_user ON email_verifications(user_id);
CREATE INDEX IF NOT EXISTS idx_email_verifications_expires ON email_verifications(expires_at)
)sql");
  });
}

Status ApplyMigration19(Conn& conn) {
  return InCodeFrame(conn, 19, [](Tx& tx) -> Status {
    // Same rebuild as 13: new table, copy, drop, rename, inside the frame with foreign keys off,
    // so pipeline_runs rows that reference pipelines survive.
    MIRELO_RETURN_IF_ERROR(tx.Exec(kPipelinesV19));
    MIRELO_RETURN_IF_ERROR(tx.Exec(
        std::string("INSERT INTO pipelines_v19 (") + kPipelineColumns +
        ", transform_sql) SELECT " + kPipelineColumns + ", '' FROM pipelines"));
    MIRELO_RETURN_IF_ERROR(tx.Exec("DROP TABLE pipelines"));
    MIRELO_RETURN_IF_ERROR(tx.Exec("ALTER TABLE pipelines_v19 RENAME TO pipelines"));
    // Dropping the old table also dropped its indexes, so they are created again on the renamed
    // table, with no IF NOT EXISTS because none can remain.
    return ExecStatements(tx, R"sql(
CREATE INDEX idx_pipelines_owner_updated ON pipelines(owner_user_id, updated_at DESC);
CREATE INDEX idx_pipelines_owner_source ON pipelines(owner_user_id, source_id);
CREATE INDEX idx_pipelines_owner_dest ON pipelines(owner_user_id, destination_id);
CREATE INDEX idx_pipelines_enabled_next ON pipelines(enabled, next_run_at)
)sql");
  });
}

}  // namespace mirelo::appdb
