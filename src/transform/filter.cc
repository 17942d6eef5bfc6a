/*
 * Turns a single-column row filter into a FilterSpec, then renders it as SQL or evaluates it on
 * preview rows. The filter arrives either as structured fields or as short text. ParseFilter trims
 * the column, operator and values and maps operator aliases to canonical names. When two or more
 * values remain, it turns = and != into in and not_in. When column, operator and value list are
 * all empty, it hands the expression to ParseFilterExpr instead. That function splits at the first
 * comparison symbol, reads the column and one literal, and refuses any leftover text. FilterSQL
 * and EvalFilter read list values through PredValues, so a list operator whose single value sits
 * only in value still works.
 */
#include "transform/filter.h"

#include <cmath>

#include "encerr/quote.h"
#include "jsonx/marshal.h"
#include "strx/utf8.h"
#include "transform/sql_text.h"
#include "transform/unicode_text.h"

namespace mirelo::transform {

namespace {

using encerr::Quote;

// This is ASCII-only and is used for number literals. Identifiers go through the Unicode
// IsLetter/IsDigit instead.
bool IsASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// Every rune of the trimmed name must be a letter, digit, underscore or space, so "first name"
// passes but "a-b" and "t.a" fail. A byte that decodes as U+FFFD with width 1 is invalid UTF-8 and
// is refused.
bool IsFilterIdent(std::string_view name) {
  const std::string_view t = strx::TrimUnicodeSpace(name);
  if (t.empty()) return false;
  for (size_t i = 0; i < t.size();) {
    auto [r, n] = strx::DecodeRune(t, i);
    if (r == 0xFFFD && n == 1) return false;
    if (!(IsLetter(r) || IsDigit(r) || r == '_' || r == ' ')) return false;
    i += n;
  }
  return true;
}

// A name wrapped in double quotes is unwrapped, and each doubled quote inside becomes one, so
// "\"my col\"" gives my col. The result is then checked by IsFilterIdent, which still refuses
// quoted punctuation such as "a-b".
Result<std::string> ParseFilterIdent(std::string_view text) {
  std::string_view t = strx::TrimUnicodeSpace(text);
  if (t.empty()) return Fail("filter_rows requires a column name");
  std::string name(t);
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    const std::string inner = name.substr(1, name.size() - 2);
    name.clear();
    for (size_t i = 0; i < inner.size(); ++i) {
      name += inner[i];
      // The first quote of a pair is kept and the second skipped, so a""b becomes a"b.
      if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
    }
  }
  if (!IsFilterIdent(name)) {
    return Fail("filter_rows column " + Quote(name) + " is not a valid identifier");
  }
  return name;
}

// value is the parsed literal and rest is the trimmed text after it. ParseFilterExpr refuses a
// non-empty rest.
struct Literal {
  std::string value;
  std::string rest;
};

Result<Literal> ParseFilterLiteral(std::string_view text) {
  const std::string_view s = strx::TrimUnicodeSpace(text);
  // Empty input gives an empty value, so "a =" compares against the empty string.
  if (s.empty()) return Literal{};
  const char c = s[0];
  // Double-quoted literals have no escapes: the value ends at the next double quote, and single
  // quotes inside stay verbatim, as in "a 'b".
  if (c == '"') {
    const size_t close = s.find('"', 1);
    if (close == std::string_view::npos) {
      return Fail("filter_rows has an unterminated string");
    }
    return Literal{std::string(s.substr(1, close - 1)),
                   std::string(strx::TrimUnicodeSpace(s.substr(close + 1)))};
  }
  // Single-quoted literals use SQL-style doubling, so 'O''Brien' becomes O'Brien. Reaching the end
  // without a lone closing quote is an error.
  if (c == '\'') {
    std::string value;
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '\'') {
        if (i + 1 < s.size() && s[i + 1] == '\'') {
          value += '\'';
          ++i;
          continue;
        }
        return Literal{std::move(value),
                       std::string(strx::TrimUnicodeSpace(s.substr(i + 1)))};
      }
      value += s[i];
    }
    return Fail("filter_rows has an unterminated string");
  }
  // An optional sign is followed only by digits and dots, with no exponent. The text is kept as
  // written, so -.5 stays -.5 and +5 stays +5, and ParseFloat only validates it. Inputs such as
  // 1.2.3 or a lone - fail.
  if (c == '+' || c == '-' || c == '.' || IsASCIIDigit(c)) {
    size_t i = (c == '+' || c == '-') ? 1 : 0;
    while (i < s.size() && (IsASCIIDigit(s[i]) || s[i] == '.')) ++i;
    const std::string number(s.substr(0, i));
    if (!jsonx::ParseFloat(number)) return Fail("filter_rows has an invalid number");
    return Literal{number, std::string(strx::TrimUnicodeSpace(s.substr(i)))};
  }
  // A bare word is ASCII letters, digits, _, - and ., ending at the first other character. For
  // example, x-1.b is read whole.
  size_t i = 0;
  while (i < s.size()) {
    const char w = s[i];
    if (!((w >= 'a' && w <= 'z') || (w >= 'A' && w <= 'Z') || IsASCIIDigit(w) ||
          w == '_' || w == '-' || w == '.')) {
      break;
    }
    ++i;
  }
  // This fires when the value starts with a disallowed character. For example, "a => 5" splits at
  // "=" and leaves "> 5".
  if (i == 0) return Fail("filter_rows has an invalid comparison value");
  return Literal{std::string(s.substr(0, i)),
                 std::string(strx::TrimUnicodeSpace(s.substr(i)))};
}

}  // namespace

// Matching is on the trimmed, lower-cased text, so "Is One Of" maps to in. The error quotes the
// operator as given, untrimmed.
Result<std::string> NormalizeFilterOp(std::string_view op) {
  const std::string t = ToLower(strx::TrimUnicodeSpace(op));
  if (t == "=" || t == "==") return std::string("=");
  if (t == "!=" || t == "<>") return std::string("!=");
  if (t == "<" || t == ">" || t == "<=" || t == ">=") return t;
  if (t == "in" || t == "oneof" || t == "one_of" || t == "any_of" ||
      t == "is one of") {
    return std::string("in");
  }
  if (t == "not_in" || t == "not in" || t == "notin" || t == "none_of" ||
      t == "is not one of") {
    return std::string("not_in");
  }
  return Fail("unsupported filter operator " + Quote(op));
}

// The comparison is exact after trimming, so "A" and "a" are both kept. Each new value is checked
// against every value already kept.
std::vector<std::string> CleanFilterValues(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string t(strx::TrimUnicodeSpace(v));
    if (t.empty()) continue;
    bool dup = false;
    for (const auto& kept : out) dup = dup || kept == t;
    if (!dup) out.push_back(std::move(t));
  }
  return out;
}

Result<FilterSpec> ParseFilterExpr(std::string_view text) {
  const std::string_view s = strx::TrimUnicodeSpace(text);
  if (s.empty()) return Fail("filter_rows requires column and operator");
  // The raw-SQL screen runs on the whole text before any splitting.
  if (LooksLikeRawSQL(s)) return Fail("filter_rows does not accept raw SQL");
  size_t at = std::string_view::npos;
  std::string_view symbol;
  // The scan starts at index 1, so a leading symbol as in "=5" or " = 3" is never found. The first
  // position with any match wins. Two-character symbols come first in the list, so "a <> 5" splits
  // at "<>" rather than "<".
  for (size_t i = 1; i < s.size() && at == std::string_view::npos; ++i) {
    for (std::string_view cand : {"!=", "==", ">=", "<=", "<>", "=", ">", "<"}) {
      if (s.substr(i, cand.size()) == cand) {
        at = i;
        symbol = cand;
        break;
      }
    }
  }
  if (at == std::string_view::npos) {
    return Fail("filter_rows requires a comparison operator");
  }
  MIRELO_ASSIGN_OR_RETURN(
      std::string column,
      ParseFilterIdent(strx::TrimUnicodeSpace(s.substr(0, at))));
  MIRELO_ASSIGN_OR_RETURN(
      Literal lit,
      ParseFilterLiteral(strx::TrimUnicodeSpace(s.substr(at + symbol.size()))));
  // Trailing text, such as "or b = 6" or the 2 in "a = 1 2", is refused.
  if (!strx::TrimUnicodeSpace(lit.rest).empty())
    return Fail("filter_rows does not accept raw SQL");
  std::string op(symbol);
  // Of the symbols, only == and <> are aliases. The rest are already canonical.
  if (op == "==") op = "=";
  if (op == "<>") op = "!=";
  return FilterSpec{std::move(column), std::move(op), std::move(lit.value), {}};
}

Result<FilterSpec> ParseFilter(const Operation& o) {
  const std::string column(strx::TrimUnicodeSpace(o.column));
  std::string op(strx::TrimUnicodeSpace(o.op));
  std::vector<std::string> values = CleanFilterValues(o.values);
  // The single value field is used only when the cleaned list is empty, and it is kept untrimmed.
  if (values.empty() && !strx::TrimUnicodeSpace(o.value).empty())
    values = {o.value};
  if (column.empty()) {
    // The raw values list is tested here, not the cleaned one. So no column plus a values list
    // holding only "" still fails with "requires column".
    if (op.empty() && o.values.empty()) return ParseFilterExpr(o.expression);
    return Fail("filter_rows requires column");
  }
  if (op.empty()) {
    // A missing operator with two or more values means in. With one value or none, it is an error.
    if (values.size() < 2) return Fail("filter_rows requires operator");
    op = "in";
  }
  MIRELO_ASSIGN_OR_RETURN(op, NormalizeFilterOp(op));
  // With two or more values, = becomes in and != becomes not_in. Ordering operators are refused
  // because they compare against one value.
  if (values.size() >= 2) {
    if (op == "=") {
      op = "in";
    } else if (op == "!=") {
      op = "not_in";
    } else if (op != "in" && op != "not_in") {
      return Fail("filter_rows multi-value comparison requires =, !=, in, or not_in");
    }
  }
  const bool list_op = op == "in" || op == "not_in";
  // For example, in with a value of " " and no list cleans to nothing and is refused.
  if (list_op && values.empty()) return Fail("filter_rows requires at least one value");
  FilterSpec spec{column, op, "", {}};
  if (list_op) {
    // A single list value is copied into value as well. So "Is One Of" with " k " gives value " k
    // " and values {" k "}.
    if (values.size() == 1) spec.value = values[0];
    spec.values = std::move(values);
  } else {
    // Scalar operators use the one cleaned list entry if there is exactly one. Otherwise they use
    // o.value untrimmed, so "  " stays "  ".
    spec.value = values.size() == 1 ? values[0] : o.value;
  }
  return spec;
}

// The list wins over value. value counts only if it is not blank, and it is returned untrimmed.
std::vector<std::string> PredValues(const FilterSpec& spec) {
  if (!spec.values.empty()) return spec.values;
  if (!strx::TrimUnicodeSpace(spec.value).empty()) return {spec.value};
  return {};
}

// = and != and list operators compare the expression cast to TEXT with quoted string literals.
// Ordering operators cast to REAL and print the number with FormatG, so 1000000 becomes 1e+06 and
// " 0.5 " becomes 0.5. expr is inserted unchanged.
Result<std::string> FilterSQL(const FilterSpec& spec, std::string_view expr) {
  const std::string e(expr);
  if (spec.op == "=" || spec.op == "!=") {
    return "CAST(" + e + " AS TEXT) " + spec.op + " " + SqlStringLit(spec.value);
  }
  if (spec.op == "<" || spec.op == ">" || spec.op == "<=" || spec.op == ">=") {
    auto num = jsonx::ParseFloat(strx::TrimUnicodeSpace(spec.value));
    // NaN and the infinities have no SQL literal; refuse them like text.
    if (!num || !std::isfinite(*num)) {
      return Fail("filter_rows value must be numeric for operator " + spec.op);
    }
    return "CAST(" + e + " AS REAL) " + spec.op + " " + jsonx::FormatG(*num);
  }
  if (spec.op == "in" || spec.op == "not_in") {
    const auto values = PredValues(spec);
    if (values.empty()) return Fail("filter_rows requires at least one value");
    std::string list;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) list += ", ";
      list += SqlStringLit(values[i]);
    }
    return "CAST(" + e + " AS TEXT) " + (spec.op == "in" ? "IN" : "NOT IN") +
           " (" + list + ")";
  }
  return Fail("unsupported filter operator " + Quote(spec.op));
}

// A column missing from the row keeps the row; lookup ignores case, so "pop" finds "Pop". The
// cell's display text is trimmed but spec.value is not, so a padded value never matches.
bool EvalFilter(const FilterSpec& spec, const Row& row) {
  const Value* cell = GetKeyCI(row, spec.column);
  if (cell == nullptr) return true;
  const std::string shown = DisplayText(*cell);
  const std::string_view text = strx::TrimUnicodeSpace(shown);
  if (spec.op == "=") return text == spec.value;
  if (spec.op == "!=") return text != spec.value;
  if (spec.op == "in" || spec.op == "not_in") {
    bool found = false;
    for (const auto& v : PredValues(spec)) found = found || text == v;
    return spec.op == "in" ? found : !found;
  }
  if (spec.op == "<" || spec.op == ">" || spec.op == "<=" || spec.op == ">=") {
    auto l = ToFloat(*cell);
    auto r = jsonx::ParseFloat(spec.value);
    // If either side is not a number, the row is kept, because the comparison cannot be decided.
    if (!l || !r) return true;
    if (spec.op == "<") return *l < *r;
    if (spec.op == ">") return *l > *r;
    if (spec.op == "<=") return *l <= *r;
    return *l >= *r;
  }
  // An operator it does not know also keeps the row.
  return true;
}

// Builds the same field shape that ParseFilter produces. For in and not_in, a lone non-blank value
// becomes a one-item list and is also copied to value. Other operators keep only value and drop
// the list.
Operation FilterOperation(std::string column, std::string op, std::string value,
                          std::vector<std::string> values) {
  Operation o;
  o.type = "filter_rows";
  o.column = std::move(column);
  o.op = std::move(op);
  if (o.op == "in" || o.op == "not_in") {
    if (values.empty() && !strx::TrimUnicodeSpace(value).empty())
      values = {value};
    if (values.size() == 1) o.value = values[0];
    o.values = std::move(values);
  } else {
    o.value = std::move(value);
  }
  return o;
}

}  // namespace mirelo::transform
