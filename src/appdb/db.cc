/*
 * Opens the application's SQLite database inside a data directory, switches on foreign keys and
 * WAL, and applies pending schema migrations in list order. Each migration either runs its own
 * apply function on the connection, or runs its SQL text statement by statement and records its
 * version in one transaction. Versions already present in schema_migrations are skipped, so
 * opening again only runs what is new. After opening, the DB keeps a small job index. Each row is
 * owned by a user id or by an anonymous session hash. After Close, the index methods do nothing.
 */
#include "appdb/db.h"

#include "appdb/schema.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"

namespace mirelo::appdb {
namespace {

std::string MigrationContext(int version) {
  return "migration " + std::to_string(version);
}

Status Record(Session& tx, int version) {
  MIRELO_RETURN_IF_ERROR(
      tx.Exec("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)",
              version, timex::NowStamp(timex::SystemClock())));
  return Ok();
}

}  // namespace

// Splits on every semicolon without regard to quoting, so migration SQL must not contain one
// inside a literal. For example, "A; ;B;" runs A and then B, and skips the blank pieces.
Status ExecStatements(Session& tx, std::string_view text) {
  while (!text.empty()) {
    size_t semi = text.find(';');
    std::string_view piece = strx::TrimSpace(text.substr(0, semi));
    text = semi == std::string_view::npos ? "" : text.substr(semi + 1);
    if (piece.empty()) continue;
    MIRELO_RETURN_IF_ERROR(tx.Exec(piece));
  }
  return Ok();
}

Status AssertNoForeignKeyViolations(Session& tx) {
  MIRELO_ASSIGN_OR_RETURN(auto row, tx.QueryRow("PRAGMA foreign_key_check"));
  if (!row) return Ok();
  return Fail("foreign_key_check: table=" + row->Text(0) + " rowid=" +
              row->Text(1) + " parent=" + row->Text(2) + " fkid=" + row->Text(3));
}

Status MigrateThrough(Conn& conn, int through) {
  if (auto r = conn.Exec(
          "CREATE TABLE IF NOT EXISTS schema_migrations ("
          "version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)");
      !r) {
    return Fail(encerr::Error::Wrap("schema_migrations", r.error()));
  }
  for (const Migration& m : Migrations()) {
    // A through value of 0 applies every migration. Otherwise the loop stops at the first version
    // above through, which relies on Migrations() listing versions in ascending order.
    if (through > 0 && m.version > through) return Ok();
    auto count = conn.QueryRow(
        "SELECT COUNT(1) FROM schema_migrations WHERE version = ?", m.version);
    if (!count) {
      return Fail(encerr::Error::Wrap(
          "migration version " + std::to_string(m.version), count.error()));
    }
    if ((*count)->Int(0) > 0) continue;
    // Migrations that have an apply function are not recorded by this loop.
    if (m.apply != nullptr) {
      if (auto st = m.apply(conn); !st) {
        return Fail(encerr::Error::Wrap(MigrationContext(m.version), st.error()));
      }
      continue;
    }
    // The statements and the version record share one transaction, so a failing statement leaves
    // the version unrecorded and due to run again.
    auto st = conn.Transaction([&](Tx& tx) -> Status {
      if (auto e = ExecStatements(tx, m.sql); !e) {
        return Fail(encerr::Error::Wrap(MigrationContext(m.version), e.error()));
      }
      if (auto r = Record(tx, m.version); !r) {
        return Fail(encerr::Error::Wrap(MigrationContext(m.version) + " record",
                                        r.error()));
      }
      return Ok();
    });
    if (!st) return st;
  }
  return Ok();
}

std::string DB::Path(const std::string& data_dir) {
  return storage::CleanJoin({data_dir, "mirelo.db"});
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& data_dir) {
  return OpenThrough(data_dir, 0);
}

Result<std::unique_ptr<DB>> DB::OpenThrough(const std::string& data_dir,
                                            int through) {
  if (auto st = storage::MkdirAll(data_dir, 0750); !st) {
    return Fail(encerr::Error::Wrap("data dir", st.error()));
  }
  OpenOptions options;
  options.foreign_keys = false;  // switched on below, with its own context
  options.wal = false;
  auto conn = Conn::Open(Path(data_dir), options);
  if (!conn) return Fail(encerr::Error::Wrap("open sqlite", conn.error()));
  if (auto r = (*conn)->Exec("PRAGMA foreign_keys = ON"); !r) {
    return Fail(encerr::Error::Wrap("foreign_keys", r.error()));
  }
  if (auto r = (*conn)->Query("PRAGMA journal_mode = WAL"); !r) {
    return Fail(encerr::Error::Wrap("journal_mode", r.error()));
  }
  MIRELO_RETURN_IF_ERROR(MigrateThrough(**conn, through));
  return std::unique_ptr<DB>(new DB(std::move(*conn)));
}

// A destructor has nobody to tell; a caller that cares calls Close() first.
DB::~DB() { (void)Close(); }

Status DB::Close() {
  closed_ = true;
  return conn_->Close();
}

Status DB::DeleteJob(std::string_view id) {
  // A closed database or an empty id is a silent success.
  if (closed_ || id.empty()) return Ok();
  MIRELO_RETURN_IF_ERROR(conn_->Exec("DELETE FROM job_index WHERE id = ?", id));
  return Ok();
}

Result<std::vector<std::string>> DB::JobsByAnonHash(std::string_view hash) {
  std::vector<std::string> ids;
  // A blank hash returns an empty list without querying.
  if (closed_ || strx::TrimSpace(hash).empty()) return ids;
  MIRELO_ASSIGN_OR_RETURN(
      Rows rows,
      conn_->Query("SELECT id FROM job_index WHERE anon_session_hash = ?", hash));
  for (const Row& r : rows) ids.push_back(r.Text(0));
  return ids;
}

Status DB::UpsertJob(std::string_view id, std::string_view owner_user_id,
                     std::string_view anon_hash, timex::TimePoint created) {
  // A user owner takes precedence: when both values are given, only the owner is stored and the
  // hash column is NULL. When neither is given, nothing is written. On a conflict both columns are
  // overwritten, while created_at keeps its first value.
  if (closed_ || id.empty()) return Ok();
  const std::string_view owner = strx::TrimSpace(owner_user_id);
  const std::string_view hash = strx::TrimSpace(anon_hash);
  std::optional<std::string> user_col, hash_col;
  if (!owner.empty()) {
    user_col = std::string(owner);
  } else if (!hash.empty()) {
    hash_col = std::string(hash);
  } else {
    return Ok();
  }
  MIRELO_RETURN_IF_ERROR(conn_->Exec(
      "INSERT INTO job_index (id, owner_user_id, anon_session_hash, created_at)"
      " VALUES (?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET"
      " owner_user_id = excluded.owner_user_id,"
      " anon_session_hash = excluded.anon_session_hash",
      id, user_col, hash_col, timex::Format(created)));
  return Ok();
}

}  // namespace mirelo::appdb
