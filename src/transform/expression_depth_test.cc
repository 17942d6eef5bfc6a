// Deep nesting must be refused with an error, and long flat chains must
// neither exhaust the stack nor be refused for their length.
#include <gtest/gtest.h>

#include "transform/arithmetic.h"
#include "transform/constrained.h"

namespace mirelo::transform {
namespace {

// 100000 levels is far beyond the 200 that must still parse. For flat chains it is also the
// expected count: for example, 100000 ones summed give kHuge.
constexpr int kHuge = 100000;

// Reserves s.size()*n up front, so the n appends fill one buffer. A non-positive n gives an empty
// string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ExpressionDepthTest, DeepNestingIsRefused) {
  // The result is 200001 characters: 100000 opening parentheses, one operand, then 100000 closing
  // ones.
  const std::string parens = Repeat("(", kHuge) + "a" + Repeat(")", kHuge);
  const char* kTooDeep = "expression is nested too deeply";
  EXPECT_EQ(ParseConstrained(parens).error().Text(), kTooDeep);
  EXPECT_EQ(ParseConstrained(Repeat("NOT ", kHuge) + "a").error().Text(), kTooDeep);
  EXPECT_EQ(ParseConstrained(Repeat("- ", kHuge) + "a").error().Text(), kTooDeep);
  EXPECT_EQ(ParseConstrained(Repeat("abs(", kHuge) + "1" + Repeat(")", kHuge))
                .error()
                .Text(),
            kTooDeep);
  // ValidateComputeSyntax puts "invalid expression: " before the parser's message, so the same
  // depth error comes back wrapped.
  EXPECT_EQ(ValidateComputeSyntax(parens, "t").error().Text(),
            std::string("invalid expression: ") + kTooDeep);
  EXPECT_EQ(EvalExpressionWithRow(Repeat("- ", kHuge) + "1", {}).error().Text(),
            kTooDeep);
  // Within the bound nesting still works.
  const std::string ok = Repeat("(", 200) + "a" + Repeat(")", 200);
  EXPECT_TRUE(ParseConstrained(ok));
  EXPECT_TRUE(ValidateComputeSyntax(ok, "t"));
}

TEST(ExpressionDepthTest, LongFlatChainsWork) {
  // This builds 100000 operands joined by OR at a single nesting level, which must not be refused
  // for its length.
  const std::string ors = "a" + Repeat(" OR a", kHuge - 1);
  EXPECT_TRUE(ValidateConstrainedExpression(ors, {"a"}));
  auto sql = ConstrainedExpressionToSQL(ors, nullptr);
  ASSERT_TRUE(sql);
  // Only the first three characters are checked. The SQL starts with nested parentheses even
  // though the source chain is flat.
  EXPECT_EQ(sql->substr(0, 3), "(((");
  // With a = 0 every operand is false, so the whole OR chain is false.
  EXPECT_EQ(*EvalConstrainedBool(ors, {{"a", int64_t{0}}}), false);

  const std::string sum = "1" + Repeat("+1", kHuge - 1);
  // The constrained evaluator yields a double Value of 100000.0. The expression evaluator's result
  // is compared with the integer kHuge instead.
  EXPECT_EQ(*EvalConstrainedWithRow(sum, {}), Value(static_cast<double>(kHuge)));
  EXPECT_TRUE(ValidateComputeSyntax(sum, "t"));
  EXPECT_EQ(*EvalExpressionWithRow(sum, {}), kHuge);
  EXPECT_TRUE(ArithmeticExpressionToSQL(sum, nullptr));
}

}  // namespace
}  // namespace mirelo::transform
