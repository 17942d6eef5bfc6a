// The application database: mirelo.db in the data directory, opened with
// WAL, foreign keys and a 5000 ms busy time-out, brought up to date by the
// migration table (schema.h), shared by every store through SQL().
//
// One DB per process; it may be used from any thread (the connection is
// serialised, see sqlite.h). Stores run their own statements on SQL() and
// must compare or order stored time stamps through timex or the SQL
// function stamp_key, never as plain text.
#ifndef MIRELO_APPDB_DB_H_
#define MIRELO_APPDB_DB_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "appdb/job_index.h"
#include "appdb/sqlite.h"
#include "encerr/result.h"
#include "timex/timex.h"

namespace mirelo::appdb {

class DB final : public OwnerIndex {
 public:
  // Creates the data directory (0750, parents too) when missing, opens or
  // creates mirelo.db and applies every missing migration. Failures carry
  // the context "data dir: ", "open sqlite: ", "foreign_keys: ",
  // "schema_migrations: ", "migration <n>: " and the like.
  static Result<std::unique_ptr<DB>> Open(const std::string& data_dir);
  // As Open, but applies migrations only up to version through (0: all).
  // For tests and upgrade checks.
  static Result<std::unique_ptr<DB>> OpenThrough(const std::string& data_dir,
                                                 int through);
  // <data_dir>/mirelo.db.
  static std::string Path(const std::string& data_dir);

  ~DB() override;

  // The database handle every store uses. Valid until the DB is destroyed;
  // after Close its calls fail.
  Conn& SQL() { return *conn_; }
  template <class... A>
  Result<int64_t> Exec(std::string_view sql, A&&... args) {
    return conn_->Exec(sql, std::forward<A>(args)...);
  }
  template <class... A>
  Result<Rows> Query(std::string_view sql, A&&... args) {
    return conn_->Query(sql, std::forward<A>(args)...);
  }
  template <class... A>
  Result<std::optional<Row>> QueryRow(std::string_view sql, A&&... args) {
    return conn_->QueryRow(sql, std::forward<A>(args)...);
  }
  Status Transaction(const std::function<Status(Tx&)>& fn) {
    return conn_->Transaction(fn);
  }

  // Closes the connection; a second call is success.
  Status Close();

  // Owner index of conversion jobs. After Close these do nothing and
  // succeed, as with no database at all.
  Status DeleteJob(std::string_view id) override;
  Result<std::vector<std::string>> JobsByAnonHash(std::string_view hash) override;
  Status UpsertJob(std::string_view id, std::string_view owner_user_id,
                   std::string_view anon_hash, timex::TimePoint created) override;

 private:
  explicit DB(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
  std::unique_ptr<Conn> conn_;
  std::atomic<bool> closed_{false};
};

// Applies the missing migrations up to through (0: all). Internal to
// opening; exposed for tests.
Status MigrateThrough(Conn& conn, int through);

// Runs migration text statement by statement: split at every ";", pieces
// trimmed, empty pieces skipped. The first failure is returned.
Status ExecStatements(Session& tx, std::string_view text);

// Fails with "foreign_key_check: table=%s rowid=%s parent=%s fkid=%s" when
// any foreign-key violation exists.
Status AssertNoForeignKeyViolations(Session& tx);

}  // namespace mirelo::appdb

#endif  // MIRELO_APPDB_DB_H_
