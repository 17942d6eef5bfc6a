// Arithmetic expressions of simple-mode compute_column steps: a real-valued
// formula over numeric columns with + - * /, negation, parentheses, decimal
// numbers and column names.
#ifndef MIRELO_TRANSFORM_ARITHMETIC_H_
#define MIRELO_TRANSFORM_ARITHMETIC_H_

#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"
#include "transform/constrained.h"
#include "transform/value.h"

namespace mirelo::transform {

enum class ExprTokenKind { kNumber, kIdent, kPlus, kMinus, kTimes, kDivide, kOpen, kClose };

struct ExprToken {
  ExprTokenKind kind;
  std::string text;
};

Result<std::vector<ExprToken>> TokenizeExpression(std::string_view text);
// Grammar check only; number tokens are not checked for form.
Status ValidateArithmeticTokens(const std::vector<ExprToken>& tokens);

// Target and expression syntax, without a schema.
Status ValidateComputeSyntax(std::string_view expression,
                             std::string_view target);
// Syntax plus the columns present at the step and malformed numbers.
Status ValidateComputeExpression(std::string_view expression,
                                 std::string_view target,
                                 const std::vector<std::string>& columns);
// Identifiers in order of first appearance, one per lower-cased name.
Result<std::vector<std::string>> ExpressionColumnRefs(std::string_view text);
// Token by token; identifiers become CAST(<resolved> AS REAL). Two adjacent
// minus signs get a blank between them so the text never opens a comment.
Result<std::string> ArithmeticExpressionToSQL(std::string_view text,
                                              const ColumnResolver& resolve);
Result<double> EvalExpressionWithRow(std::string_view text, const Row& row);

}  // namespace mirelo::transform

#endif  // MIRELO_TRANSFORM_ARITHMETIC_H_
