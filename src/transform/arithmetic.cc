/*
 * Turns compute_column formulas into tokens, then checks their grammar, renders them as SQL or
 * evaluates them against one row. TokenizeExpression feeds every other entry point. One
 * recursive-descent Parser serves two jobs. In the grammar check every operand counts as zero. In
 * evaluation, column tokens are first swapped for number tokens that carry the row's values.
 * Validation has two tiers: ValidateComputeSyntax needs no schema, while ValidateComputeExpression
 * adds known columns, a new target name and strict number literals.
 */
#include "transform/arithmetic.h"

#include <cmath>
#include <optional>
#include <set>

#include "encerr/quote.h"
#include "jsonx/marshal.h"
#include "strx/utf8.h"
#include "transform/operation.h"
#include "transform/sql_text.h"
#include "transform/unicode_text.h"

namespace mirelo::transform {

namespace {

using encerr::Quote;

// Only these six ASCII blanks separate tokens inside an expression. Other Unicode spaces are
// removed only at the ends by TrimUnicodeSpace; inside, they hit the unexpected-character error.
bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}
bool IsASCIIDigit(char c) { return c >= '0' && c <= '9'; }
bool IsASCIILetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

encerr::Error TooDeep() {
  return encerr::Error("expression is nested too deeply");
}

// A token during evaluation: a column replaced by its value keeps that
// exact value beside its shortest text.
struct EvalToken {
  ExprTokenKind kind;
  std::string text;
  // Set only when EvalExpressionWithRow has substituted a column. ReadNumber then returns it as is
  // instead of reparsing the text, so nothing is lost to formatting.
  std::optional<double> value;
};

// Recursive descent shared by the grammar check (compute == false) and the
// evaluation. Negation and parentheses nest; chains loop.
class Parser {
 public:
  // The parser holds a reference to tokens, so the vector must outlive Run. With compute false,
  // numbers read as 0 and a zero divisor is not checked, so only the shape of the expression can
  // fail.
  Parser(const std::vector<EvalToken>& tokens, bool compute)
      : tokens_(tokens), compute_(compute) {}

  Result<double> Run() {
    MIRELO_ASSIGN_OR_RETURN(double v, ParseAddSub());
    // A complete expression must use every token. For "a b", ParseAddSub stops after a and the
    // leftover b is reported here.
    if (pos_ < tokens_.size()) {
      return Fail("unexpected token " + Quote(tokens_[pos_].text));
    }
    return v;
  }

 private:
  bool At(ExprTokenKind k) const {
    return pos_ < tokens_.size() && tokens_[pos_].kind == k;
  }

  // Binary + and - loop instead of recursing, so long chains take no extra stack and group to the
  // left: a-b-1 is (a-b)-1.
  Result<double> ParseAddSub() {
    MIRELO_ASSIGN_OR_RETURN(double acc, ParseMulDiv());
    while (At(ExprTokenKind::kPlus) || At(ExprTokenKind::kMinus)) {
      const bool plus = At(ExprTokenKind::kPlus);
      ++pos_;
      MIRELO_ASSIGN_OR_RETURN(double r, ParseMulDiv());
      acc = plus ? acc + r : acc - r;
    }
    return acc;
  }

  Result<double> ParseMulDiv() {
    MIRELO_ASSIGN_OR_RETURN(double acc, ParseFactor());
    while (At(ExprTokenKind::kTimes) || At(ExprTokenKind::kDivide)) {
      const bool times = At(ExprTokenKind::kTimes);
      ++pos_;
      MIRELO_ASSIGN_OR_RETURN(double r, ParseFactor());
      if (times) {
        acc *= r;
      } else {
        // r == 0 also holds for -0.0, so a negative-zero divisor is refused too. A NaN divisor is
        // not zero and divides.
        if (compute_ && r == 0) return Fail("division by zero");
        acc /= r;
      }
    }
    return acc;
  }

  Result<double> ParseFactor() {
    if (pos_ >= tokens_.size()) return Fail("unexpected end of expression");
    const EvalToken& t = tokens_[pos_];
    switch (t.kind) {
      case ExprTokenKind::kNumber:
        ++pos_;
        if (!compute_) return 0.0;
        return ReadNumber(t);
      // Identifiers reach the parser only in the grammar check, because evaluation turns each one
      // into a number token first.
      case ExprTokenKind::kIdent:
        ++pos_;
        return 0.0;
      case ExprTokenKind::kMinus: {
        ++pos_;
        // Each minus sign recurses once, so ---3 nests three levels. Minus and parentheses are the
        // only recursions bounded by kMaxExpressionDepth.
        if (++depth_ > kMaxExpressionDepth) return Fail(TooDeep());
        auto v = ParseFactor();
        --depth_;
        if (!v) return v;
        return -*v;
      }
      case ExprTokenKind::kOpen: {
        ++pos_;
        if (++depth_ > kMaxExpressionDepth) return Fail(TooDeep());
        auto v = ParseAddSub();
        --depth_;
        if (!v) return v;
        // An unmatched opener such as (a+b fails here once the inner sum stops at the end of
        // input.
        if (!At(ExprTokenKind::kClose)) return Fail("missing )");
        ++pos_;
        return *v;
      }
      default:
        // There is no unary plus, so +3 fails here with the plus sign quoted.
        return Fail("unexpected token " + Quote(t.text));
    }
  }

  // The longest leading digits[.digits] part of a literal.
  static Result<double> ReadNumber(const EvalToken& t) {
    // Literal text may hold several points, since the tokenizer groups any run of digits and dots;
    // only the leading digits[.digits] part counts. Traced: 1.2.3 reads 1.2, 5. drops its point to
    // give 5, .5 gains a leading 0 to give 0.5, and a lone . has no digits and fails.
    if (t.value) return *t.value;
    size_t i = 0, digits = 0;
    while (i < t.text.size() && IsASCIIDigit(t.text[i])) ++i, ++digits;
    if (i < t.text.size() && t.text[i] == '.') {
      ++i;
      while (i < t.text.size() && IsASCIIDigit(t.text[i])) ++i, ++digits;
    }
    if (digits == 0) return Fail("invalid number " + Quote(t.text));
    std::string prefix = t.text.substr(0, i);
    if (prefix.back() == '.') prefix.pop_back();
    if (prefix.front() == '.') prefix.insert(prefix.begin(), '0');
    return *jsonx::ParseFloat(prefix);
  }

  const std::vector<EvalToken>& tokens_;
  bool compute_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// Lifts tokenizer output into evaluation tokens that carry no substituted value yet.
std::vector<EvalToken> Plain(const std::vector<ExprToken>& tokens) {
  std::vector<EvalToken> out;
  out.reserve(tokens.size());
  for (const auto& t : tokens) out.push_back({t.kind, t.text, std::nullopt});
  return out;
}

encerr::Error InvalidExpression(const encerr::Error& cause) {
  // Keeps the inner error as cause and prefixes its text, giving messages such as invalid
  // expression: missing ).
  return encerr::Error::WithCause("invalid expression: " + cause.Text(), cause);
}

}  // namespace

Result<std::vector<ExprToken>> TokenizeExpression(std::string_view text) {
  const std::string_view s = strx::TrimUnicodeSpace(text);
  if (s.empty()) return Fail("empty expression");
  std::vector<ExprToken> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (IsASCIISpace(c)) {
      ++i;
      continue;
    }
    ExprTokenKind kind;
    switch (c) {
      case '(': kind = ExprTokenKind::kOpen; break;
      case ')': kind = ExprTokenKind::kClose; break;
      case '*': kind = ExprTokenKind::kTimes; break;
      case '+': kind = ExprTokenKind::kPlus; break;
      case '-': kind = ExprTokenKind::kMinus; break;
      case '/': kind = ExprTokenKind::kDivide; break;
      default: {
        size_t j = i;
        // Digits and points form one token however many points appear, so 1.2.3 is one number. A
        // letter ends the token, which is why 1e5 becomes the number 1 followed by the identifier
        // e5.
        if (IsASCIIDigit(c) || c == '.') {
          while (j < s.size() && (IsASCIIDigit(s[j]) || s[j] == '.')) ++j;
          out.push_back({ExprTokenKind::kNumber, std::string(s.substr(i, j - i))});
        } else if (IsASCIILetter(c) || c == '_') {
          while (j < s.size() &&
                 (IsASCIILetter(s[j]) || IsASCIIDigit(s[j]) || s[j] == '_')) {
            ++j;
          }
          out.push_back({ExprTokenKind::kIdent, std::string(s.substr(i, j - i))});
        } else {
          // The bad character is decoded as a whole UTF-8 rune, so a multibyte character is quoted
          // intact.
          return Fail("unexpected character " +
                      encerr::QuoteRune(strx::DecodeRune(s, i).first));
        }
        i = j;
        continue;
      }
    }
    out.push_back({kind, std::string(1, c)});
    ++i;
  }
  if (out.empty()) return Fail("empty expression");
  return out;
}

Status ValidateArithmeticTokens(const std::vector<ExprToken>& tokens) {
  const auto plain = Plain(tokens);
  Parser parser(plain, /*compute=*/false);
  auto r = parser.Run();
  if (!r) return Fail(r.error());
  return Ok();
}

Status ValidateComputeSyntax(std::string_view expression,
                             std::string_view target) {
  const std::string_view t = strx::TrimUnicodeSpace(target);
  const std::string_view e = strx::TrimUnicodeSpace(expression);
  // The target is checked before the expression, so a blank target is reported even when the
  // expression is also invalid.
  if (t.empty()) return Fail("compute_column requires target_column");
  if (!SafeField(t)) {
    return Fail("column name " + Quote(t) + " is not a valid identifier");
  }
  if (e.empty()) return Fail("compute_column requires expression");
  auto tokens = TokenizeExpression(e);
  if (!tokens) return Fail(InvalidExpression(tokens.error()));
  if (auto st = ValidateArithmeticTokens(*tokens); !st) {
    return Fail(InvalidExpression(st.error()));
  }
  return Ok();
}

Status ValidateComputeExpression(std::string_view expression,
                                 std::string_view target,
                                 const std::vector<std::string>& columns) {
  MIRELO_RETURN_IF_ERROR(ValidateComputeSyntax(expression, target));
  MIRELO_ASSIGN_OR_RETURN(
      auto refs, ExpressionColumnRefs(strx::TrimUnicodeSpace(expression)));
  // Column names compare without regard to letter case: known holds lower-cased names and each
  // reference is lowered before lookup.
  std::set<std::string> known;
  for (const auto& c : columns) known.insert(ToLower(c));
  for (const auto& ref : refs) {
    if (!known.contains(ToLower(ref))) {
      return Fail("expression references unknown column " + Quote(ref));
    }
  }
  const std::string_view t = strx::TrimUnicodeSpace(target);
  // compute_column adds a column, so the trimmed target must not match any existing column in any
  // letter case.
  if (known.contains(ToLower(t))) {
    return Fail("target_column " + Quote(t) +
                " already exists; compute_column creates a new column");
  }
  // The SQL carries number tokens as written; refuse the ones the SQL
  // engine would read differently from the preview.
  MIRELO_ASSIGN_OR_RETURN(auto tokens, TokenizeExpression(expression));
  // A literal passes only with digits and at most one point, so 5. and .5 pass while 1.2.3 and .
  // fail.
  for (const auto& tok : tokens) {
    if (tok.kind == ExprTokenKind::kNumber &&
        !WellFormedNumberLiteral(tok.text)) {
      return Fail("invalid number " + Quote(tok.text));
    }
  }
  return Ok();
}

Result<std::vector<std::string>> ExpressionColumnRefs(std::string_view text) {
  MIRELO_ASSIGN_OR_RETURN(auto tokens, TokenizeExpression(text));
  std::vector<std::string> refs;
  std::set<std::string> seen;
  for (auto& t : tokens) {
    if (t.kind != ExprTokenKind::kIdent) continue;
    if (seen.insert(ToLower(t.text)).second) refs.push_back(std::move(t.text));
  }
  return refs;
}

Result<std::string> ArithmeticExpressionToSQL(std::string_view text,
                                              const ColumnResolver& resolve) {
  MIRELO_ASSIGN_OR_RETURN(auto tokens, TokenizeExpression(text));
  std::string out;
  // Tracks whether the token just emitted was a minus. A minus that follows one gets a leading
  // blank, so 2---3 renders as 2- - -3.
  bool last_minus = false;
  for (const auto& t : tokens) {
    const bool minus = t.kind == ExprTokenKind::kMinus;
    if (minus && last_minus) out += ' ';
    last_minus = minus;
    if (t.kind == ExprTokenKind::kIdent) {
      std::string col;
      if (resolve) {
        // A failing resolver stops the rendering and its error is returned unchanged.
        MIRELO_ASSIGN_OR_RETURN(col, resolve(t.text));
      } else {
        col = QuoteIdent(t.text);
      }
      out += "CAST(" + col + " AS REAL)";
    } else {
      // Numbers and operators go out as written and the whitespace between tokens is dropped, so a
      // + 2 ends in +2.
      out += t.text;
    }
  }
  return out;
}

Result<double> EvalExpressionWithRow(std::string_view text, const Row& row) {
  MIRELO_ASSIGN_OR_RETURN(auto tokens, TokenizeExpression(text));
  std::vector<EvalToken> subst = Plain(tokens);
  for (auto& t : subst) {
    if (t.kind != ExprTokenKind::kIdent) continue;
    // Row lookup ignores letter case, so A finds column a.
    const Value* v = GetKeyCI(row, t.text);
    if (v == nullptr) return Fail("column " + Quote(t.text) + " not found in row");
    auto f = ToFloat(*v);
    if (!f) return Fail("column " + Quote(t.text) + " is not numeric");
    t.kind = ExprTokenKind::kNumber;
    // The formatted text only serves error messages, such as unexpected token "7" for five seven;
    // the exact value travels in value.
    t.text = jsonx::FormatG(*f);
    t.value = *f;
  }
  Parser parser(subst, /*compute=*/true);
  return parser.Run();
}

}  // namespace mirelo::transform
