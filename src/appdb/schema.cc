/*
 * Builds the ordered migration table that Migrations hands out: versions 1 to 30, with no 21 or
 * 22. Most entries are SQL texts. Fixed strings add one-off tables and columns, and generated
 * statements create and widen the sources and destinations tables. TypeList picks a version's
 * kinds for the CHECK on type, SavedTable and SavedIndex lay out the shared shape, and Rebuild
 * copies the rows into a table whose CHECK allows that version's kinds. Versions 13 and 19 are
 * ApplyMigration13 and ApplyMigration19, with empty SQL. Build runs once, on the first call to
 * Migrations.
 */
#include "appdb/schema.h"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string_view>

namespace mirelo::appdb {
namespace {

// Allowed type values in their final order, with the version that added
// each; a rebuild at version v allows those added at or before v.
struct Kind {
  // The type value exactly as it is quoted into the CHECK list.
  const char* name;
  // The first version whose CHECK accepts this name; TypeList leaves it out of any earlier
  // version.
  int since;
};

// Source kinds in list order, not version order: at version 6 TypeList gives "'url',
// 'featureserver', 's3', 'qfieldcloud', 'merginmaps'", skipping http (14), azureblob (28), gdrive
// (29) and hub (8).
constexpr Kind kSourceKinds[] = {
    {"url", 4},       {"http", 14},       {"featureserver", 4}, {"s3", 4},
    {"azureblob", 28}, {"gdrive", 29},    {"hub", 8},           {"qfieldcloud", 6},
    {"merginmaps", 6}, {"postgis", 11},   {"sqlserver", 15},    {"mysql", 16},
    {"oracle", 16},   {"bigquery", 17},   {"snowflake", 18},    {"geoserver", 11},
    {"geonode", 11},  {"ogcfeatures", 25}, {"stac", 26},        {"ckan", 27},
};

// Destination kinds; at version 3, when the table is first created, TypeList gives "'postgis',
// 's3', 'sftp'".
constexpr Kind kDestinationKinds[] = {
    {"postgis", 3},   {"sqlserver", 15}, {"mysql", 16},     {"oracle", 16},
    {"bigquery", 17}, {"snowflake", 18}, {"s3", 3},         {"azureblob", 28},
    {"gdrive", 29},   {"sftp", 3},       {"hub", 8},        {"geoserver", 9},
    {"geonode", 10},  {"webhook", 12},
};

// Joins the quoted names of every kind added at or before version, in array order, with ", ",
// ready to sit inside IN (...).
template <size_t N>
std::string TypeList(const Kind (&kinds)[N], int version) {
  std::string out;
  for (const Kind& k : kinds) {
    // Leaving out later kinds lets a fresh database, replaying every version in turn, get at each
    // step the same CHECK that version had.
    if (k.since > version) continue;
    if (!out.empty()) out += ", ";
    out += "'" + std::string(k.name) + "'";
  }
  return out;
}

// Named on both sides of the copy in Rebuild, so columns are matched by name, not by position.
constexpr const char* kSavedColumns =
    "id, owner_user_id, name, type, configuration_json, secrets_ciphertext, "
    "created_at, updated_at";

// sources and destinations share one shape.
std::string SavedTable(const std::string& name, const std::string& types) {
  // The name and the type list are built from this file's constants only. No index is made here,
  // so Rebuild can add it after the rename.
  return "CREATE TABLE " + name +
         " (\n"
         "  id TEXT PRIMARY KEY,\n"
         "  owner_user_id TEXT NOT NULL REFERENCES users(id),\n"
         "  name TEXT NOT NULL,\n"
         "  type TEXT NOT NULL CHECK (type IN (" + types + ")),\n"
         "  configuration_json TEXT NOT NULL,\n"
         "  secrets_ciphertext TEXT NOT NULL,\n"
         "  created_at TEXT NOT NULL,\n"
         "  updated_at TEXT NOT NULL\n"
         ");\n";
}

// Serves owner listings ordered newest first; the index name comes from the table name, e.g.
// idx_sources_owner_updated.
std::string SavedIndex(const std::string& table) {
  return "CREATE INDEX idx_" + table + "_owner_updated ON " + table +
         "(owner_user_id, updated_at DESC);\n";
}

// Version 4 creates sources with url, featureserver and s3 allowed.
std::string CreateSources(int v) {
  return SavedTable("sources", TypeList(kSourceKinds, v)) + SavedIndex("sources");
}
// Version 3 creates destinations with postgis, s3 and sftp allowed.
std::string CreateDestinations(int v) {
  return SavedTable("destinations", TypeList(kDestinationKinds, v)) +
         SavedIndex("destinations");
}

// Create <table>_v<v>, copy every row, drop the old table, rename, index.
std::string Rebuild(const std::string& table, int v) {
  // Temporary name such as sources_v6, unique per version so rebuilds of different versions never
  // collide.
  const std::string tmp = table + "_v" + std::to_string(v);
  // Any table name other than "sources" gets the destination kinds.
  const std::string types = table == "sources" ? TypeList(kSourceKinds, v)
                                               : TypeList(kDestinationKinds, v);
  // SQLite's ALTER TABLE cannot change a CHECK constraint, hence copying into a new table.
  // Dropping the old table also drops its index, which frees idx_<table>_owner_updated for
  // SavedIndex after the rename. Because a kind never disappears from a later list, every copied
  // row passes the wider CHECK.
  return SavedTable(tmp, types) + "INSERT INTO " + tmp + " (" + kSavedColumns +
         ") SELECT " + kSavedColumns + " FROM " + table + ";\n" +
         "DROP TABLE " + table + ";\n" + "ALTER TABLE " + tmp + " RENAME TO " +
         table + ";\n" + SavedIndex(table);
}

// The base schema. Usernames in local_credentials are unique without regard to case, through
// COLLATE NOCASE, so 'Alice' and 'aLICE' collide.
constexpr const char* kMigration1 = R"sql(
CREATE TABLE users (
  id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  email TEXT,
  role TEXT NOT NULL CHECK (role IN ('admin', 'member')),
  disabled_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE local_credentials (
  user_id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  username TEXT NOT NULL COLLATE NOCASE,
  password_hash TEXT NOT NULL,
  password_set_at TEXT NOT NULL,
  must_change_password INTEGER NOT NULL DEFAULT 0,
  UNIQUE (username)
);
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  channel TEXT NOT NULL DEFAULT 'standalone',
  client_id TEXT,
  capabilities TEXT NOT NULL DEFAULT '[]',
  expires_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL
);
CREATE INDEX idx_sessions_user_id ON sessions(user_id);
CREATE INDEX idx_sessions_expires_at ON sessions(expires_at);
CREATE TABLE recipes (
  id TEXT PRIMARY KEY,
  owner_user_id TEXT NOT NULL REFERENCES users(id),
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  operations_json TEXT NOT NULL,
  output_fields_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_recipes_owner_updated ON recipes(owner_user_id, updated_at DESC);
CREATE TABLE job_index (
  id TEXT PRIMARY KEY,
  owner_user_id TEXT NOT NULL REFERENCES users(id),
  created_at TEXT NOT NULL
);
CREATE INDEX idx_job_index_owner ON job_index(owner_user_id)
)sql";

// Rebuilds job_index so owner_user_id may be NULL and adds anon_session_hash. Copied rows get NULL
// there, and the index dropped with the old table is created again under the same name.
constexpr const char* kMigration2 = R"sql(
CREATE TABLE job_index_v2 (
  id TEXT PRIMARY KEY,
  owner_user_id TEXT REFERENCES users(id),
  anon_session_hash TEXT,
  created_at TEXT NOT NULL
);
INSERT INTO job_index_v2 (id, owner_user_id, created_at)
  SELECT id, owner_user_id, created_at FROM job_index;
DROP TABLE job_index;
ALTER TABLE job_index_v2 RENAME TO job_index;
CREATE INDEX idx_job_index_owner ON job_index(owner_user_id);
CREATE INDEX idx_job_index_anon ON job_index(anon_session_hash)
)sql";

// In pipelines, source_id and destination_id are plain text without REFERENCES, so the database
// does not stop a source or destination from being deleted. Runs are removed along with their
// pipeline.
constexpr const char* kMigration5 = R"sql(
CREATE TABLE pipelines (
  id TEXT PRIMARY KEY,
  owner_user_id TEXT NOT NULL REFERENCES users(id),
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  source_id TEXT NOT NULL,
  source_resource_json TEXT NOT NULL DEFAULT '{}',
  transform_mode TEXT NOT NULL CHECK (transform_mode IN ('recipe', 'manual')),
  recipe_id TEXT,
  recipe_name TEXT NOT NULL DEFAULT '',
  operations_json TEXT NOT NULL,
  output_fields_json TEXT,
  output_format TEXT NOT NULL,
  target_crs TEXT NOT NULL DEFAULT '',
  destination_id TEXT NOT NULL,
  destination_target_json TEXT NOT NULL DEFAULT '{}',
  schedule_json TEXT NOT NULL,
  next_run_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_pipelines_owner_updated ON pipelines(owner_user_id, updated_at DESC);
CREATE INDEX idx_pipelines_owner_source ON pipelines(owner_user_id, source_id);
CREATE INDEX idx_pipelines_owner_dest ON pipelines(owner_user_id, destination_id);
CREATE INDEX idx_pipelines_enabled_next ON pipelines(enabled, next_run_at);
CREATE TABLE pipeline_runs (
  id TEXT PRIMARY KEY,
  pipeline_id TEXT NOT NULL REFERENCES pipelines(id) ON DELETE CASCADE,
  owner_user_id TEXT NOT NULL REFERENCES users(id),
  trigger TEXT NOT NULL CHECK (trigger IN ('manual', 'scheduled', 'retry')),
  status TEXT NOT NULL CHECK (status IN ('queued', 'running', 'succeeded', 'failed', 'cancelled')),
  queued_at TEXT NOT NULL,
  started_at TEXT,
  finished_at TEXT,
  snapshot_json TEXT NOT NULL,
  result_json TEXT,
  error_json TEXT,
  workspace_id TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX idx_pipeline_runs_pipeline_queued ON pipeline_runs(pipeline_id, queued_at DESC);
CREATE INDEX idx_pipeline_runs_owner ON pipeline_runs(owner_user_id);
CREATE INDEX idx_pipeline_runs_active ON pipeline_runs(pipeline_id, status)
)sql";

// SQLite accepts ADD COLUMN with NOT NULL only with a non-null default, so existing pipelines get
// ''.
constexpr const char* kMigration7 = R"sql(
ALTER TABLE pipelines ADD COLUMN python_script TEXT NOT NULL DEFAULT '';
ALTER TABLE pipelines ADD COLUMN python_filename TEXT NOT NULL DEFAULT ''
)sql";

// notification_webhooks has no type column and so no CHECK to rebuild. The runs'
// notifications_json may be NULL, which is what runs recorded before this version hold.
constexpr const char* kMigration12Rest = R"sql(
ALTER TABLE pipelines ADD COLUMN notifications_json TEXT NOT NULL DEFAULT '{}';
ALTER TABLE pipeline_runs ADD COLUMN notifications_json TEXT;
CREATE TABLE notification_webhooks (
  id TEXT PRIMARY KEY,
  owner_user_id TEXT NOT NULL REFERENCES users(id),
  name TEXT NOT NULL,
  configuration_json TEXT NOT NULL,
  secrets_ciphertext TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_notification_webhooks_owner_updated ON notification_webhooks(owner_user_id, updated_at DESC)
)sql";

// The UNIQUE token_hash gets an automatic index, and a user's tokens are deleted along with the
// user.
constexpr const char* kMigration20 = R"sql(
CREATE TABLE personal_access_tokens (
  id TEXT PRIMARY KEY,
  owner_user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  token_suffix TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  scopes_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  last_used_at TEXT,
  expires_at TEXT,
  revoked_at TEXT
);
CREATE INDEX idx_pats_owner_created ON personal_access_tokens(owner_user_id, created_at DESC)
)sql";

// Only users present at this version get 1; users inserted later start from the default 0.
constexpr const char* kMigration23 = R"sql(
ALTER TABLE users ADD COLUMN onboarding_tour_version INTEGER NOT NULL DEFAULT 0;
UPDATE users SET onboarding_tour_version = 1
)sql";

// The first administrator of the installation account becomes superadmin.
// Creation stamps are ordered as times (stamp_key), not as text, since
// stored stamps drop trailing fraction zeros; the raw text and the id break
// remaining ties.
constexpr const char* kMigration24 = R"sql(
ALTER TABLE users ADD COLUMN is_superadmin INTEGER NOT NULL DEFAULT 0;
CREATE TABLE admin_audit_log (
  id TEXT PRIMARY KEY,
  actor_user_id TEXT NOT NULL,
  action TEXT NOT NULL,
  target_account_id TEXT,
  target_user_id TEXT,
  target_token_id TEXT,
  before_json TEXT NOT NULL DEFAULT '{}',
  after_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL
);
CREATE INDEX idx_admin_audit_created ON admin_audit_log(created_at DESC);
CREATE INDEX idx_admin_audit_account ON admin_audit_log(target_account_id, created_at DESC);
UPDATE users SET is_superadmin = 1 WHERE id = (
  SELECT u.id FROM users u JOIN accounts a ON a.id = u.account_id
  WHERE u.role = 'admin' AND a.kind = 'installation'
  ORDER BY stamp_key(u.created_at), u.created_at, u.id LIMIT 1
)
)sql";

// One connection per owner and Google account, enforced by UNIQUE. The OAuth state rows are keyed
// by the state text, and their owner_user_id carries no REFERENCES.
constexpr const char* kMigration29Rest = R"sql(
CREATE TABLE gdrive_connections (
  id TEXT PRIMARY KEY,
  owner_user_id TEXT NOT NULL REFERENCES users(id),
  google_account_id TEXT NOT NULL,
  email TEXT NOT NULL DEFAULT '',
  display_name TEXT NOT NULL DEFAULT '',
  scopes TEXT NOT NULL DEFAULT '',
  token_expiry TEXT,
  secrets_ciphertext TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (owner_user_id, google_account_id)
);
CREATE INDEX idx_gdrive_connections_owner ON gdrive_connections(owner_user_id, updated_at DESC);
CREATE TABLE gdrive_oauth_states (
  state TEXT PRIMARY KEY,
  owner_user_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  return_to TEXT NOT NULL DEFAULT '/',
  expires_at TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX idx_gdrive_oauth_states_expires ON gdrive_oauth_states(expires_at)
)sql";

// Entries are pushed in ascending version, the order Migrations promises; gaps such as 21 and 22
// simply have no entry.
std::vector<Migration> Build() {
  std::vector<Migration> m;
  // SQL entries carry no code operation.
  auto add = [&](int v, std::string sql) { m.push_back({v, std::move(sql), nullptr}); };
  add(1, kMigration1);
  add(2, kMigration2);
  add(3, CreateDestinations(3));
  add(4, CreateSources(4));
  add(5, kMigration5);
  add(6, Rebuild("sources", 6) +
             "ALTER TABLE pipelines ADD COLUMN kind TEXT NOT NULL DEFAULT 'convert'");
  add(7, kMigration7);
  // Version 8 adds hub to both tables.
  add(8, Rebuild("sources", 8) + Rebuild("destinations", 8));
  add(9, Rebuild("destinations", 9));
  add(10, Rebuild("destinations", 10));
  add(11, Rebuild("sources", 11));
  add(12, Rebuild("destinations", 12) + kMigration12Rest);
  // A code entry with empty SQL; the operation records version 13 itself.
  m.push_back({13, "", &ApplyMigration13});
  add(14, Rebuild("sources", 14));
  add(15, Rebuild("sources", 15) + Rebuild("destinations", 15));
  add(16, Rebuild("sources", 16) + Rebuild("destinations", 16));
  add(17, Rebuild("sources", 17) + Rebuild("destinations", 17));
  add(18, Rebuild("sources", 18) + Rebuild("destinations", 18));
  m.push_back({19, "", &ApplyMigration19});
  add(20, kMigration20);
  add(23, kMigration23);
  add(24, kMigration24);
  add(25, Rebuild("sources", 25));
  add(26, Rebuild("sources", 26));
  add(27, Rebuild("sources", 27));
  add(28, Rebuild("sources", 28) + Rebuild("destinations", 28));
  // Adds gdrive to both tables together with the Drive connection tables.
  add(29, Rebuild("sources", 29) + Rebuild("destinations", 29) + kMigration29Rest);
  add(30, "ALTER TABLE pipelines ADD COLUMN pipeline_json TEXT NOT NULL DEFAULT '{}'");
  return m;
}

}  // namespace

// A function-local static is built once, and that start is thread-safe, so concurrent first calls
// share one table.
const std::vector<Migration>& Migrations() {
  static const std::vector<Migration> kMigrations = Build();
  return kMigrations;
}

}  // namespace mirelo::appdb
