// Arithmetic expressions accepted, rendered or evaluated off their grammar.
#include "transform/arithmetic.h"

#include <cmath>

#include <gtest/gtest.h>

#include "transform/sql_text.h"

namespace mirelo::transform {
namespace {

// Resolver that quotes each name with QuoteIdent, the same rendering used when no resolver is
// given.
Result<std::string> Quoted(const std::string& n) { return QuoteIdent(n); }

// The first case pairs a bad formula with a blank target and expects only the target error, which
// shows the target is checked first.
TEST(ArithmeticSyntaxTest, TargetFirstThenExpression) {
  struct Case {
    const char* expr;
    const char* target;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"a % 2", " ", "compute_column requires target_column"},
      {"a", "-x", "column name \"-x\" is not a valid identifier"},
      {"a", "a;b", "column name \"a;b\" is not a valid identifier"},
      {"  ", "t", "compute_column requires expression"},
      {"+3", "t", "invalid expression: unexpected token \"+\""},
      {"(a+b", "t", "invalid expression: missing )"},
      {"a*", "t", "invalid expression: unexpected end of expression"},
      {"a b", "t", "invalid expression: unexpected token \"b\""},
      {"a % 2", "t", "invalid expression: unexpected character '%'"},
      {"1e5", "t", "invalid expression: unexpected token \"e5\""},
      {"a)", "t", "invalid expression: unexpected token \")\""},
      {"1.2.3", "t", nullptr},
      {"2*-3 + -(a) / b_2", " total ", nullptr},
  };
  for (const auto& c : cases) {
    auto st = ValidateComputeSyntax(c.expr, c.target);
    if (c.message == nullptr) {
      EXPECT_TRUE(st) << c.expr << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.expr;
      EXPECT_EQ(st.error().Text(), c.message) << c.expr;
    }
  }
}

// Column and target matching ignore letter case, and the target is trimmed before it is quoted in
// the message.
TEST(ArithmeticSyntaxTest, FullCheckAgainstColumns) {
  const std::vector<std::string> cols = {"a", "b"};
  EXPECT_TRUE(ValidateComputeExpression("A + b", "t", cols));
  EXPECT_EQ(ValidateComputeExpression("a + c", "t", cols).error().Text(),
            "expression references unknown column \"c\"");
  EXPECT_EQ(ValidateComputeExpression("a", " A ", cols).error().Text(),
            "target_column \"A\" already exists; compute_column creates a new column");
  // Malformed numbers pass the stored-plan syntax check but not a new plan.
  EXPECT_EQ(ValidateComputeExpression("a * 1.2.3", "t", cols).error().Text(),
            "invalid number \"1.2.3\"");
  // A lone point is one number token with no digits, which the strict literal check refuses.
  EXPECT_EQ(ValidateComputeExpression("a + .", "t", cols).error().Text(),
            "invalid number \".\"");
  // 5. and .5 each have digits and at most one point, so both pass.
  EXPECT_TRUE(ValidateComputeExpression("a * 5. + .5", "t", cols));
}

TEST(ArithmeticRefsTest, FirstSpellingPerName) {
  // Price and PRICE share one lowered name, so only the first spelling survives.
  EXPECT_EQ(*ExpressionColumnRefs("Price*2+PRICE - tax"),
            (std::vector<std::string>{"Price", "tax"}));
  // Input of only blanks fails in the tokenizer before any reference is collected.
  EXPECT_EQ(ExpressionColumnRefs("  ").error().Text(), "empty expression");
}

TEST(ArithmeticSQLTest, TokensMappedAndMinusPairsSeparated) {
  struct Case {
    const char* expr;
    const char* sql;
  } cases[] = {
      {"a + 2*(b - c)", "CAST(\"a\" AS REAL)+2*(CAST(\"b\" AS REAL)-CAST(\"c\" AS REAL))"},
      {"7/2", "7/2"},
      {"-(a)", "-(CAST(\"a\" AS REAL))"},
      {"10", "10"},
      {"1.2.3", "1.2.3"},
      // Never a comment opener.
      {"a--b", "CAST(\"a\" AS REAL)- -CAST(\"b\" AS REAL)"},
      {"a - -b", "CAST(\"a\" AS REAL)- -CAST(\"b\" AS REAL)"},
      {"2--3", "2- -3"},
      {"2---3", "2- - -3"},
  };
  for (const auto& c : cases) {
    auto sql = ArithmeticExpressionToSQL(c.expr, Quoted);
    ASSERT_TRUE(sql) << c.expr;
    EXPECT_EQ(*sql, c.sql) << c.expr;
    // Whatever the minus pattern, the rendered SQL must never contain two adjacent minus signs.
    EXPECT_EQ(sql->find("--"), std::string::npos) << c.expr;
  }
  // A resolver error reaches the caller as is, with no invalid-expression prefix.
  ColumnResolver failing = [](const std::string&) -> Result<std::string> {
    return Fail("resolver says no");
  };
  EXPECT_EQ(ArithmeticExpressionToSQL("1 + a", failing).error().Text(),
            "resolver says no");
}

// The row values cover plain numbers, negative zero, numeric text, text with a leading blank, a
// null, an integer and NaN text, so each ToFloat path is exercised through evaluation.
TEST(ArithmeticEvalTest, ValuesAndErrors) {
  const Row row = {{"a", 6.0},          {"b", 0.0},   {"nz", -0.0},
                   {"t", std::string("12")}, {"sp", std::string(" 12")},
                   {"n", Value()},      {"five", int64_t{5}}, {"seven", 7.0},
                   {"hex", std::string("0x1p3")}, {"nan", std::string("NaN")}};
  struct Case {
    const char* expr;
    double want;
  } values[] = {{"a-b-1", 5},     {"-a*2", -12},  {"2*-3", -6},   {"2--3", 5},
                {"t / 4", 3},     {"1.2.3", 1.2}, {"5.", 5},      {".5", 0.5},
                {"A + five", 11}, {"hex", 8},     {"(a+1)*2", 14}};
  for (const auto& c : values) {
    auto v = EvalExpressionWithRow(c.expr, row);
    ASSERT_TRUE(v) << c.expr << ": " << v.error().Text();
    // Results compare exactly. 1.2.3 evaluates to its 1.2 prefix, 2--3 is 2 minus negative 3, and
    // A finds column a despite the case.
    EXPECT_EQ(*v, c.want) << c.expr;
  }
  // A NaN divisor divides; only zero is refused.
  EXPECT_TRUE(std::isnan(*EvalExpressionWithRow("a / nan", row)));
  struct Err {
    const char* expr;
    const char* message;
  } errs[] = {{"a/b", "division by zero"},
              {"a/nz", "division by zero"},
              {"n + 1", "column \"n\" is not numeric"},
              {"sp + 1", "column \"sp\" is not numeric"},
              {"zz * 2", "column \"zz\" not found in row"},
              {"five seven", "unexpected token \"7\""},
              {"1 + .", "invalid number \".\""},
              {"(1", "missing )"}};
  // Errors come from three stages. Row substitution fails on a missing or non-numeric column,
  // grammar fails on a stray token or missing paren, and evaluation fails on a zero divisor or
  // invalid literal. nz fails because -0.0 equals zero; sp fails because its text starts with a
  // blank.
  for (const auto& c : errs) {
    auto v = EvalExpressionWithRow(c.expr, row);
    ASSERT_FALSE(v) << c.expr;
    EXPECT_EQ(v.error().Text(), c.message) << c.expr;
  }
}

}  // namespace
}  // namespace mirelo::transform
