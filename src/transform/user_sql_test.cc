// User SQL slipping past the guard by statements, comments, words or size.
#include "transform/user_sql.h"

#include <cctype>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirelo::transform {
namespace {

// "ok: <returned text>" or "<message> | <details>".
std::string Guard(std::string_view q) {
  // Every refusal must carry code invalid_parameter, and the check runs inside the helper so every
  // case covers it.
  auto r = ValidateUserSQL(q);
  if (r) return "ok: " + *r;
  EXPECT_EQ(r.error().code(), "invalid_parameter") << q;
  // '-' stands for an error without details, matching the '| -' endings in the tables.
  return r.error().message() + " | " +
         (r.error().has_details() ? r.error().details().dump() : "-");
}

// Covers splitting: semicolons inside strings and dollar quotes stay, comments shrink to one
// blank, unfinished constructs fail, and text with no plain token counts as empty.
TEST(UserSQLGuardTest, StatementsCommentsAndQuotes) {
  struct Case {
    std::string query;
    std::string want;
  } cases[] = {
      {"select 1;", "ok: select 1"},
      {"\xEF\xBB\xBF SELECT 1 ;;", "ok: SELECT 1"},
      {"SELECT 1; SELECT 2", "SQL Transform accepts one query. Remove extra statements. | -"},
      {"SELECT ';' AS x", "ok: SELECT ';' AS x"},
      {"SELECT $tag$ ; $ $tag$ AS x", "ok: SELECT $tag$ ; $ $tag$ AS x"},
      {"SELECT $$a;b$$", "ok: SELECT $$a;b$$"},
      {"SELECT 1 -- drop it", "ok: SELECT 1"},
      {"SELECT a -- drop\n, b FROM source", "ok: SELECT a  , b FROM source"},
      // A removed comment leaves a blank, so the words stay apart.
      {"SELECT a/**/b FROM source", "ok: SELECT a b FROM source"},
      {"SELECT a/* x */FROM source", "ok: SELECT a FROM source"},
      {"SELECT 'abc", "The SQL query has an unfinished string or comment. | -"},
      {"SELECT \"abc", "The SQL query has an unfinished string or comment. | -"},
      {"SELECT 1 /* open", "The SQL query has an unfinished string or comment. | -"},
      {"SELECT $x$ open", "The SQL query has an unfinished string or comment. | -"},
      {"SELECT 'it''s' AS x", "ok: SELECT 'it''s' AS x"},
      {"'abc'", "A SQL query is required. | -"},
      {"  ;  ; ", "A SQL query is required. | -"},
      {"", "A SQL query is required. | -"},
      {"-- only a comment", "A SQL query is required. | -"},
      {"SELECT '\xff'", "The SQL query is not valid UTF-8. | -"},
  };
  for (const auto& c : cases) EXPECT_EQ(Guard(c.query), c.want) << c.query;
}

// Covers where a blocked word counts. A keyword always counts at the start or after (, but as a
// bare column only when it is one of the six always-refused words. Quoted names are never
// keywords, yet still count as functions when called. The URL scan also sees text inside string
// literals.
TEST(UserSQLGuardTest, KeywordsFunctionsAndAddresses) {
  struct Case {
    std::string query;
    std::string want;
  } cases[] = {
      {"INSERT INTO t SELECT 1",
       "SQL Transform is read-only. Use SELECT. | {\"keyword\":\"INSERT\"}"},
      {"EXPLAIN SELECT 1",
       "SQL Transform only accepts a SELECT query against source. | {\"keyword\":\"EXPLAIN\"}"},
      {"with x as (select 1) select * from x", "ok: with x as (select 1) select * from x"},
      {"(SELECT 1)", "ok: (SELECT 1)"},
      {"PIVOT source ON a USING sum(b)", "ok: PIVOT source ON a USING sum(b)"},
      {"SELECT update FROM source", "ok: SELECT update FROM source"},
      {"SELECT (DELETE FROM t)", "SQL Transform is read-only. Use SELECT. | {\"keyword\":\"DELETE\"}"},
      {"SELECT copy FROM source", "COPY is not allowed. | {\"keyword\":\"COPY\"}"},
      {"SELECT \"copy\" FROM source", "ok: SELECT \"copy\" FROM source"},
      {"SELECT 1 FROM source WHERE x IN (SELECT 1) AND pragma_x = 1", "ok: SELECT 1 FROM source WHERE x IN (SELECT 1) AND pragma_x = 1"},
      {"SELECT a, pragma FROM source", "PRAGMA is not allowed. | {\"keyword\":\"PRAGMA\"}"},
      {"SELECT * FROM source, (CREATE TABLE t (a int))",
       "CREATE is not allowed. | {\"keyword\":\"CREATE\"}"},
      {"SELECT create view FROM source", "CREATE is not allowed. | {\"keyword\":\"CREATE\"}"},
      {"SELECT create FROM source", "ok: SELECT create FROM source"},
      {"SELECT a FROM source UNION SELECT b FROM source", "ok: SELECT a FROM source UNION SELECT b FROM source"},
      {"SELECT * FROM source SET OPERATION x", "ok: SELECT * FROM source SET OPERATION x"},
      {"SELECT set FROM source", "ok: SELECT set FROM source"},
      {"SET threads = 1", "Changing DuckDB settings is not allowed. | {\"keyword\":\"SET\"}"},
      {"SELECT * FROM read_csv('x.csv')",
       "Reading files other than source is not allowed. | {\"function\":\"READ_CSV\"}"},
      {"SELECT * FROM Read_Parquet ('x')",
       "Reading files other than source is not allowed. | {\"function\":\"READ_PARQUET\"}"},
      {"SELECT glob FROM source", "ok: SELECT glob FROM source"},
      {"SELECT * FROM glob('*')", "Filesystem scanning is not allowed. | {\"function\":\"GLOB\"}"},
      {"SELECT getenv('HOME'), system('id')", "Shell access is not allowed. | {\"function\":\"SYSTEM\"}"},
      {"SELECT get_secret('s')", "Secrets cannot be read from SQL Transform. | {\"function\":\"GET_SECRET\"}"},
      // A quoted name called like a function is that function.
      {"SELECT * FROM \"read_csv\"('x.csv')",
       "Reading files other than source is not allowed. | {\"function\":\"READ_CSV\"}"},
      {"SELECT * FROM \"Read_\"\"Csv\"('x')", "ok: SELECT * FROM \"Read_\"\"Csv\"('x')"},
      {"SELECT * FROM \"st_read\" ('x')",
       "Reading files other than source is not allowed. | {\"function\":\"ST_READ\"}"},
      {"SELECT \"read_csv\" FROM source", "ok: SELECT \"read_csv\" FROM source"},
      {"SELECT * FROM source WHERE u = 'https://x'",
       "Network and remote object URLs are not allowed in SQL Transform. | -"},
      {"SELECT 's3://b/k' AS u",
       "Network and remote object URLs are not allowed in SQL Transform. | -"},
      {"SELECT 1 FROM source; ATTACH 'x'",
       "SQL Transform accepts one query. Remove extra statements. | -"},
      {"SELECT * FROM source WHERE load = 1", "Loading extensions from SQL is not allowed. | {\"keyword\":\"LOAD\"}"},
  };
  // Some cases hinge on order inside the guard. With two statements, the statement count fails
  // before ATTACH is looked at. "Read_""Csv" undoubles to READ_"CSV, which is not in the function
  // table.
  for (const auto& c : cases) EXPECT_EQ(Guard(c.query), c.want) << c.query;
}

// Walks every entry of both tables. Each keyword is tried lower-cased as the first word and after
// an opening parenthesis inside FROM. Each function is called bare, called under a quoted name
// with a space before (, and used uncalled as a quoted column.
TEST(UserSQLGuardTest, EveryBlockedKeywordAndFunction) {
  // These three messages are shared by several keywords in the guard's table.
  const std::string read_only = "SQL Transform is read-only. Use SELECT.";
  const std::string settings = "Changing DuckDB settings is not allowed.";
  const std::string tx = "Transactions are not allowed.";
  const std::vector<std::pair<std::string, std::string>> keywords = {
      {"INSTALL", "Installing extensions is not allowed."},
      {"LOAD", "Loading extensions from SQL is not allowed."},
      {"ATTACH", "ATTACH is not allowed."}, {"DETACH", "DETACH is not allowed."},
      {"COPY", "COPY is not allowed."}, {"EXPORT", "EXPORT is not allowed."},
      {"IMPORT", "IMPORT is not allowed."}, {"PRAGMA", "PRAGMA is not allowed."},
      {"SECRET", "Secrets cannot be created from SQL Transform."},
      {"INSERT", read_only}, {"UPDATE", read_only}, {"DELETE", read_only}, {"MERGE", read_only},
      {"CREATE", "CREATE is not allowed."}, {"DROP", "DROP is not allowed."},
      {"ALTER", "ALTER is not allowed."}, {"CALL", "CALL is not allowed."},
      {"SET", settings}, {"RESET", settings}, {"USE", "USE is not allowed."},
      {"CHECKPOINT", "CHECKPOINT is not allowed."}, {"VACUUM", "VACUUM is not allowed."},
      {"PREPARE", "PREPARE is not allowed."}, {"EXECUTE", "EXECUTE is not allowed."},
      {"DEALLOCATE", "DEALLOCATE is not allowed."}, {"BEGIN", tx}, {"COMMIT", tx},
      {"ROLLBACK", tx}, {"GRANT", "GRANT is not allowed."}, {"REVOKE", "REVOKE is not allowed."},
      {"COMMENT", "COMMENT is not allowed."}, {"UNLOAD", "UNLOAD is not allowed."},
      {"SUMMARIZE", "SUMMARIZE is not allowed."},
  };
  // 33 and 28 equal the entry counts of BlockedKeywords and BlockedFunctions, so a list that loses
  // a line fails here.
  ASSERT_EQ(keywords.size(), 33u);
  for (const auto& [kw, msg] : keywords) {
    const std::string detail = " | {\"keyword\":\"" + kw + "\"}";
    // As the first word, in any letter case.
    std::string lower = kw;
    // Lower-casing shows lookups go through the lexer's upper-casing rather than the spelling
    // typed.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // lower + ' x' makes the keyword the first plain token, which ValidateUserSQL checks against
    // the table before the SELECT rule.
    EXPECT_EQ(Guard(lower + " x"), msg + detail) << kw;
    // Right after an opening parenthesis inside a query.
    EXPECT_EQ(Guard("SELECT * FROM (" + kw + " x)"), msg + detail) << kw;
  }

  const std::string files = "Reading files other than source is not allowed.";
  const std::vector<std::pair<std::string, std::string>> functions = {
      {"READ_CSV", files}, {"READ_CSV_AUTO", files}, {"READ_JSON", files},
      {"READ_JSON_AUTO", files}, {"READ_NDJSON", files}, {"READ_PARQUET", files},
      {"READ_TEXT", files}, {"READ_BLOB", files}, {"READ_XLSX", files},
      {"PARQUET_SCAN", files}, {"ST_READ", files}, {"ST_READ_META", files},
      {"GLOB", "Filesystem scanning is not allowed."},
      {"ST_WRITE", "Writing files from SQL is not allowed."},
      {"ICEBERG_SCAN", "External table scans are not allowed."},
      {"DELTA_SCAN", "External table scans are not allowed."},
      {"POSTGRES_SCAN", "External database access is not allowed."},
      {"SQLITE_SCAN", "External database access is not allowed."},
      {"MYSQL_SCAN", "External database access is not allowed."},
      {"QUERY_TABLE", "Querying arbitrary relations is not allowed."},
      {"WHICH", "Shell access is not allowed."}, {"SYSTEM", "Shell access is not allowed."},
      {"SHELL", "Shell access is not allowed."}, {"CMD", "Shell access is not allowed."},
      {"HTTP", "Network access from SQL is not allowed."},
      {"HTTPS", "Network access from SQL is not allowed."},
      {"CREATE_SECRET", "Secrets cannot be created from SQL Transform."},
      {"GET_SECRET", "Secrets cannot be read from SQL Transform."},
  };
  ASSERT_EQ(functions.size(), 28u);
  for (const auto& [fn, msg] : functions) {
    const std::string detail = " | {\"function\":\"" + fn + "\"}";
    // The bare call is refused through the plain-token path, e.g. SELECT * FROM READ_CSV('x').
    EXPECT_EQ(Guard("SELECT * FROM " + fn + "('x')"), msg + detail) << fn;
    // The quoted form is refused through the quoted-name path, since the space is skipped and ( is
    // the next token.
    EXPECT_EQ(Guard("SELECT * FROM \"" + fn + "\" ('x')"), msg + detail) << fn;
    // A column of that name, not called, passes.
    EXPECT_EQ(Guard("SELECT \"" + fn + "\" FROM source").substr(0, 3), "ok:") << fn;
  }
}

TEST(UserSQLGuardTest, SizeLimitAtItsBoundary) {
  // Builds a single-string SELECT of exactly the given byte count: an 8-byte head, bytes minus 9
  // x's, and one closing quote; for 65536 that is 65527 x's.
  auto query_of = [](size_t bytes) {
    const std::string head = "SELECT '";
    return head + std::string(bytes - head.size() - 1, 'x') + "'";
  };
  // At the limit the statement comes back whole at 65536 bytes, since it has no comment or ;.
  EXPECT_EQ(ValidateUserSQL(query_of(65536))->size(), 65536u);
  // One byte over, the detail reports the limit.
  EXPECT_EQ(Guard(query_of(65537)), "The SQL query is too large. | {\"max_bytes\":65536}");
  // Surrounding blanks and the byte-order mark do not count.
  EXPECT_TRUE(ValidateUserSQL("\xEF\xBB\xBF  " + query_of(65536) + "\n "));
}

TEST(UserSQLGuardTest, Tokens) {
  // Exercises each lexer branch: a word, a quoted name with a doubled quote, string and dollar
  // bodies that vanish, commas, a word holding a digit, and digits alone.
  std::vector<SQLToken> t = SQLTokens("select \"A\"\"b\", 'x', $q$ y $q$ n1 12");
  std::vector<std::string> texts;
  // A * suffix marks quoted tokens, so one vector shows both fields.
  for (const auto& tok : t) texts.push_back(tok.text + (tok.quoted ? "*" : ""));
  // The quoted name comes back as A"B, with the doubled quote undone and letters upper-cased; 12
  // splits into 1 and 2 because a digit cannot start a word.
  EXPECT_EQ(texts, (std::vector<std::string>{"SELECT", "A\"B*", ",", ",", "N1", "1", "2"}));
}

}  // namespace
}  // namespace mirelo::transform
