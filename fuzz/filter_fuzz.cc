// Simple-mode row filters, as a short text ("name = 'Main St'") and in
// structured form (the input's lines: column, operator, value, then list
// values): parsing, the SQL condition (run in SQLite) and the preview's
// evaluation on a sample row.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sql_check.h"
#include "transform/filter.h"

namespace tf = mirelo::transform;

namespace {

void CheckSpec(const tf::FilterSpec& spec, std::string_view source) {
  (void)tf::PredValues(spec);
  (void)tf::EvalFilter(spec, mirelo::fuzz::SampleRow());
  auto sql = tf::FilterSQL(spec, "\"c\"");
  if (!sql) return;
  mirelo::fuzz::CheckRunsInSQLite("SELECT 1 FROM u WHERE " + *sql, source);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto spec = tf::ParseFilterExpr(text)) CheckSpec(*spec, text);
  (void)tf::NormalizeFilterOp(text);

  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty() || lines.empty()) {
    const std::size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  lines.resize(std::max<std::size_t>(lines.size(), 3));
  std::vector<std::string> values(lines.begin() + 3, lines.end());
  (void)tf::CleanFilterValues(values);
  const tf::Operation op = tf::FilterOperation(lines[0], lines[1], lines[2], values);
  if (auto spec = tf::ParseFilter(op)) CheckSpec(*spec, text);
  return 0;
}
