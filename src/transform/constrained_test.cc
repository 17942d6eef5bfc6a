// Constrained expressions that parse, render or evaluate wrongly.
#include "transform/constrained.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "transform/arithmetic.h"
#include "transform/sql_text.h"

namespace mirelo::transform {
namespace {

// Returns each name unchanged, so the expected SQL in kRenderCases shows columns bare; with a null
// resolver, as in the next test, they are quoted instead.
Result<std::string> SameName(const std::string& name) { return name; }

// One expression and the exact SQL text its rendering must produce, compared as a whole string.
struct RenderCase {
const char* expr;
const char* sql;
};

// Shared by the render test and by EveryValidatedRenderingRuns, which sends each entry that
// validates against table u to SQLite. The entries fix several rules. Every operator node carries
// its own parentheses. String functions wrap their arguments in CAST(... AS TEXT). CAST type names
// map to INTEGER, REAL or TEXT. NULL in any spelling, even quoted, renders as NULL. != becomes <>.
// A trailing comma in an IN list is dropped. Redundant parentheses vanish.
const RenderCase kRenderCases[] = {
    {"1 + 2 * 3", "(1 + (2 * 3))"},
    {"a OR b AND c", "(a OR (b AND c))"},
    {"a + b - c", "((a + b) - c)"},
    {"-x * 2", "((-(x)) * 2)"},
    {"a - -b", "(a - (-(b)))"},
    {"NOT a = 1", "(NOT ((a = 1)))"},
    {"a != 1", "(a <> 1)"},
    {"a <> 1 AND b >= 2", "((a <> 1) AND (b >= 2))"},
    {"lower(name) IN ('a', 'b') AND NOT pop IS NULL",
     "((LOWER(CAST(name AS TEXT)) IN ('a', 'b')) AND (NOT ((pop IS NULL))))"},
    {"status IN ('a', 'b',)", "(status IN ('a', 'b'))"},
    {"x NOT IN (1)", "(x NOT IN (1))"},
    {"x is not null", "(x IS NOT NULL)"},
    {"substr(name, 2)", "SUBSTR(CAST(name AS TEXT), 2)"},
    {"substr(name, 2, 3)", "SUBSTR(CAST(name AS TEXT), 2, 3)"},
    {"round(x, 2)", "ROUND(x, 2)"},
    {"ABS(-3)", "ABS((-(3)))"},
    {"Trim(upper(a))", "TRIM(CAST(UPPER(CAST(a AS TEXT)) AS TEXT))"},
    {"length(a)", "LENGTH(CAST(a AS TEXT))"},
    {"coalesce(a, b, 'x')", "COALESCE(a, b, 'x')"},
    {"nullif(a, 0)", "NULLIF(a, 0)"},
    {"CAST(pop AS int)", "CAST(pop AS INTEGER)"},
    {"cast(pop as \"Float\")", "CAST(pop AS REAL)"},
    {"CAST(pop AS string)", "CAST(pop AS TEXT)"},
    {"'it''s'", "'it''s'"},
    {"1.2.3", "1.2.3"},
    {"\"null\" = NuLl", "(NULL = NULL)"},
    {"x = attach", "(x = attach)"},
    {"name = 'from'", "(name = 'from')"},
    {"(((a)))", "a"},
};

// The expected strings pin both precedence and grouping. In 1 + 2 * 3 the product binds first. A
// flat chain groups left to right, so a + b - c gives ((a + b) - c). ASSERT stops at the first
// failing case so that its error text is shown.
TEST(ConstrainedSQLTest, RendersEveryNodeWithItsParentheses) {
  for (const auto& c : kRenderCases) {
    auto sql = ConstrainedExpressionToSQL(c.expr, SameName);
    ASSERT_TRUE(sql) << c.expr << ": " << sql.error().Text();
    EXPECT_EQ(*sql, c.sql) << c.expr;
  }
}

// With a null resolver each column is written as QuoteIdent would write it, so the quoted name
// a""b comes back with its inner quote still doubled.
TEST(ConstrainedSQLTest, ColumnsWithoutResolverAreQuotedAndResolverErrorsPass) {
  EXPECT_EQ(*ConstrainedExpressionToSQL("a", nullptr), "\"a\"");
  EXPECT_EQ(*ConstrainedExpressionToSQL("\"a\"\"b\" = 1", nullptr),
            "(\"a\"\"b\" = 1)");
  std::vector<std::string> seen;
  // Records every name the renderer asks for, to check what a resolver receives and in what order.
  ColumnResolver record = [&](const std::string& n) -> Result<std::string> {
    seen.push_back(n);
    return std::string("X");
  };
  // The resolver sees names with their quotes removed and doubled quotes collapsed: my "odd" col
  // first, then b, in source order.
  ASSERT_TRUE(ConstrainedExpressionToSQL("\"my \"\"odd\"\" col\" + b", record));
  EXPECT_EQ(seen, (std::vector<std::string>{"my \"odd\" col", "b"}));
  ColumnResolver failing = [](const std::string& n) -> Result<std::string> {
    return Fail("expression references unknown column \"" + n + "\"");
  };
  // The first resolver error ends rendering and is returned unchanged, so a fails before zz is
  // ever looked up.
  EXPECT_EQ(ConstrainedExpressionToSQL("a + zz", failing).error().Text(),
            "expression references unknown column \"a\"");
}

TEST(ConstrainedParseTest, ErrorsWithTheirTexts) {
  struct Case {
    const char* expr;
    const char* message;
  } cases[] = {
      {"", "empty expression"},
      {" \t\n", "empty expression"},
      {"a--b", "expression does not accept SQL statements"},
      {"a = 1; drop", "expression does not accept SQL statements"},
      {"a /* x */", "expression does not accept SQL statements"},
      {"name = 'go from here'", "expression does not accept SQL statements"},
      {"x = attach and y = 1", "expression does not accept SQL statements"},
      {"status IN ()", "IN list cannot be empty"},
      {"a IN (1 2)", "expected )"},
      {"x IN 5", "expected ("},
      {"x IS 5", "expected NULL"},
      {"CAST(pop AS bigint)", "unsupported CAST type \"bigint\""},
      {"CAST(x AS 5)", "CAST requires a type"},
      {"CAST(x AS", "CAST requires a type"},
      {"CAST x", "CAST requires ("},
      {"CAST(x)", "CAST requires AS"},
      {"CAST(x AS int", "missing )"},
      {"(a", "missing )"},
      {"lower(a", "missing )"},
      {"coalesce(a)", "function coalesce has the wrong number of arguments"},
      {"Coalesce(a)", "function Coalesce has the wrong number of arguments"},
      {"abs(a, b)", "function abs has the wrong number of arguments"},
      {"foo(1)", "unknown function \"foo\""},
      {"lower(a,)", "unexpected token \")\""},
      {"a < b < c", "unexpected token \"<\""},
      {"a b", "unexpected token \"b\""},
      {"a NOT b", "unexpected token \"NOT\""},
      {"1e5", "unexpected token \"e5\""},
      {"a == b", "unexpected token \"=\""},
      {"+5", "unexpected token \"+\""},
      {"a AND", "unexpected end of expression"},
      {"a +", "unexpected end of expression"},
      {"a IN (1,", "unexpected end of expression"},
      {"!", "unexpected character '!'"},
      {"a % 2", "unexpected character '%'"},
      {"a | b", "unexpected character '|'"},
      {"t.a", "unexpected character '.'"},
      {"\xd9\xa1 = 1", "unexpected character '\xd9\xa1'"},
      {"'abc", "unterminated string"},
      {"\"abc", "unterminated quoted identifier"},
      {"\"  \" = 1", "empty quoted identifier"},
  };
  // Every case must fail; ASSERT_FALSE stops before error() is read from a success.
  for (const auto& c : cases) {
    auto node = ParseConstrained(c.expr);
    ASSERT_FALSE(node) << c.expr;
    EXPECT_EQ(node.error().Text(), c.message) << c.expr;
  }
}

TEST(ConstrainedRefsTest, ReferencesAndValidation) {
  using V = std::vector<std::string>;
  // References are deduplicated without regard to case, keeping the first spelling, so a and A
  // give one entry "a".
  EXPECT_EQ(*ConstrainedExpressionColumnRefs("a + A + b"), (V{"a", "b"}));
  EXPECT_EQ(*ConstrainedExpressionColumnRefs("x = attach"), (V{"x", "attach"}));
  EXPECT_EQ(*ConstrainedExpressionColumnRefs(
                "lower(name) IN ('a', 'b') AND NOT pop IS NULL"),
            (V{"name", "pop"}));
  // NULL is left out in any spelling, quoted or not, so this expression reads no columns at all.
  EXPECT_EQ(*ConstrainedExpressionColumnRefs("\"null\" = NULL OR 1 = 1"), V{});
  EXPECT_EQ(*ConstrainedExpressionColumnRefs("\"My Col\" IN (b, c)"),
            (V{"My Col", "b", "c"}));

  // Validation matches names without regard to case, so Name finds name. Unknown-column messages
  // use the spelling written in the expression ("Other").
  EXPECT_TRUE(ValidateConstrainedExpression("Name = 1", {"name"}));
  struct Case {
    const char* expr;
    const char* message;
  } bad[] = {
      {"missing = 1", "expression references unknown column \"missing\""},
      {"name = 1 OR \"Other\" = 2", "expression references unknown column \"Other\""},
      {"", "invalid expression: empty expression"},
      {"a b", "invalid expression: unexpected token \"b\""},
      // Kept by the parser for stored plans, refused for new ones.
      {"name = 1.2.3", "invalid number \"1.2.3\""},
  };
  // Parse failures come back with an "invalid expression: " prefix. Unknown columns and malformed
  // numbers come back without it.
  for (const auto& c : bad) {
    auto st = ValidateConstrainedExpression(c.expr, {"name"});
    ASSERT_FALSE(st) << c.expr;
    EXPECT_EQ(st.error().Text(), c.message) << c.expr;
  }
  // 5. and .5 are well-formed number literals. 1.2.3 parses (next line) but is refused by
  // validation.
  EXPECT_TRUE(ValidateConstrainedExpression("name = 5. OR name = .5", {"name"}));
  EXPECT_TRUE(ParseConstrained("1.2.3 = 1"));
}

// Row names mix case ("Name" versus name in the cases) to show that evaluation finds columns
// without regard to case. nul holds a default Value, the null.
class ConstrainedEvalTest : public ::testing::Test {
 protected:
  Row row_ = {{"Name", std::string("Ann")}, {"pop", 1500.0},
              {"code", std::string("10")},  {"empty", std::string("")},
              {"nul", Value()},             {"flag", true},
              {"big", 1000000.0},           {"neg", -2.5}};
};

// These cases follow the preview's rules, not SQLite's. '10' > '9' compares as text. Null reaches
// upper and length as the text <NIL>, so its length is 5. Empty text counts as NULL under IS NULL.
// nul = NULL is true. pop IN ('1500') matches a number against text. CAST to INTEGER drops the
// fraction, so -2.5 gives -2. Arithmetic is done in doubles: 1 + 6 - 2 gives 5.0.
TEST_F(ConstrainedEvalTest, Values) {
  struct Case {
    const char* expr;
    Value want;
  } cases[] = {
      {"name", std::string("Ann")},
      {"NAME = 'Ann'", true},
      {"code < 9", false},
      {"code < '9'", false},
      {"'10' > '9'", true},
      {"flag = 'true'", true},
      {"lower(Name)", std::string("ann")},
      {"upper(nul)", std::string("<NIL>")},
      {"length(nul)", 5.0},
      {"length('\xc3\xa9')", 2.0},
      {"round(2.5)", 3.0},
      {"round(-2.5)", -2.0},
      {"round(-2.6)", -2.0},
      {"round(2.567, 2)", 3.0},
      {"substr('abcdef', 2, 3)", std::string("bcd")},
      {"substr('abcdef', 0, 3)", std::string("abc")},
      {"substr('abcdef', 5)", std::string("ef")},
      {"substr('abcdef', 9)", std::string("")},
      {"substr('abcdef', 2, -1)", std::string("")},
      {"substr('abcdef', 'nan', 'inf')", std::string("abcdef")},
      {"substr('abcdef', '-inf')", std::string("abcdef")},
      {"coalesce(nul, empty, Name)", std::string("Ann")},
      {"coalesce(nul, empty)", Value()},
      {"nullif(code, 10)", Value()},
      {"nullif(code, '1')", std::string("10")},
      {"abs(neg)", 2.5},
      {"trim('  x ')", std::string("x")},
      {"nul = NULL", true},
      {"nul IS NULL", true},
      {"empty IS NULL", true},
      {"name IS NOT NULL", true},
      {"nul IN (NULL)", true},
      {"pop IN ('1500')", true},
      {"code IN (10, 11)", true},
      {"code NOT IN (10, 11)", false},
      {"CAST(pop AS INTEGER)", int64_t{1500}},
      {"CAST(neg AS int)", int64_t{-2}},
      {"CAST(nul AS TEXT)", std::string("")},
      {"CAST(big AS TEXT)", std::string("1e+06")},
      {"CAST(code AS REAL) * 2", 20.0},
      {"1 + 2 * 3 - 4 / 2", 5.0},
      {"-pop", -1500.0},
      {"NOT NOT flag", true},
  };
  // Equality includes the value's type, so CAST AS INTEGER must yield int64_t 1500 and not the
  // double 1500.0. DisplayText prints what came back when a case fails.
  for (const auto& c : cases) {
    auto v = EvalConstrainedWithRow(c.expr, row_);
    ASSERT_TRUE(v) << c.expr << ": " << v.error().Text();
    EXPECT_EQ(*v, c.want) << c.expr << " gave " << DisplayText(*v);
  }
}

// Evaluation errors carry no "invalid expression" prefix. A parse failure returns the parser's own
// message unchanged, and a divisor of -0 counts as zero.
TEST_F(ConstrainedEvalTest, ErrorsAndTruthiness) {
  struct Case {
    const char* expr;
    const char* message;
  } errs[] = {
      {"missing = 1", "unknown column \"missing\""},
      {"1 / 0", "division by zero"},
      {"pop / -0", "division by zero"},
      {"'a' + 1", "value is not numeric"},
      {"-Name", "value is not numeric"},
      {"abs(nul)", "value is not numeric"},
      {"substr('abc', 'x')", "value is not numeric"},
      {"substr('abc', 9, 'x')", "value is not numeric"},
      {"CAST('x' AS REAL)", "value is not numeric"},
      {"1.2.3 = 1", "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {"a b", "unexpected token \"b\""},
  };
  for (const auto& c : errs) {
    auto v = EvalConstrainedWithRow(c.expr, row_);
    ASSERT_FALSE(v) << c.expr;
    EXPECT_EQ(v.error().Text(), c.message) << c.expr;
  }
  // Truthiness of text: 'no' and 'nan' are true, while 'false' in either case and ' 0 ' with
  // spaces are false. Empty text and null are false.
  struct BoolCase {
    const char* expr;
    bool want;
  } conds[] = {{"flag AND 'no'", true}, {"'false' OR 0", false},
               {"NOT 'FALSE'", true},   {"' 0 '", false},
               {"empty", false},        {"nul", false},
               {"'nan'", true},         {"pop > 1000 AND code = 10", true},
               // The right side is never evaluated once the left decides.
               {"0 AND missing", false}, {"1 OR missing", true}};
  for (const auto& c : conds) {
    auto b = EvalConstrainedBool(c.expr, row_);
    ASSERT_TRUE(b) << c.expr << ": " << b.error().Text();
    EXPECT_EQ(*b, c.want) << c.expr;
  }
  // An evaluation error makes EvalConstrainedBool fail instead of answering false.
  EXPECT_FALSE(EvalConstrainedBool("missing > 1", row_));
}

// Every fragment that passes validation must run in SQLite with the values
// the renderer promises. Double-quoted string literals are switched off so a
// column written with the wrong quotes fails instead of reading as text.
class ConstrainedSQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    // Both settings are applied before CREATE runs, so double quotes mean identifiers in the table
    // definition and in every later SELECT.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    // The quoted column names my col and a"b check that QuoteIdent output reaches SQLite as
    // identifiers.
    ASSERT_EQ(Exec("CREATE TABLE t (name TEXT, pop REAL, code TEXT, empty TEXT, "
                   "nul TEXT, big REAL, neg REAL, \"my col\" TEXT, "
                   "\"a\"\"b\" INTEGER)"),
              "");
    // Exactly one row, so each Select returns a single value rather than "no row".
    ASSERT_EQ(Exec("INSERT INTO t VALUES ('Ann', 1500, '10', '', NULL, "
                   "1000000, -2.5, 'q', 7)"),
              "");
  }
  void TearDown() override { sqlite3_close(db_); }

  // Returns SQLite's error text, or empty on success; sqlite3_free accepts null, so err is freed
  // either way.
  std::string Exec(const std::string& sql) {
    char* err = nullptr;
    sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    return msg;
  }

  // The single value of the SELECT, "NULL" for null, or "error: ...".
  std::string Select(const std::string& expr, const std::string& table = "t") {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT " + expr + " FROM " + table;
    // Prepare failures come back as text starting "error: " so that callers can search for it.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      return std::string("error: ") + sqlite3_errmsg(db_);
    }
    std::string out = "no row";
    if (sqlite3_step(st) == SQLITE_ROW) {
      // Null text means SQL NULL. The text belongs to the statement, so it is copied into out
      // before finalize.
      const unsigned char* text = sqlite3_column_text(st, 0);
      out = text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    sqlite3_finalize(st);
    return out;
  }

  sqlite3* db_ = nullptr;
};

// Each case must validate, render with real quoting and give SQLite's own text for the value. 1 +
// 2 * 3 stays the integer 7, -neg * 2 gives the REAL 5.0, and CAST(big AS TEXT) gives 1000000.0.
TEST_F(ConstrainedSQLiteTest, ValidatedFragmentsRunInSQLite) {
  const std::vector<std::string> columns = {"name", "pop",  "code", "empty", "nul",
                                            "big",  "neg", "my col", "a\"b"};
  ColumnResolver quote = [](const std::string& n) -> Result<std::string> {
    return QuoteIdent(n);
  };
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"lower(name) IN ('ann', 'bob') AND NOT pop IS NULL", "1"},
      {"1 + 2 * 3", "7"},
      {"-neg * 2", "5.0"},
      {"pop - -neg", "1497.5"},
      {"CAST(pop AS int) + 1", "1501"},
      {"substr(name, 2)", "nn"},
      {"substr(name, 1, 2)", "An"},
      {"coalesce(nul, name)", "Ann"},
      {"\"my col\" = 'q'", "1"},
      {"\"a\"\"b\" * 2", "14"},
      {"pop IS NOT NULL AND code NOT IN ('1', '2')", "1"},
      {"nullif(code, '10')", "NULL"},
      {"upper(trim(name)) <> 'ANN' OR length(code) = 2", "1"},
      {"round(neg)", "-3.0"},
      {"round(pop / 7, 2)", "214.29"},
      {"\"NULL\" IS NULL", "1"},
      {"abs(neg) / .5", "5.0"},
      {"CAST(big AS TEXT)", "1000000.0"},
      {"'it''s' = 'it''s'", "1"},
      {"NOT NOT (pop > 1)", "1"},
      {"name != 'Bob' AND pop >= 1500 AND pop <= 1500", "1"},
      {"CAST(code AS real) < 9", "0"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ValidateConstrainedExpression(c.expr, columns)) << c.expr;
    auto sql = ConstrainedExpressionToSQL(c.expr, quote);
    ASSERT_TRUE(sql) << c.expr;
    EXPECT_EQ(Select(*sql), c.want) << c.expr << " as " << *sql;
  }
  // The guard works: a column quoted as a string literal fails here.
  EXPECT_NE(Select("\"nosuch\"").find("no such column"), std::string::npos);
  // A double-quoted name is refused here instead of being read as a string.
  EXPECT_NE(Select("'name' = \"nosuch\"").find("error"), std::string::npos);
}

// Every rendering of the table above that passes validation runs as is.
TEST_F(ConstrainedSQLiteTest, EveryValidatedRenderingRuns) {
  // The columns have no declared types, so each value keeps the type it was inserted with. They
  // cover every name kRenderCases reads.
  ASSERT_EQ(Exec("CREATE TABLE u (a, b, c, x, name, pop, status, attach)"), "");
  ASSERT_EQ(Exec("INSERT INTO u VALUES (1, 2, 3, 4.5, 'Ann', 1500, 'a', 'z')"), "");
  const std::vector<std::string> columns = {"a", "b", "c", "x", "name", "pop", "status",
                                            "attach"};
  ColumnResolver quote = [](const std::string& n) -> Result<std::string> {
    return QuoteIdent(n);
  };
  int ran = 0;
  for (const auto& c : kRenderCases) {
    // Entries that fail validation against these columns, such as 1.2.3, are skipped. ran counts
    // the rest and must exceed 20, so a validation change that drops many entries fails the test.
    if (!ValidateConstrainedExpression(c.expr, columns)) continue;
    auto sql = ConstrainedExpressionToSQL(c.expr, quote);
    ASSERT_TRUE(sql) << c.expr;
    sqlite3_stmt* st = nullptr;
    const std::string text = "SELECT " + *sql + " FROM u";
    // Only prepare and one step are checked here: the rendering must be SQL that SQLite accepts
    // and runs, whatever its value.
    EXPECT_EQ(sqlite3_prepare_v2(db_, text.c_str(), -1, &st, nullptr), SQLITE_OK)
        << text << ": " << sqlite3_errmsg(db_);
    if (st != nullptr) {
      EXPECT_EQ(sqlite3_step(st), SQLITE_ROW) << text;
    }
    // sqlite3_finalize accepts a null statement, so it runs even when prepare failed.
    sqlite3_finalize(st);
    ++ran;
  }
  EXPECT_GT(ran, 20);
}

// Arithmetic renderings give in SQLite what the preview computes.
TEST_F(ConstrainedSQLiteTest, ArithmeticAgreesWithThePreview) {
  // c is text '4' in a TEXT column, so SQLite must convert it for arithmetic, as the preview does.
  ASSERT_EQ(Exec("CREATE TABLE n (a REAL, b REAL, c TEXT)"), "");
  ASSERT_EQ(Exec("INSERT INTO n VALUES (6, -2, '4')"), "");
  const Row row = {{"a", 6.0}, {"b", -2.0}, {"c", std::string("4")}};
  ColumnResolver quote = [](const std::string& n) -> Result<std::string> {
    return QuoteIdent(n);
  };
  // These use the arithmetic module's validation, rendering and evaluation. In that module a--b
  // reads as a minus negative b: 6 - (-(-2)) = 4. The constrained guard refuses the same text as a
  // comment opener.
  for (const char* expr : {"a--b", "a - -b", "2--3", "a---b", "-a*b", "a/b/c", "(a+b)*-c",
                           "7/2", "a - b - c", ".5 * a", "5. + c"}) {
    ASSERT_TRUE(ValidateComputeExpression(expr, "t", {"a", "b", "c"})) << expr;
    auto sql = ArithmeticExpressionToSQL(expr, quote);
    ASSERT_TRUE(sql);
    auto want = EvalExpressionWithRow(expr, row);
    ASSERT_TRUE(want) << expr;
    const std::string got = Select("(" + *sql + ")", "n");
    // Two integer literals divide as integers in SQLite, giving 3 where the preview gives a
    // double, so this case is checked on its own and skipped.
    if (std::string(expr) == "7/2") {
      EXPECT_EQ(got, "3") << "integer division of literals stays SQLite's own";
      continue;
    }
    ASSERT_EQ(got.find("error"), std::string::npos) << got;
    // The SELECT's text is parsed back to a double and compared with the preview result within a
    // few units of rounding.
    EXPECT_DOUBLE_EQ(std::stod(got), *want) << expr << " as " << *sql;
  }
}

}  // namespace
}  // namespace mirelo::transform
