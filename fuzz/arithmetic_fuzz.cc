// Arithmetic formulas of simple-mode compute_column steps: tokens, syntax,
// SQL rendering (run in SQLite) and evaluation on a sample row.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sql_check.h"
#include "transform/arithmetic.h"
#include "transform/sql_text.h"

namespace tf = mirelo::transform;
using mirelo::fuzz::Check;

// Feeds the raw bytes to every arithmetic formula entry point. Calls whose results are discarded
// only have to return. A formula that validates against the sample columns must also tokenize,
// render and prepare in SQLite.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto tokens = tf::TokenizeExpression(text);
  // Token validation runs only when tokenizing succeeded, since it works on the token list.
  if (tokens) (void)tf::ValidateArithmeticTokens(*tokens);
  (void)tf::ExpressionColumnRefs(text);
  (void)tf::ValidateComputeSyntax(text, "t");
  (void)tf::EvalExpressionWithRow(text, mirelo::fuzz::SampleRow());

  if (tf::ValidateComputeExpression(text, "t", mirelo::fuzz::SampleColumns())) {
    Check(tokens.has_value(), "validated formula does not tokenize");
    // Each column name goes through QuoteIdent, so names such as "my col" in the sample table must
    // still resolve.
    const tf::ColumnResolver quote = [](const std::string& n) -> mirelo::Result<std::string> {
      return tf::QuoteIdent(n);
    };
    auto sql = tf::ArithmeticExpressionToSQL(text, quote);
    Check(sql.has_value(), "validated formula does not render", text);
    // The parentheses make the fragment stand as one complete expression inside the select list.
    mirelo::fuzz::CheckRunsInSQLite("SELECT (" + *sql + ") FROM u", text);
  } else {
    (void)tf::ArithmeticExpressionToSQL(text, nullptr);
  }
  // Zero tells libFuzzer the input was handled; a failed Check aborts the process instead.
  return 0;
}
