// The constrained expression language of expression-mode compute_column and
// filter_rows steps: column names, numbers, strings, NULL, arithmetic,
// comparisons, IN lists, IS [NOT] NULL, AND/OR/NOT, a fixed function table
// and CAST. Every use parses the text again; nothing is cached.
#ifndef MIRELO_TRANSFORM_CONSTRAINED_H_
#define MIRELO_TRANSFORM_CONSTRAINED_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"
#include "transform/value.h"

namespace mirelo::transform {

// Gives the SQL text of a column named in an expression (its name as
// written, quotes removed). An empty resolver writes QuoteIdent(name).
using ColumnResolver = std::function<Result<std::string>(const std::string&)>;

// Nesting deeper than this (parentheses, NOT, unary minus, calls, casts,
// lists) is refused; flat chains of AND, OR, +, -, * and / of any length
// are kept flat and do not count.
inline constexpr int kMaxExpressionDepth = 256;

enum class CxKind { kIdent, kNumber, kString, kOperator, kOpen, kClose, kComma, kEnd };

struct CxToken {
  CxKind kind;
  std::string text;
};

class CxNode {
 public:
  virtual ~CxNode() = default;
  virtual Result<Value> Eval(const Row& row) const = 0;
  // Names read, in source order, NULL included.
  virtual void Idents(std::vector<std::string>& out) const = 0;
  virtual Result<std::string> Sql(const ColumnResolver& resolve) const = 0;
  // Texts of the number literals, in source order.
  virtual void Numbers(std::vector<std::string>& out) const = 0;
};

Result<std::vector<CxToken>> TokenizeConstrained(std::string_view text);
Result<std::unique_ptr<CxNode>> ParseConstrained(std::string_view text);
// False when the text holds a terminator, a comment opener or a statement
// word (union, select, where, drop, insert, update, delete, from, attach,
// pragma).
bool ConstrainedAllowsSQLKeywords(std::string_view text);

// Columns read, NULL left out, one entry per lower-cased name (first
// spelling kept), in order of appearance.
Result<std::vector<std::string>> ConstrainedExpressionColumnRefs(
    std::string_view text);
// Checks the expression against the column names present at a step.
Status ValidateConstrainedExpression(std::string_view text,
                                     const std::vector<std::string>& columns);
Result<std::string> ConstrainedExpressionToSQL(std::string_view text,
                                               const ColumnResolver& resolve);

// Preview evaluation on one sample row.
Result<Value> EvalConstrainedWithRow(std::string_view text, const Row& row);
// The value's truthiness; false with the error when evaluation fails.
Result<bool> EvalConstrainedBool(std::string_view text, const Row& row);
// Truthiness of a value.
bool AsBool(const Value& v);
bool CompareVals(std::string_view op, const Value& left, const Value& right);

// True when a number literal's text is digits with at most one point
// ("5.", ".5" included).
bool WellFormedNumberLiteral(std::string_view text);

}  // namespace mirelo::transform

#endif  // MIRELO_TRANSFORM_CONSTRAINED_H_
