// A small RAII layer over one SQLite connection.
//
// Conn owns one sqlite3 connection behind one mutex: every call locks it, so
// database work of the whole process is serialised and a Conn may be shared
// by any number of threads. Statements are prepared, bound, stepped and
// finalised within the call; rows are copied out before the call returns, so
// nothing returned refers to the connection.
//
//   auto n = conn.Exec("UPDATE users SET role = ? WHERE id = ?", role, id);
//   auto rows = conn.Query("SELECT id, created_at FROM recipes WHERE owner_user_id = ?", owner);
//   for (const Row& r : *rows) use(r.Text(0), r.Text("created_at"));
//   conn.Transaction([&](Tx& tx) -> Status { ...tx.Exec(...)...; return Ok(); });
//
// Arguments bind in order to the statement's "?" parameters: integers and
// bool as INTEGER, double as REAL, any text type as TEXT, Blob as BLOB, and
// nullptr, std::nullopt or an empty std::optional as NULL, and a
// timex::TimePoint as its stored stamp text (timex::Format).
//
// Errors are plain errors whose text is SQLite's message (for example
// "FOREIGN KEY constraint failed"); constraint failures and lock time-outs
// carry a tag (kUniqueTag, ...) so callers can map them to coded errors
// without reading the text.
//
// Transaction begins an IMMEDIATE transaction (the write lock is taken at the
// start), runs the callback with a Tx bound to the locked connection, and
// commits when the callback succeeds or rolls back when it fails (or throws).
// Inside the callback use only the Tx: calling the Conn again from the same
// thread would deadlock, so it is refused with an error instead.
//
// Stamps compared or sorted in SQL must go through the registered function
// stamp_key(text), which gives timex::SortKey (text order = time order), or
// NULL for NULL or a text that does not parse (so a damaged stamp matches no
// comparison; decide explicitly with IS NULL where it matters):
//   ORDER BY stamp_key(updated_at) DESC
//   WHERE stamp_key(next_run_at) <= stamp_key(?)
#ifndef MIRELO_APPDB_SQLITE_H_
#define MIRELO_APPDB_SQLITE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "encerr/result.h"
#include "timex/timex.h"

struct sqlite3;

namespace mirelo::appdb {

// Tags on errors of constraint failures and lock time-outs.
inline constexpr std::string_view kUniqueTag = "sqlite_unique";  // also PK
inline constexpr std::string_view kForeignKeyTag = "sqlite_foreign_key";
inline constexpr std::string_view kCheckTag = "sqlite_check";
inline constexpr std::string_view kNotNullTag = "sqlite_not_null";
inline constexpr std::string_view kConstraintTag = "sqlite_constraint";
inline constexpr std::string_view kBusyTag = "sqlite_busy";
// True for any of the constraint tags above.
bool IsConstraint(const encerr::Error& err);

struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One column value: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;

// A bound argument. Built implicitly from the types listed above.
class Arg {
 public:
  Arg(std::nullptr_t) : v_(nullptr) {}
  Arg(std::nullopt_t) : v_(nullptr) {}
  Arg(bool b) : v_(int64_t{b ? 1 : 0}) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> &&
             !std::is_same_v<I, char>)
  Arg(I i) : v_(static_cast<int64_t>(i)) {}
  Arg(double d) : v_(d) {}
  Arg(const char* s) : v_(std::string(s)) {}
  Arg(std::string s) : v_(std::move(s)) {}
  Arg(std::string_view s) : v_(std::string(s)) {}
  Arg(Blob b) : v_(std::move(b)) {}
  Arg(timex::TimePoint t) : v_(timex::Format(t)) {}
  template <class T>
  Arg(const std::optional<T>& o) : v_(nullptr) {
    if (o) v_ = Arg(*o).v_;
  }
  const Value& value() const { return v_; }

 private:
  Value v_;
};

// One result row. Column access by zero-based index or by column name; an
// unknown name or an index out of range reads as NULL.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names,
      std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const Value& at(size_t i) const;
  const Value& at(std::string_view name) const;

  bool IsNull(size_t i) const { return std::holds_alternative<std::nullptr_t>(at(i)); }
  bool IsNull(std::string_view n) const { return std::holds_alternative<std::nullptr_t>(at(n)); }
  // TEXT or BLOB as is, numbers in decimal, NULL as "".
  std::string Text(size_t i) const { return TextOf(at(i)); }
  std::string Text(std::string_view n) const { return TextOf(at(n)); }
  // NULL as nullopt, anything else as Text.
  std::optional<std::string> OptText(size_t i) const;
  std::optional<std::string> OptText(std::string_view n) const;
  // INTEGER as is, REAL truncated, TEXT parsed as decimal (0 when it is not),
  // NULL as 0.
  int64_t Int(size_t i) const { return IntOf(at(i)); }
  int64_t Int(std::string_view n) const { return IntOf(at(n)); }
  std::optional<int64_t> OptInt(size_t i) const;
  bool Bool(size_t i) const { return Int(i) != 0; }
  bool Bool(std::string_view n) const { return Int(n) != 0; }
  double Real(size_t i) const;
  // The column's stored stamp parsed (timex::Parse); fails on NULL or a
  // text that does not parse.
  Result<timex::TimePoint> Time(size_t i) const { return timex::Parse(Text(i)); }
  Result<timex::TimePoint> Time(std::string_view n) const { return timex::Parse(Text(n)); }

  const std::vector<std::string>& names() const { return *names_; }

 private:
  static std::string TextOf(const Value& v);
  static int64_t IntOf(const Value& v);
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

using Rows = std::vector<Row>;

// Statements on a connection whose lock the caller holds. Obtained only as
// the Tx of Conn::Transaction or the Session of Conn::WithConnection, and
// valid only during that callback.
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs one statement; returns the number of rows it changed.
  template <class... A>
  Result<int64_t> Exec(std::string_view sql, A&&... args) {
    const Arg a[] = {Arg(std::forward<A>(args))..., Arg(nullptr)};
    return ExecArgs(sql, std::span<const Arg>(a, sizeof...(A)));
  }
  // Runs one statement and returns all its rows.
  template <class... A>
  Result<Rows> Query(std::string_view sql, A&&... args) {
    const Arg a[] = {Arg(std::forward<A>(args))..., Arg(nullptr)};
    return QueryArgs(sql, std::span<const Arg>(a, sizeof...(A)));
  }
  // The first row, or nullopt when there is none.
  template <class... A>
  Result<std::optional<Row>> QueryRow(std::string_view sql, A&&... args) {
    const Arg a[] = {Arg(std::forward<A>(args))..., Arg(nullptr)};
    return QueryRowArgs(sql, std::span<const Arg>(a, sizeof...(A)));
  }

  Result<int64_t> ExecArgs(std::string_view sql, std::span<const Arg> args);
  Result<Rows> QueryArgs(std::string_view sql, std::span<const Arg> args);
  Result<std::optional<Row>> QueryRowArgs(std::string_view sql,
                                          std::span<const Arg> args);
  // Streams rows to fn; fn returning an error stops the query with it.
  Status QueryEach(std::string_view sql, std::span<const Arg> args,
                   const std::function<Status(const Row&)>& fn);

  int64_t LastInsertRowID() const;
  // True when a transaction is open on the connection.
  bool InTransaction() const;

  // Marks the database's content as this connection sees it: two equal
  // stamps mean no row was written through this connection and no other
  // connection (another process, say) committed in between. Rows written
  // and rolled back count as written. The stamp reads SQLite's
  // data_version, so it costs one small statement.
  struct ChangeStamp {
    int64_t own_changes = 0;   // rows written through this connection
    int64_t data_version = 0;  // moves when another connection commits
    bool operator==(const ChangeStamp&) const = default;
  };
  Result<ChangeStamp> Stamp();
  // Rows written through this connection since it opened (the own_changes
  // of a stamp); needs no statement.
  int64_t OwnChanges() const;

 private:
  friend class Conn;
  explicit Session(sqlite3* db) : db_(db) {}
  Result<int64_t> Run(std::string_view sql, std::span<const Arg> args,
                      const std::function<Status(const Row&)>* fn);
  sqlite3* db_;
};

using Tx = Session;

struct OpenOptions {
  bool read_only = false;
  // Creates the file when missing (ignored when read_only).
  bool create = true;
  int busy_timeout_ms = 5000;
  bool wal = true;
  bool foreign_keys = true;
};

class Conn {
 public:
  // Opens the file with the options: busy time-out, foreign keys, WAL.
  // Errors are plain, with SQLite's message.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path,
                                            const OpenOptions& options = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  template <class... A>
  Result<int64_t> Exec(std::string_view sql, A&&... args) {
    const Arg a[] = {Arg(std::forward<A>(args))..., Arg(nullptr)};
    return ExecArgs(sql, std::span<const Arg>(a, sizeof...(A)));
  }
  template <class... A>
  Result<Rows> Query(std::string_view sql, A&&... args) {
    const Arg a[] = {Arg(std::forward<A>(args))..., Arg(nullptr)};
    return QueryArgs(sql, std::span<const Arg>(a, sizeof...(A)));
  }
  template <class... A>
  Result<std::optional<Row>> QueryRow(std::string_view sql, A&&... args) {
    const Arg a[] = {Arg(std::forward<A>(args))..., Arg(nullptr)};
    return QueryRowArgs(sql, std::span<const Arg>(a, sizeof...(A)));
  }

  Result<int64_t> ExecArgs(std::string_view sql, std::span<const Arg> args);
  Result<Rows> QueryArgs(std::string_view sql, std::span<const Arg> args);
  Result<std::optional<Row>> QueryRowArgs(std::string_view sql,
                                          std::span<const Arg> args);

  // An IMMEDIATE transaction around fn (see the file comment).
  Status Transaction(const std::function<Status(Tx&)>& fn);

  // Runs fn holding the connection's lock, with no transaction begun: for
  // work that must span statements outside a transaction (pragmas such as
  // foreign_keys, which have no effect inside one).
  Status WithConnection(const std::function<Status(Session&)>& fn);

  // Closes the connection; later calls fail. Safe to call twice.
  Status Close();

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  template <class F>
  auto Locked(F&& f) -> decltype(f(std::declval<Session&>()));

  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};  // thread holding mu_
  sqlite3* db_;                           // guarded by mu_
};

}  // namespace mirelo::appdb

#endif  // MIRELO_APPDB_SQLITE_H_
