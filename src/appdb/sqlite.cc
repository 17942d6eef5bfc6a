/*
 * Wraps one SQLite handle. Conn::Open configures it, and every Conn call goes through Locked,
 * which holds the mutex, records the calling thread as owner and hands a Session over the raw
 * handle to the work. Each Session call funnels into Run, which prepares a single statement, binds
 * Args through Bind, steps it and copies each row into Values through Column, passing Rows to an
 * optional callback. SQLite failures become errors through SqliteError, which tags constraint and
 * lock codes. Transaction puts BEGIN IMMEDIATE, COMMIT and a rollback guard around Locked, and
 * each connection gets a stamp_key SQL function for ordering stored stamps.
 */
#include "appdb/sqlite.h"

#include <sqlite3.h>

#include <charconv>
#include <cstring>
#include <exception>

#include "timex/timex.h"

namespace mirelo::appdb {
namespace {

// Row::at returns a reference to this for a missing column or index, so it must outlive every Row;
// a namespace-level constant does.
const Value kNull = nullptr;

// Uses the connection's message and extended code when there is a handle. Without one (a failed
// open, or a close) it falls back to the generic text for rc. The four exact constraint codes each
// get their own tag here.
encerr::Error SqliteError(sqlite3* db, int rc) {
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int ext = db ? sqlite3_extended_errcode(db) : rc;
  switch (ext) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return encerr::Error::Tagged(std::string(kUniqueTag), text);
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return encerr::Error::Tagged(std::string(kForeignKeyTag), text);
    case SQLITE_CONSTRAINT_CHECK:
      return encerr::Error::Tagged(std::string(kCheckTag), text);
    case SQLITE_CONSTRAINT_NOTNULL:
      return encerr::Error::Tagged(std::string(kNotNullTag), text);
    default:
      break;
  }
  // Masking to the primary code catches the remaining variants: a constraint failure raised by a
  // trigger gets kConstraintTag, and SQLITE_BUSY_SNAPSHOT gets kBusyTag. Anything else becomes an
  // untagged error.
  switch (ext & 0xff) {
    case SQLITE_CONSTRAINT:
      return encerr::Error::Tagged(std::string(kConstraintTag), text);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return encerr::Error::Tagged(std::string(kBusyTag), text);
    default:
      return encerr::Error(text);
  }
}

// Finalises the statement on every way out.
struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// A count mismatch is refused before any binding. For example, "SELECT ?" with the arguments 1 and
// 2 gives "expected 1 arguments, got 2". SQLite numbers parameters from 1, hence idx = i + 1.
Status Bind(sqlite3* db, sqlite3_stmt* stmt, std::span<const Arg> args) {
  const int want = sqlite3_bind_parameter_count(stmt);
  if (want != static_cast<int>(args.size())) {
    return Fail("sql: expected " + std::to_string(want) + " arguments, got " +
                std::to_string(args.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const int idx = static_cast<int>(i) + 1;
    const Value& v = args[i].value();
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(stmt, idx);
    } else if (auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, idx, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, idx, *d);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's Arg array may be destroyed
      // before the statement is stepped.
      rc = sqlite3_bind_text64(stmt, idx, s->data(), s->size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto* b = std::get_if<Blob>(&v)) {
      rc = sqlite3_bind_blob64(stmt, idx, b->bytes.data(), b->bytes.size(),
                               SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return Fail(SqliteError(db, rc));
  }
  return Ok();
}

// Copies the column out while the statement is still on this row, because SQLite's pointers die on
// the next step. The text length comes from sqlite3_column_bytes after the text call, so embedded
// NUL bytes survive. NULL, and any type not listed, reads as nullptr.
Value Column(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return int64_t{sqlite3_column_int64(stmt, i)};
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      const auto* p = sqlite3_column_text(stmt, i);
      return std::string(reinterpret_cast<const char*>(p),
                         sqlite3_column_bytes(stmt, i));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      // A zero-length blob can come back as a null pointer; the empty literal with length 0 turns
      // it into an empty Blob.
      return Blob{std::string(p ? p : "", sqlite3_column_bytes(stmt, i))};
    }
    default:
      return nullptr;
  }
}

// Implements stamp_key(text). A NULL argument, a wrong argument count or an empty timex::SortKey
// result all yield SQL NULL, so such a stamp satisfies no less-than or greater-than comparison.
void StampKeyFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* p = sqlite3_value_text(argv[0]);
  std::string_view text(reinterpret_cast<const char*>(p),
                        sqlite3_value_bytes(argv[0]));
  std::string key = timex::SortKey(text);
  if (key.empty()) {
    sqlite3_result_null(ctx);
    return;
  }
  // The key is a local string, so SQLITE_TRANSIENT makes SQLite copy it before the function
  // returns.
  sqlite3_result_text(ctx, key.data(), static_cast<int>(key.size()),
                      SQLITE_TRANSIENT);
}

}  // namespace

// kBusyTag is left out, so a lock time-out never counts as a constraint failure.
bool IsConstraint(const encerr::Error& err) {
  for (auto tag : {kUniqueTag, kForeignKeyTag, kCheckTag, kNotNullTag,
                   kConstraintTag}) {
    if (encerr::Is(err, tag)) return true;
  }
  return false;
}

const Value& Row::at(size_t i) const {
  return i < values_.size() ? values_[i] : kNull;
}

// A linear scan over the shared names; with duplicate column names the first one wins. The loop is
// bounded by both sizes, so a Row with fewer values than names reads the rest as NULL.
const Value& Row::at(std::string_view name) const {
  for (size_t i = 0; i < names_->size() && i < values_.size(); ++i) {
    if ((*names_)[i] == name) return values_[i];
  }
  return kNull;
}

// Doubles use the shortest round-trip form of std::to_chars, so 2.5 gives "2.5" and not
// "2.500000". BLOB bytes come back unchanged.
std::string Row::TextOf(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<Blob>(&v)) return b->bytes;
  if (auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (auto* d = std::get_if<double>(&v)) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, *d);
    return std::string(buf, r.ptr);
  }
  return "";
}

int64_t Row::IntOf(const Value& v) {
  if (auto* n = std::get_if<int64_t>(&v)) return *n;
  if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v)) {
    int64_t out = 0;
    auto r = std::from_chars(s->data(), s->data() + s->size(), out);
    return r.ec == std::errc() && r.ptr == s->data() + s->size() ? out : 0;
  }
  return 0;
}

std::optional<std::string> Row::OptText(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Text(i);
}

std::optional<std::string> Row::OptText(std::string_view n) const {
  if (IsNull(n)) return std::nullopt;
  return Text(n);
}

std::optional<int64_t> Row::OptInt(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Int(i);
}

// Only a REAL keeps its fraction. Every other type goes through IntOf, so TEXT "2.5" reads as 0.0.
double Row::Real(size_t i) const {
  const Value& v = at(i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  return static_cast<double>(IntOf(v));
}

// The shared engine behind every Session call. With fn null (Exec), rows are stepped but dropped;
// otherwise each row is copied into a Row and handed to fn. An error from fn ends stepping at once
// and becomes the result, and Stmt finalises the statement on every return.
Result<int64_t> Session::Run(std::string_view sql, std::span<const Arg> args,
                             const std::function<Status(const Row&)>* fn) {
  // db_ is null when this Session was built after Conn::Close.
  if (db_ == nullptr) return Fail("sql: database is closed");
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()),
                              &raw, &tail);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) return Fail(SqliteError(db_, rc));
  // SQL holding only white space or comments prepares to a null statement and counts as 0 changes.
  if (!stmt) return int64_t{0};  // only white space or comments
  // Only spaces, tabs, line ends and semicolons may follow the first statement. In "SELECT 1;
  // SELECT 2", the S after the semicolon fails the call.
  for (const char* p = tail; p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      return Fail("sql: more than one statement in one call");
    }
  }
  MIRELO_RETURN_IF_ERROR(Bind(db_, stmt.get(), args));

  // Column names are read once and shared by every Row through one shared_ptr, so copying rows
  // into Rows does not copy the names.
  std::shared_ptr<std::vector<std::string>> names;
  const int cols = sqlite3_column_count(stmt.get());
  if (fn != nullptr) {
    names = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < cols; ++i) {
      names->emplace_back(sqlite3_column_name(stmt.get(), i));
    }
  }
  while (true) {
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Fail(SqliteError(db_, rc));
    if (fn == nullptr) continue;
    std::vector<Value> values;
    values.reserve(cols);
    for (int i = 0; i < cols; ++i) values.push_back(Column(stmt.get(), i));
    MIRELO_RETURN_IF_ERROR((*fn)(Row(names, std::move(values))));
  }
  // sqlite3_changes64 reports the last completed INSERT, UPDATE or DELETE on the connection; the
  // query wrappers discard this number.
  return int64_t{sqlite3_changes64(db_)};
}

Result<int64_t> Session::ExecArgs(std::string_view sql,
                                  std::span<const Arg> args) {
  return Run(sql, args, nullptr);
}

Status Session::QueryEach(std::string_view sql, std::span<const Arg> args,
                          const std::function<Status(const Row&)>& fn) {
  MIRELO_RETURN_IF_ERROR(Run(sql, args, &fn));
  return Ok();
}

Result<Rows> Session::QueryArgs(std::string_view sql,
                                std::span<const Arg> args) {
  Rows rows;
  std::function<Status(const Row&)> fn = [&](const Row& r) -> Status {
    rows.push_back(r);
    return Ok();
  };
  MIRELO_RETURN_IF_ERROR(Run(sql, args, &fn));
  return rows;
}

// The callback keeps the first row and fails with a private tag, which makes Run stop stepping.
// That failure, recognised by its tag with a row in hand, is turned back into success. Any other
// failure, including one before the first row, is passed on, and a query with no rows gives
// nullopt.
Result<std::optional<Row>> Session::QueryRowArgs(std::string_view sql,
                                                 std::span<const Arg> args) {
  // Stops stepping after the first row rather than reading them all.
  static const char kStop[] = "appdb: first row read";
  std::optional<Row> first;
  std::function<Status(const Row&)> fn = [&](const Row& r) -> Status {
    first = r;
    return Fail(encerr::Error::Tagged(kStop, kStop));
  };
  auto res = Run(sql, args, &fn);
  if (!res && !(first && encerr::Is(res.error(), kStop))) {
    return Fail(res.error());
  }
  return first;
}

int64_t Session::LastInsertRowID() const {
  return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

// SQLite leaves autocommit mode while a transaction is open, so an autocommit flag of zero means
// one is open.
bool Session::InTransaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

int64_t Session::OwnChanges() const {
  return db_ ? sqlite3_total_changes64(db_) : 0;
}

Result<Session::ChangeStamp> Session::Stamp() {
  MIRELO_ASSIGN_OR_RETURN(auto row, QueryRow("PRAGMA data_version"));
  if (!row) return Fail("sql: no data_version");
  return ChangeStamp{.own_changes = OwnChanges(), .data_version = row->Int(0)};
}

// SQLITE_OPEN_FULLMUTEX puts the handle in serialized mode beneath the Conn mutex. read_only wins
// over create, because the CREATE flag is only added in read-write mode.
Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path,
                                         const OpenOptions& options) {
  int flags = SQLITE_OPEN_FULLMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // sqlite3_open_v2 may return a handle even when it fails, so the message is read from it before
  // it is closed.
  if (rc != SQLITE_OK) {
    encerr::Error err = SqliteError(db, rc);
    sqlite3_close_v2(db);
    return Fail(err);
  }
  // Makes the codes returned by calls extended, which SqliteError relies on when it has only rc.
  sqlite3_extended_result_codes(db, 1);
  // Lock waits retry for up to busy_timeout_ms before SQLITE_BUSY, which SqliteError tags with
  // kBusyTag.
  sqlite3_busy_timeout(db, options.busy_timeout_ms);
  // Registered per connection, so every Conn has stamp_key. SQLITE_DETERMINISTIC lets SQLite use
  // the function in index expressions.
  sqlite3_create_function_v2(db, "stamp_key", 1,
                             SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                             StampKeyFunction, nullptr, nullptr, nullptr);
  std::unique_ptr<Conn> conn(new Conn(db));
  // A bare Session without Locked is enough here, because no other thread can reach this Conn yet.
  Session s(db);
  if (options.foreign_keys) {
    auto r = s.Exec("PRAGMA foreign_keys = ON");
    if (!r) return Fail(r.error());
  }
  if (options.wal && !options.read_only) {
    auto r = s.Query("PRAGMA journal_mode = WAL");
    if (!r) return Fail(r.error());
  }
  return conn;
}

// A destructor has nobody to tell; a caller that cares calls Close() first.
Conn::~Conn() { (void)Close(); }

// Guards every Conn entry. The owner_ check turns a re-entry from the thread already inside (for
// example Conn::Exec called from a Transaction callback) into an error instead of locking the
// non-recursive mutex twice. Release is declared after the lock_guard, so owner_ is cleared before
// mu_ unlocks, including when f throws.
template <class F>
auto Conn::Locked(F&& f) -> decltype(f(std::declval<Session&>())) {
  if (owner_.load() == std::this_thread::get_id()) {
    return Fail(
        "sql: connection used again inside its own transaction; use the Tx");
  }
  std::lock_guard<std::mutex> lock(mu_);
  owner_.store(std::this_thread::get_id());
  struct Release {
    std::atomic<std::thread::id>& owner;
    ~Release() { owner.store(std::thread::id()); }
  } release{owner_};
  // db_ is read only under mu_, so a concurrent Close falls entirely before or after this call.
  Session s(db_);
  return f(s);
}

Result<int64_t> Conn::ExecArgs(std::string_view sql,
                               std::span<const Arg> args) {
  return Locked([&](Session& s) { return s.ExecArgs(sql, args); });
}

Result<Rows> Conn::QueryArgs(std::string_view sql, std::span<const Arg> args) {
  return Locked([&](Session& s) { return s.QueryArgs(sql, args); });
}

Result<std::optional<Row>> Conn::QueryRowArgs(std::string_view sql,
                                              std::span<const Arg> args) {
  return Locked([&](Session& s) { return s.QueryRowArgs(sql, args); });
}

Status Conn::WithConnection(const std::function<Status(Session&)>& fn) {
  return Locked([&](Session& s) { return fn(s); });
}

Status Conn::Transaction(const std::function<Status(Tx&)>& fn) {
  return Locked([&](Session& s) -> Status {
    // If BEGIN fails, no transaction is open and the Guard does not exist yet, so no rollback
    // runs.
    MIRELO_RETURN_IF_ERROR(s.Exec("BEGIN IMMEDIATE"));
    // Rolls back on every way out that does not reach the commit,
    // exceptions from the callback included.
    struct Guard {
      Session& s;
      bool done = false;
      // InTransaction is checked because a failed COMMIT or the callback itself may already have
      // ended the transaction.
      ~Guard() {
        // The caller already gets the first failure; a rollback that fails
        // too leaves the transaction open, and the next BEGIN reports it.
        if (!done && s.InTransaction()) (void)s.Exec("ROLLBACK");
      }
    } guard{s};
    Status st = fn(s);
    if (!st) return st;
    // A failed COMMIT, such as a busy database, leaves done false, so the Guard rolls back.
    auto c = s.Exec("COMMIT");
    if (!c) return Fail(c.error());
    guard.done = true;
    return Ok();
  });
}

// The owner_ check stops a Transaction callback from closing the handle under itself. db_ is
// cleared even if sqlite3_close_v2 reports an error, so every later call fails as closed and the
// handle is never closed twice. With the handle gone, the error text comes from rc alone.
Status Conn::Close() {
  if (owner_.load() == std::this_thread::get_id()) {
    return Fail("sql: connection closed inside its own transaction");
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return Ok();
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return Fail(SqliteError(nullptr, rc));
  return Ok();
}

}  // namespace mirelo::appdb
