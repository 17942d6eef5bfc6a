// The SQL fragments the expression languages render are checked against a
// real SQLite: each must prepare as exactly one statement over the sample
// table, so a fragment can neither break the query nor smuggle a second one.
#ifndef QUARVEL_FUZZ_SQL_CHECK_H_
#define QUARVEL_FUZZ_SQL_CHECK_H_

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "transform/value.h"

namespace mirelo::fuzz {

// The columns of the sample table and the row it holds.
inline const std::vector<std::string>& SampleColumns() {
  static const std::vector<std::string> c = {"a",    "b",   "c",      "x",
                                             "name", "pop", "status", "my col"};
  return c;
}

inline const transform::Row& SampleRow() {
  static const transform::Row r = {
      {"a", int64_t{1}},         {"b", 2.5},
      {"c", std::string("4")},   {"x", transform::Value()},
      {"name", std::string("Ann")}, {"pop", 1500.0},
      {"status", true},          {"my col", std::string("q")}};
  return r;
}

inline sqlite3* SampleDB() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    Check(sqlite3_open(":memory:", &d) == SQLITE_OK, "sqlite open");
    // A column written with the wrong quotes must fail, not read as text.
    sqlite3_db_config(d, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(d, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    Check(sqlite3_exec(d,
                       "CREATE TABLE u (a INTEGER, b REAL, c TEXT, x TEXT, name TEXT, "
                       "pop REAL, status INTEGER, \"my col\" TEXT);"
                       "INSERT INTO u VALUES (1, 2.5, '4', NULL, 'Ann', 1500, 1, 'q');",
                       nullptr, nullptr, nullptr) == SQLITE_OK,
          "sqlite schema");
    return d;
  }();
  return db;
}

// Prepares the statement built around a rendered fragment and runs it once.
// SQLite's own nesting limits are the refusals allowed: its expression depth
// (a long flat chain renders nested parentheses) and its parser stack (a
// hundred or so unary minus signs or parentheses within the expression depth
// bound); both end the conversion with SQLite's error and hurt nothing. A
// text holding a NUL never reaches a tool: the process runner refuses such an
// argument.
inline void CheckRunsInSQLite(const std::string& sql, std::string_view source) {
  if (sql.find('\0') != std::string::npos) return;
  sqlite3* db = SampleDB();
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) {
    const std::string msg = sqlite3_errmsg(db);
    if (msg.find("Expression tree is too large") != std::string::npos ||
        msg == "parser stack overflow") {
      return;
    }
    Fault("rendered SQL does not prepare", std::string(source) + " -> " + sql + ": " + msg);
  }
  const bool rest_blank =
      tail == nullptr || std::string_view(tail).find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (!rest_blank) {
    sqlite3_finalize(st);
    Fault("rendered SQL holds more than one statement", std::string(source) + " -> " + sql);
  }
  (void)sqlite3_step(st);
  sqlite3_finalize(st);
}

}  // namespace mirelo::fuzz

#endif  // QUARVEL_FUZZ_SQL_CHECK_H_
