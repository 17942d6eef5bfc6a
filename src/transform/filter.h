// Simple-mode row filters: one comparison of one column with a value or a
// list, in structured form (column, operator, value/values) or as a short
// text such as  name = 'Main St'.
#ifndef MIRELO_TRANSFORM_FILTER_H_
#define MIRELO_TRANSFORM_FILTER_H_

#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"
#include "transform/operation.h"
#include "transform/value.h"

namespace mirelo::transform {

struct FilterSpec {
  std::string column;
  std::string op;  // =, !=, <, >, <=, >=, in, not_in
  std::string value;
  std::vector<std::string> values;
  bool operator==(const FilterSpec&) const = default;
};

Result<FilterSpec> ParseFilter(const Operation& op);
Result<FilterSpec> ParseFilterExpr(std::string_view text);
Result<std::string> NormalizeFilterOp(std::string_view op);
// The SQL condition over expr, the column's SQL expression at that step.
// Non-numeric, NaN and infinite values are refused for <, >, <=, >=.
Result<std::string> FilterSQL(const FilterSpec& spec, std::string_view expr);
// Preview: true keeps the row; whatever cannot be decided keeps it.
bool EvalFilter(const FilterSpec& spec, const Row& row);
// A filter_rows step in structured form.
Operation FilterOperation(std::string column, std::string op, std::string value,
                          std::vector<std::string> values);
// Trimmed, blanks dropped, exact duplicates dropped, order kept.
std::vector<std::string> CleanFilterValues(const std::vector<std::string>& values);
std::vector<std::string> PredValues(const FilterSpec& spec);

}  // namespace mirelo::transform

#endif  // MIRELO_TRANSFORM_FILTER_H_
