// SQLite settings, bindings, transactions and lock waits that go wrong.
#include "appdb/sqlite.h"

#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "storage/fsutil.h"

namespace mirelo::appdb {
namespace {

// Each test gets a fresh directory and a Conn opened with the default OpenOptions. Table c
// references p and has NOT NULL, CHECK, REAL and BLOB columns, so one schema can trigger every
// tagged constraint and every value type.
class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/appdb_sqlite_test.XXXXXX";
    // mkdtemp rewrites the X characters of tmpl in place and returns it.
    dir_ = ::mkdtemp(tmpl);
    auto c = Conn::Open(dir_ + "/t.db");
    ASSERT_TRUE(c) << c.error().Text();
    conn_ = std::move(*c);
    ASSERT_TRUE(conn_->Exec("CREATE TABLE p (id TEXT PRIMARY KEY, n INTEGER)"));
    ASSERT_TRUE(conn_->Exec(
        "CREATE TABLE c (id TEXT PRIMARY KEY, p TEXT NOT NULL REFERENCES p(id),"
        " v TEXT CHECK (v <> 'bad'), r REAL, b BLOB)"));
  }
  void TearDown() override {
    // The Conn is closed before its directory is removed.
    conn_.reset();
    // A leftover temporary folder fails no test.
    (void)storage::RemoveAll(dir_);
  }
  std::string dir_;
  std::unique_ptr<Conn> conn_;
};

// Checks that the OpenOptions defaults took effect: WAL, foreign keys on and a 5000 ms busy
// time-out.
TEST_F(ConnTest, OpensWithWalForeignKeysAndBusyTimeout) {
  auto mode = conn_->QueryRow("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode);
  EXPECT_EQ((*mode)->Text(0), "wal");
  EXPECT_EQ((*conn_->QueryRow("PRAGMA foreign_keys"))->Int(0), 1);
  EXPECT_EQ((*conn_->QueryRow("PRAGMA busy_timeout"))->Int(0), 5000);
}

// Covers each Arg form: const char*, int, std::string, std::string_view, an empty optional as
// NULL, double, and a Blob with an inner NUL byte whose length of 3 must survive the round trip.
// "1 = 1" yields INTEGER 1, so Bool reads true.
TEST_F(ConnTest, BindsAndReadsEveryType) {
  ASSERT_TRUE(conn_->Exec("INSERT INTO p (id, n) VALUES (?, ?)", "p1", 7));
  std::optional<std::string> none;
  auto n = conn_->Exec("INSERT INTO c (id, p, v, r, b) VALUES (?, ?, ?, ?, ?)",
                       std::string("c1"), std::string_view("p1"), none, 2.5,
                       Blob{std::string("a\0b", 3)});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  ASSERT_TRUE(conn_->Exec("INSERT INTO c (id, p, v) VALUES (?, ?, ?)", "c2",
                          "p1", std::optional<std::string>("x")));
  auto rows = conn_->Query("SELECT id, v, r, b, 1 = 1 AS t FROM c ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  const Row& r = (*rows)[0];
  EXPECT_EQ(r.Text("id"), "c1");
  EXPECT_TRUE(r.IsNull("v"));
  EXPECT_EQ(r.OptText("v"), std::nullopt);
  EXPECT_EQ(r.Real(2), 2.5);
  EXPECT_EQ(r.at(3), Value(Blob{std::string("a\0b", 3)}));
  EXPECT_TRUE(r.Bool("t"));
  EXPECT_TRUE(r.IsNull("no_such_column"));
  EXPECT_EQ((*rows)[1].OptText(1), "x");
  EXPECT_EQ((*conn_->QueryRow("SELECT n FROM p"))->Int(0), 7);
  // A query with no match succeeds with an empty optional rather than an error.
  auto missing = conn_->QueryRow("SELECT n FROM p WHERE id = ?", "zz");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(ConnTest, ErrorsCarrySqliteMessagesAndTags) {
  ASSERT_TRUE(conn_->Exec("INSERT INTO p (id) VALUES ('p1')"));
  struct Case {
    std::string sql;
    std::string_view tag;
    std::string text;
  } cases[] = {
      {"INSERT INTO p (id) VALUES ('p1')", kUniqueTag,
       "UNIQUE constraint failed: p.id"},
      {"INSERT INTO c (id, p) VALUES ('c', 'nope')", kForeignKeyTag,
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO c (id, p, v) VALUES ('c', 'p1', 'bad')", kCheckTag,
       "CHECK constraint failed: v <> 'bad'"},
      {"INSERT INTO c (id) VALUES ('c')", kNotNullTag,
       "NOT NULL constraint failed: c.p"},
      {"SELEC 1", "", "near \"SELEC\": syntax error"},
  };
  // Each case checks the exact SQLite message and its tag; the syntax error carries no tag and is
  // not a constraint.
  for (const auto& c : cases) {
    auto r = conn_->Exec(c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().Text(), c.text);
    if (!c.tag.empty()) {
      EXPECT_TRUE(encerr::Is(r.error(), c.tag)) << c.sql;
      EXPECT_TRUE(IsConstraint(r.error()));
    } else {
      EXPECT_FALSE(IsConstraint(r.error()));
    }
  }
  // SELECT ? with two arguments fails the count check in Bind, and a second statement after the
  // semicolon fails the tail check in Run.
  EXPECT_FALSE(conn_->Exec("SELECT ?", 1, 2)) << "argument count is checked";
  EXPECT_FALSE(conn_->Exec("SELECT 1; SELECT 2")) << "one statement per call";
}

// Three transactions. The first commits 'a'. The second inserts 'b' and then hits the duplicate
// 'a', so both roll back. The third inserts 'c' and throws, and the Guard rolls it back. Only 'a'
// remains, and the last query shows that the lock and owner were released after the throw.
TEST_F(ConnTest, TransactionCommitsOrRollsBackWhole) {
  auto ok = conn_->Transaction([](Tx& tx) -> Status {
    EXPECT_TRUE(tx.InTransaction());
    MIRELO_RETURN_IF_ERROR(tx.Exec("INSERT INTO p (id) VALUES ('a')"));
    return Ok();
  });
  ASSERT_TRUE(ok) << ok.error().Text();

  auto failed = conn_->Transaction([](Tx& tx) -> Status {
    MIRELO_RETURN_IF_ERROR(tx.Exec("INSERT INTO p (id) VALUES ('b')"));
    MIRELO_RETURN_IF_ERROR(tx.Exec("INSERT INTO p (id) VALUES ('a')"));
    return Ok();
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "UNIQUE constraint failed: p.id");

  // The callback throws, so there is no Status to look at.
  EXPECT_THROW(
      (void)conn_->Transaction([](Tx& tx) -> Status {
        EXPECT_TRUE(tx.Exec("INSERT INTO p (id) VALUES ('c')"));
        throw std::runtime_error("boom");
      }),
      std::runtime_error);

  auto ids = conn_->Query("SELECT id FROM p ORDER BY id");
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ((*ids)[0].Text(0), "a");
  EXPECT_FALSE((*conn_->QueryRow("SELECT 1"))->IsNull(0));
}

// The inner Conn::Exec runs on the thread that owns the lock, so Locked refuses it. The outer
// callback still returns Ok and commits an empty transaction, leaving p empty.
TEST_F(ConnTest, ReentryFromInsideTransactionIsRefusedNotDeadlocked) {
  auto st = conn_->Transaction([&](Tx&) -> Status {
    auto inner = conn_->Exec("INSERT INTO p (id) VALUES ('x')");
    EXPECT_FALSE(inner);
    return Ok();
  });
  EXPECT_TRUE(st);
  EXPECT_TRUE((*conn_->Query("SELECT id FROM p")).empty());
}

// Immediate transactions take the write lock at BEGIN, so a second process
// waits for it (bounded by the busy time-out) instead of failing to upgrade.
TEST_F(ConnTest, SecondConnectionWaitsForWriteLock) {
  // A second Conn on the same file, with its own handle and its own mutex.
  auto other = Conn::Open(dir_ + "/t.db");
  ASSERT_TRUE(other);
  std::atomic<bool> started{false};
  // started is set only after BEGIN IMMEDIATE succeeds, so the writer already holds the write lock
  // when the main thread begins.
  std::thread writer([&] {
    EXPECT_TRUE(conn_->Transaction([&](Tx& tx) -> Status {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      MIRELO_RETURN_IF_ERROR(tx.Exec("INSERT INTO p (id) VALUES ('first')"));
      return Ok();
    }));
  });
  while (!started) std::this_thread::yield();
  // This BEGIN IMMEDIATE waits out the 200 ms sleep under the 5000 ms busy time-out, then sees the
  // writer's committed row.
  auto st = (*other)->Transaction([](Tx& tx) -> Status {
    auto seen = tx.QueryRow("SELECT COUNT(1) FROM p WHERE id = 'first'");
    if (!seen) return Fail(seen.error());
    EXPECT_EQ((*seen)->Int(0), 1) << "BEGIN IMMEDIATE waited for the writer";
    MIRELO_RETURN_IF_ERROR(tx.Exec("INSERT INTO p (id) VALUES ('second')"));
    return Ok();
  });
  writer.join();
  EXPECT_TRUE(st) << st.error().Text();
}

TEST_F(ConnTest, StampMovesOnEveryWriteOfEitherConnectionOnly) {
  // Reads a stamp under the connection's lock through WithConnection, since Stamp is a Session
  // method.
  auto stamp = [&] {
    Session::ChangeStamp out;
    EXPECT_TRUE(conn_->WithConnection([&](Session& s) -> Status {
      MIRELO_ASSIGN_OR_RETURN(out, s.Stamp());
      return Ok();
    }));
    return out;
  };
  ASSERT_TRUE(conn_->Exec("INSERT INTO p (id, n) VALUES ('a', 1)"));
  const auto start = stamp();
  ASSERT_TRUE(conn_->Query("SELECT * FROM p"));
  ASSERT_TRUE(conn_->Exec("UPDATE p SET n = 2 WHERE id = 'none'"));
  EXPECT_EQ(stamp(), start);  // reads and writes of no row change nothing

  // Updating one row raises own_changes.
  ASSERT_TRUE(conn_->Exec("UPDATE p SET n = 2 WHERE id = 'a'"));
  const auto own = stamp();
  EXPECT_NE(own, start);

  auto other = Conn::Open(dir_ + "/t.db");
  ASSERT_TRUE(other) << other.error().Text();
  // A commit by another connection moves data_version even though this connection wrote nothing.
  ASSERT_TRUE((*other)->Exec("DELETE FROM p WHERE id = 'a'"));
  EXPECT_NE(stamp(), own);
}

// Plain text order would sort the three stamps as .09, then .1, then the whole second, because '.'
// sorts before 'Z'; stamp_key must give time order instead.
TEST_F(ConnTest, StampKeyOrdersStoredStampsAsTimes) {
  ASSERT_TRUE(conn_->Exec("CREATE TABLE s (at TEXT)"));
  for (const char* at : {"2025-03-04T10:11:05.1Z", "2025-03-04T10:11:05Z",
                         "2025-03-04T10:11:05.09Z"}) {
    ASSERT_TRUE(conn_->Exec("INSERT INTO s (at) VALUES (?)", at));
  }
  auto rows = conn_->Query("SELECT at FROM s ORDER BY stamp_key(at)");
  ASSERT_TRUE(rows) << rows.error().Text();
  std::vector<std::string> got;
  for (const auto& r : *rows) got.push_back(r.Text(0));
  EXPECT_EQ(got, (std::vector<std::string>{"2025-03-04T10:11:05Z",
                                           "2025-03-04T10:11:05.09Z",
                                           "2025-03-04T10:11:05.1Z"}));
  // A bound timex::TimePoint is stored as timex::Format text, which the test expects to match the
  // parsed input.
  ASSERT_TRUE(conn_->Exec("INSERT INTO s (at) VALUES (?)",
                          *timex::Parse("2025-03-04T10:11:06.25Z")));
  auto latest = *conn_->QueryRow("SELECT at FROM s ORDER BY stamp_key(at) DESC");
  EXPECT_EQ(latest->Text(0), "2025-03-04T10:11:06.25Z");
  EXPECT_EQ(timex::UnixNanos(*latest->Time("at")), 1741083066'250000000);
  ASSERT_TRUE(conn_->Exec("DELETE FROM s WHERE at = '2025-03-04T10:11:06.25Z'"));
  // Against a bound .095 stamp, only the whole-second row and the .09 row are earlier, so the
  // count is 2.
  auto due = conn_->QueryRow(
      "SELECT COUNT(1) FROM s WHERE stamp_key(at) < stamp_key(?)",
      "2025-03-04T10:11:05.095Z");
  EXPECT_EQ((*due)->Int(0), 2);
  // A text that gives no key reads as NULL through stamp_key, so only IS NULL finds it.
  ASSERT_TRUE(conn_->Exec("INSERT INTO s (at) VALUES ('damaged')"));
  EXPECT_EQ((*conn_->QueryRow("SELECT COUNT(1) FROM s WHERE stamp_key(at) IS NULL"))->Int(0), 1);
}

// Calling Close twice succeeds; afterwards db_ is null and Run reports the database as closed.
TEST_F(ConnTest, ClosedConnectionFails) {
  ASSERT_TRUE(conn_->Close());
  EXPECT_TRUE(conn_->Close());
  EXPECT_FALSE(conn_->Exec("SELECT 1"));
}

}  // namespace
}  // namespace mirelo::appdb
