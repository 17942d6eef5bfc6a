// The constrained expression language of compute_column and filter_rows
// steps: parsing, validation, SQL rendering (run in SQLite) and evaluation on
// a sample row.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sql_check.h"
#include "transform/constrained.h"
#include "transform/sql_text.h"

namespace tf = mirelo::transform;
using mirelo::fuzz::Check;

// Runs the constrained-expression tokenizer, parser, evaluators and SQL renderer on the raw bytes
// and cross-checks them. Column references must succeed exactly when the parser does. An
// expression validated against the sample columns must parse, render, and prepare in SQLite both
// as a selected value and as a WHERE condition.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)tf::TokenizeConstrained(text);
  (void)tf::ConstrainedAllowsSQLKeywords(text);
  auto tree = tf::ParseConstrained(text);
  // The tree is walked only when parsing succeeded; the collected idents and numbers are not
  // inspected.
  if (tree) {
    std::vector<std::string> idents, numbers;
    (*tree)->Idents(idents);
    (*tree)->Numbers(numbers);
    (void)(*tree)->Eval(mirelo::fuzz::SampleRow());
  }
  auto refs = tf::ConstrainedExpressionColumnRefs(text);
  // ConstrainedExpressionColumnRefs and ParseConstrained must accept the same texts, so one
  // succeeding without the other is a fault.
  Check(refs.has_value() == tree.has_value(), "column references disagree with the parser");

  (void)tf::EvalConstrainedWithRow(text, mirelo::fuzz::SampleRow());
  (void)tf::EvalConstrainedBool(text, mirelo::fuzz::SampleRow());

  if (tf::ValidateConstrainedExpression(text, mirelo::fuzz::SampleColumns())) {
    // Validation accepting a text the parser refuses would mean the two disagree on the grammar.
    Check(tree.has_value(), "validated expression does not parse");
    const tf::ColumnResolver quote = [](const std::string& n) -> mirelo::Result<std::string> {
      return tf::QuoteIdent(n);
    };
    auto sql = tf::ConstrainedExpressionToSQL(text, quote);
    Check(sql.has_value(), "validated expression does not render", text);
    // The same fragment is tried in two placements, and each must prepare as a single statement
    // over table u.
    mirelo::fuzz::CheckRunsInSQLite("SELECT " + *sql + " FROM u", text);
    mirelo::fuzz::CheckRunsInSQLite("SELECT 1 FROM u WHERE " + *sql, text);
  } else if (tree) {
    (void)tf::ConstrainedExpressionToSQL(text, nullptr);
  }
  return 0;
}
