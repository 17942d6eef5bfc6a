/*
 * Parses a small SQL-like expression language into a tree of CxNode objects and uses that tree in
 * two ways: Eval computes a Value for one row, and Sql renders text for the SQL engine, so a
 * preview and the generated query come from the same tree. ParseConstrained is the single entry
 * point: it trims the text, refuses raw SQL statements, tokenizes, and hands the tokens to Parser.
 * Every public helper parses afresh and then walks the tree, with the Idents and Numbers walks
 * feeding validation. AsBool and CompareVals fix truth and comparison for all nodes.
 */
#include "transform/constrained.h"

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "encerr/quote.h"
#include "jsonx/marshal.h"
#include "strx/ascii.h"
#include "strx/utf8.h"
#include "transform/sql_text.h"
#include "transform/unicode_text.h"

namespace mirelo::transform {

namespace {

using encerr::Quote;

// Function name -> {fewest, most} arguments.
const std::map<std::string, std::pair<int, int>>& ConstrainedFunctions() {
  // Built once and never freed, so the returned reference stays valid for the whole program. Keys
  // are lower-case because ParseCall lowers the name before lookup. Each pair bounds the argument
  // count inclusively; coalesce takes two to eight.
  static const auto* const kTable = new std::map<std::string, std::pair<int, int>>{
      {"abs", {1, 1}},    {"round", {1, 2}},    {"length", {1, 1}},
      {"lower", {1, 1}},  {"upper", {1, 1}},    {"trim", {1, 1}},
      {"coalesce", {2, 8}}, {"substr", {2, 3}}, {"nullif", {2, 2}},
  };
  return *kTable;
}

Result<std::string> SqlCastTarget(std::string_view word) {
  // Type words match after trimming and lowering, so Float, DOUBLE and number all map to REAL.
  // Only the three SQL type names are ever returned, and the error quotes the word as written.
  const std::string t = ToLower(strx::TrimUnicodeSpace(word));
  if (t == "int" || t == "integer") return std::string("INTEGER");
  if (t == "real" || t == "float" || t == "double" || t == "number") {
    return std::string("REAL");
  }
  if (t == "text" || t == "string") return std::string("TEXT");
  return Fail("unsupported CAST type " + Quote(word));
}

// Both the NULL keyword and any identifier spelled null, in any case, count as the null literal.
bool IsNullName(std::string_view name) { return strx::EqualFold(name, "null"); }

encerr::Error NotNumeric() { return encerr::Error("value is not numeric"); }

Result<double> NumberOf(const Value& v) {
  // Accepts whatever ToFloat converts; anything else fails arithmetic with value is not numeric.
  if (auto f = ToFloat(v)) return *f;
  return Fail(NotNumeric());
}

// Integer part of a real, saturated into the 64-bit range (NaN gives 0).
int64_t IntegerPart(double d) {
  // NaN has no integer part, so it maps to 0 before trunc is applied.
  if (std::isnan(d)) return 0;
  const double t = std::trunc(d);
  // Out-of-range values saturate here because static_cast of a double beyond the int64 range is
  // undefined behaviour.
  if (t >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (t <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

using NodePtr = std::unique_ptr<CxNode>;

class NumberNode : public CxNode {
 public:
  explicit NumberNode(std::string text) : text_(std::move(text)) {}
  // The literal text is parsed only on evaluation; text that ParseFloat refuses surfaces as an
  // error then, quoting the literal.
  Result<Value> Eval(const Row&) const override {
    if (auto f = jsonx::ParseFloat(text_)) return Value(*f);
    return Fail("strconv.ParseFloat: parsing " + Quote(text_) +
                ": invalid syntax");
  }
  void Idents(std::vector<std::string>&) const override {}
  // SQL receives the literal exactly as typed, which is why ValidateConstrainedExpression checks
  // its form.
  Result<std::string> Sql(const ColumnResolver&) const override { return text_; }
  void Numbers(std::vector<std::string>& out) const override {
    // This is the only node that adds to the Numbers walk, so validation sees every literal in the
    // tree.
    out.push_back(text_);
  }

 private:
  std::string text_;
};

class StringNode : public CxNode {
 public:
  explicit StringNode(std::string value) : value_(std::move(value)) {}
  Result<Value> Eval(const Row&) const override { return Value(value_); }
  void Idents(std::vector<std::string>&) const override {}
  Result<std::string> Sql(const ColumnResolver&) const override {
    // SqlStringLit quotes the value for SQL, while Eval returns the unquoted text.
    return SqlStringLit(value_);
  }
  void Numbers(std::vector<std::string>&) const override {}

 private:
  std::string value_;
};

class IdentNode : public CxNode {
 public:
  explicit IdentNode(std::string name) : name_(std::move(name)) {}
  Result<Value> Eval(const Row& row) const override {
    // A name spelled null evaluates to null before any column lookup.
    if (IsNullName(name_)) return Value();
    const Value* v = GetKeyCI(row, name_);
    // Lookup ignores letter case; a missing column is an error, not null.
    if (v == nullptr) return Fail("unknown column " + Quote(name_));
    return *v;
  }
  void Idents(std::vector<std::string>& out) const override {
    out.push_back(name_);
  }
  Result<std::string> Sql(const ColumnResolver& resolve) const override {
    if (IsNullName(name_)) return std::string("NULL");
    // With a resolver, the rendering is left entirely to it; without one, the name is quoted with
    // QuoteIdent.
    if (resolve) return resolve(name_);
    return QuoteIdent(name_);
  }
  void Numbers(std::vector<std::string>&) const override {}

 private:
  std::string name_;
};

// A left-grouped chain of operators of one level (OR, AND, + and -, * and
// /). Kept flat so that long chains cost no stack in any walk.
class ChainNode : public CxNode {
 public:
  // rest_ is never empty, because Chain returns a lone operand unwrapped. Every operator in rest_
  // comes from one precedence level, so the first operator decides logical or arithmetic handling
  // for the whole chain.
  ChainNode(NodePtr first, std::vector<std::pair<std::string, NodePtr>> rest)
      : first_(std::move(first)), rest_(std::move(rest)) {}

  Result<Value> Eval(const Row& row) const override {
    const std::string& op0 = rest_.front().first;
    if (op0 == "AND" || op0 == "OR") {
      const bool is_and = op0 == "AND";
      MIRELO_ASSIGN_OR_RETURN(Value v, first_->Eval(row));
      bool acc = AsBool(v);
      for (const auto& [op, node] : rest_) {
        // Short circuit: once AND holds false, or OR holds true, the remaining operands are
        // skipped unevaluated, so their errors cannot surface. For 0 AND x, x is never looked up.
        // The loop still runs to the end.
        if (is_and ? !acc : acc) continue;
        MIRELO_ASSIGN_OR_RETURN(Value r, node->Eval(row));
        acc = AsBool(r);
      }
      return Value(acc);
    }
    MIRELO_ASSIGN_OR_RETURN(Value v, first_->Eval(row));
    // Arithmetic chains need every operand numeric and always yield a real; a value ToFloat
    // refuses fails the whole chain.
    MIRELO_ASSIGN_OR_RETURN(double acc, NumberOf(v));
    for (const auto& [op, node] : rest_) {
      MIRELO_ASSIGN_OR_RETURN(Value rv, node->Eval(row));
      MIRELO_ASSIGN_OR_RETURN(double r, NumberOf(rv));
      if (op == "+") {
        acc += r;
      } else if (op == "-") {
        acc -= r;
      } else if (op == "*") {
        acc *= r;
      } else {
        // The zero test also catches -0.0, while a NaN divisor divides.
        if (r == 0) return Fail("division by zero");
        acc /= r;
      }
    }
    return Value(acc);
  }

  void Idents(std::vector<std::string>& out) const override {
    first_->Idents(out);
    for (const auto& item : rest_) item.second->Idents(out);
  }

  Result<std::string> Sql(const ColumnResolver& resolve) const override {
    // Opens one parenthesis per operator before the first operand and closes one after each later
    // operand, which makes the left grouping explicit: a + b - c renders as ((a + b) - c).
    std::string out(rest_.size(), '(');
    MIRELO_ASSIGN_OR_RETURN(std::string first, first_->Sql(resolve));
    out += first;
    for (const auto& [op, node] : rest_) {
      MIRELO_ASSIGN_OR_RETURN(std::string s, node->Sql(resolve));
      out += ' ';
      out += op;
      out += ' ';
      out += s;
      out += ')';
    }
    return out;
  }

  void Numbers(std::vector<std::string>& out) const override {
    first_->Numbers(out);
    for (const auto& item : rest_) item.second->Numbers(out);
  }

 private:
  NodePtr first_;
  std::vector<std::pair<std::string, NodePtr>> rest_;
};

// A comparison.
class CompareNode : public CxNode {
 public:
  CompareNode(std::string op, NodePtr left, NodePtr right)
      : op_(std::move(op)), left_(std::move(left)), right_(std::move(right)) {}
  Result<Value> Eval(const Row& row) const override {
    MIRELO_ASSIGN_OR_RETURN(Value l, left_->Eval(row));
    MIRELO_ASSIGN_OR_RETURN(Value r, right_->Eval(row));
    // Whether the comparison is numeric or textual is decided in CompareVals. An error on either
    // side propagates before any comparing.
    return Value(CompareVals(op_, l, r));
  }
  void Idents(std::vector<std::string>& out) const override {
    left_->Idents(out);
    right_->Idents(out);
  }
  Result<std::string> Sql(const ColumnResolver& resolve) const override {
    MIRELO_ASSIGN_OR_RETURN(std::string l, left_->Sql(resolve));
    MIRELO_ASSIGN_OR_RETURN(std::string r, right_->Sql(resolve));
    // != is written as <> in SQL; Eval accepts both spellings.
    const std::string op = (op_ == "!=" || op_ == "<>") ? "<>" : op_;
    return "(" + l + " " + op + " " + r + ")";
  }
  void Numbers(std::vector<std::string>& out) const override {
    left_->Numbers(out);
    right_->Numbers(out);
  }

 private:
  std::string op_;
  NodePtr left_, right_;
};

// Holds either NOT or unary minus. Any op other than NOT negates numerically.
class UnaryNode : public CxNode {
 public:
  UnaryNode(std::string op, NodePtr expr)
      : op_(std::move(op)), expr_(std::move(expr)) {}
  Result<Value> Eval(const Row& row) const override {
    MIRELO_ASSIGN_OR_RETURN(Value v, expr_->Eval(row));
    // NOT uses AsBool truth and never fails on type; minus requires a numeric operand.
    if (op_ == "NOT") return Value(!AsBool(v));
    MIRELO_ASSIGN_OR_RETURN(double d, NumberOf(v));
    return Value(-d);
  }
  void Idents(std::vector<std::string>& out) const override {
    expr_->Idents(out);
  }
  Result<std::string> Sql(const ColumnResolver& resolve) const override {
    MIRELO_ASSIGN_OR_RETURN(std::string x, expr_->Sql(resolve));
    // Both forms are fully parenthesized so SQL precedence cannot regroup the operand.
    if (op_ == "NOT") return "(NOT (" + x + "))";
    return "(-(" + x + "))";
  }
  void Numbers(std::vector<std::string>& out) const override {
    expr_->Numbers(out);
  }

 private:
  std::string op_;
  NodePtr expr_;
};

// name_ arrives lower-cased from ParseCall, and args_ already meets the arity in
// ConstrainedFunctions. Eval relies on this when it indexes a[0], a[1] and a[2] without bounds
// checks.
class CallNode : public CxNode {
 public:
  CallNode(std::string name, std::vector<NodePtr> args)
      : name_(std::move(name)), args_(std::move(args)) {}

  Result<Value> Eval(const Row& row) const override {
    std::vector<Value> a;
    // All arguments are evaluated first, so an error in any argument fails the call, coalesce
    // included.
    for (const auto& arg : args_) {
      MIRELO_ASSIGN_OR_RETURN(Value v, arg->Eval(row));
      a.push_back(std::move(v));
    }
    if (name_ == "abs") {
      MIRELO_ASSIGN_OR_RETURN(double d, NumberOf(a[0]));
      return Value(std::fabs(d));
    }
    if (name_ == "round") {
      MIRELO_ASSIGN_OR_RETURN(double d, NumberOf(a[0]));
      // Adds 0.5 and truncates toward zero: 2.5 gives 3, 2.4 gives 2, -2.5 gives -2. Only the
      // first argument feeds the result.
      return Value(std::trunc(d + 0.5));
    }
    if (name_ == "length") {
      // Counts bytes of the display text, so a multibyte character counts more than once.
      return Value(static_cast<double>(DisplayText(a[0]).size()));
    }
    if (name_ == "lower") return Value(ToLower(DisplayText(a[0])));
    if (name_ == "upper") return Value(ToUpper(DisplayText(a[0])));
    if (name_ == "trim")
      return Value(std::string(strx::TrimUnicodeSpace(DisplayText(a[0]))));
    if (name_ == "coalesce") {
      for (const auto& v : a) {
        // Skips both nulls and values whose display text is empty. Returns the first remaining
        // value unchanged, or null when none remains.
        if (!IsNull(v) && !DisplayText(v).empty()) return v;
      }
      return Value();
    }
    if (name_ == "nullif") {
      // Equality is on display text, not on value type.
      if (DisplayText(a[0]) == DisplayText(a[1])) return Value();
      return a[0];
    }
    // substr, on bytes.
    MIRELO_ASSIGN_OR_RETURN(double start_num, NumberOf(a[1]));
    std::optional<double> count_num;
    if (a.size() == 3) {
      MIRELO_ASSIGN_OR_RETURN(double c, NumberOf(a[2]));
      count_num = c;
    }
    const std::string text = DisplayText(a[0]);
    const int64_t size = static_cast<int64_t>(text.size());
    int64_t start = IntegerPart(start_num);
    // Start is 1-based, and zero or negative starts clamp to the first byte. Traced for text hello
    // and substr(x, 2, 3): start becomes 1, count is 3, end is 4, giving ell.
    start = start <= 0 ? 0 : start - 1;
    if (start >= size) return Value(std::string());
    if (!count_num) return Value(text.substr(static_cast<size_t>(start)));
    const int64_t count = IntegerPart(*count_num);
    // A negative count yields empty text; a count that runs past the end is cut to the remaining
    // bytes.
    if (count < 0) return Value(std::string());
    const int64_t end = count > size - start ? size : start + count;
    return Value(text.substr(static_cast<size_t>(start),
                             static_cast<size_t>(end - start)));
  }

  void Idents(std::vector<std::string>& out) const override {
    for (const auto& arg : args_) arg->Idents(out);
  }

  Result<std::string> Sql(const ColumnResolver& resolve) const override {
    std::vector<std::string> a;
    for (const auto& arg : args_) {
      MIRELO_ASSIGN_OR_RETURN(std::string s, arg->Sql(resolve));
      a.push_back(std::move(s));
    }
    std::string upper = ToUpper(name_);
    std::string out = upper + "(";
    // Text functions get their first argument wrapped in CAST(... AS TEXT), so the SQL engine
    // works on text just as Eval does through DisplayText.
    const bool text_first = name_ == "lower" || name_ == "upper" ||
                            name_ == "trim" || name_ == "length" ||
                            name_ == "substr";
    for (size_t i = 0; i < a.size(); ++i) {
      if (i > 0) out += ", ";
      if (i == 0 && text_first) {
        out += "CAST(" + a[0] + " AS TEXT)";
      } else {
        out += a[i];
      }
    }
    return out + ")";
  }

  void Numbers(std::vector<std::string>& out) const override {
    for (const auto& arg : args_) arg->Numbers(out);
  }

 private:
  std::string name_;
  std::vector<NodePtr> args_;
};

class InNode : public CxNode {
 public:
  InNode(NodePtr expr, bool negated, std::vector<NodePtr> values)
      : expr_(std::move(expr)), not_(negated), values_(std::move(values)) {}
  Result<Value> Eval(const Row& row) const override {
    MIRELO_ASSIGN_OR_RETURN(Value v, expr_->Eval(row));
    // Membership is by trimmed display text, not by number. The probe is trimmed once, then each
    // item is evaluated and trimmed in turn; items after the first match are not evaluated.
    const std::string probe(strx::TrimUnicodeSpace(DisplayText(v)));
    bool found = false;
    for (const auto& node : values_) {
      MIRELO_ASSIGN_OR_RETURN(Value item, node->Eval(row));
      if (strx::TrimUnicodeSpace(DisplayText(item)) == probe) {
        found = true;
        break;
      }
    }
    // Comparing with not_ by inequality flips the result for NOT IN.
    return Value(found != not_);
  }
  void Idents(std::vector<std::string>& out) const override {
    expr_->Idents(out);
    for (const auto& v : values_) v->Idents(out);
  }
  Result<std::string> Sql(const ColumnResolver& resolve) const override {
    MIRELO_ASSIGN_OR_RETURN(std::string x, expr_->Sql(resolve));
    std::string out = "(" + x + (not_ ? " NOT IN (" : " IN (");
    for (size_t i = 0; i < values_.size(); ++i) {
      MIRELO_ASSIGN_OR_RETURN(std::string s, values_[i]->Sql(resolve));
      if (i > 0) out += ", ";
      out += s;
    }
    return out + "))";
  }
  void Numbers(std::vector<std::string>& out) const override {
    expr_->Numbers(out);
    for (const auto& v : values_) v->Numbers(out);
  }

 private:
  NodePtr expr_;
  bool not_;
  std::vector<NodePtr> values_;
};

class IsNullNode : public CxNode {
 public:
  IsNullNode(NodePtr expr, bool negated) : expr_(std::move(expr)), not_(negated) {}
  Result<Value> Eval(const Row& row) const override {
    MIRELO_ASSIGN_OR_RETURN(Value v, expr_->Eval(row));
    // In Eval, a value whose display text is empty counts as null, as well as a true null.
    const bool null = IsNull(v) || DisplayText(v).empty();
    return Value(null != not_);
  }
  void Idents(std::vector<std::string>& out) const override {
    expr_->Idents(out);
  }
  Result<std::string> Sql(const ColumnResolver& resolve) const override {
    MIRELO_ASSIGN_OR_RETURN(std::string x, expr_->Sql(resolve));
    return "(" + x + (not_ ? " IS NOT NULL)" : " IS NULL)");
  }
  void Numbers(std::vector<std::string>& out) const override {
    expr_->Numbers(out);
  }

 private:
  NodePtr expr_;
  bool not_;
};

class CastNode : public CxNode {
 public:
  CastNode(NodePtr expr, std::string typ)
      : expr_(std::move(expr)), typ_(std::move(typ)) {}
  Result<Value> Eval(const Row& row) const override {
    MIRELO_ASSIGN_OR_RETURN(Value v, expr_->Eval(row));
    // CAST to TEXT turns null into empty text. The numeric casts fail on non-numeric input, and
    // INTEGER truncates toward zero with saturation through IntegerPart.
    if (typ_ == "TEXT") {
      if (IsNull(v)) return Value(std::string());
      return Value(DisplayText(v));
    }
    MIRELO_ASSIGN_OR_RETURN(double d, NumberOf(v));
    if (typ_ == "REAL") return Value(d);
    return Value(IntegerPart(d));
  }
  void Idents(std::vector<std::string>& out) const override {
    expr_->Idents(out);
  }
  Result<std::string> Sql(const ColumnResolver& resolve) const override {
    MIRELO_ASSIGN_OR_RETURN(std::string x, expr_->Sql(resolve));
    return "CAST(" + x + " AS " + typ_ + ")";
  }
  void Numbers(std::vector<std::string>& out) const override {
    expr_->Numbers(out);
  }

 private:
  NodePtr expr_;
  std::string typ_;
};

// Precedence from loosest to tightest: OR, AND, NOT, a single comparison or IN or IS test, + and
// -, * and /, unary minus, then primaries. Binary levels loop through Chain. Depth is counted only
// by ParseOr, NOT, unary minus, calls, CAST and IN lists, which bounds recursion at
// kMaxExpressionDepth.
class Parser {
 public:
  explicit Parser(std::vector<CxToken> tokens) : tokens_(std::move(tokens)) {}

  Result<NodePtr> ParseAll() {
    MIRELO_ASSIGN_OR_RETURN(NodePtr root, ParseOr());
    // Leftover tokens fail here. In a < b < c the second < is left over, because a comparison
    // takes only one operator.
    if (Peek().kind != CxKind::kEnd) {
      return Fail("unexpected token " + Quote(Peek().text));
    }
    return root;
  }

 private:
  // Counts one level of nesting for as long as it lives.
  class Nest {
   public:
    // Increments on construction and decrements when the guard leaves scope, so every return path,
    // errors included, restores the depth.
    explicit Nest(int& depth) : depth_(depth) { ++depth_; }
    ~Nest() { --depth_; }
    bool TooDeep() const { return depth_ > kMaxExpressionDepth; }

   private:
    int& depth_;
  };

  static encerr::Error TooDeepError() {
    return encerr::Error("expression is nested too deeply");
  }

  const CxToken& Peek(size_t ahead = 0) const {
    // Past the last token Peek returns a shared end sentinel, so lookahead such as HasOp("IN", 1)
    // never reads beyond the vector.
    static const CxToken kEnd{CxKind::kEnd, ""};
    return pos_ + ahead < tokens_.size() ? tokens_[pos_ + ahead] : kEnd;
  }
  bool HasOp(std::string_view text, size_t ahead = 0) const {
    const CxToken& t = Peek(ahead);
    return t.kind == CxKind::kOperator && t.text == text;
  }
  bool EatOp(std::string_view text) {
    if (!HasOp(text)) return false;
    ++pos_;
    return true;
  }

  // Parses one operand with next, then consumes any operator from ops and parses the next operand,
  // repeating while operators follow. A single operand is returned unwrapped; otherwise all
  // operands go into one flat ChainNode.
  template <class Next>
  Result<NodePtr> Chain(std::initializer_list<std::string_view> ops, Next next) {
    MIRELO_ASSIGN_OR_RETURN(NodePtr first, next());
    std::vector<std::pair<std::string, NodePtr>> rest;
    for (;;) {
      std::string op;
      // Every candidate is scanned; at most one can match, since a token has a single text.
      for (auto candidate : ops) {
        if (HasOp(candidate)) op = std::string(candidate);
      }
      if (op.empty()) break;
      ++pos_;
      MIRELO_ASSIGN_OR_RETURN(NodePtr operand, next());
      rest.emplace_back(std::move(op), std::move(operand));
    }
    if (rest.empty()) return first;
    return NodePtr(new ChainNode(std::move(first), std::move(rest)));
  }

  Result<NodePtr> ParseOr() {
    // Each ParseOr call counts one nesting level, whether it comes from the top level,
    // parentheses, a call argument or a CAST operand.
    Nest nest(depth_);
    if (nest.TooDeep()) return Fail(TooDeepError());
    return Chain({"OR"}, [this] { return ParseAnd(); });
  }

  Result<NodePtr> ParseAnd() {
    return Chain({"AND"}, [this] { return ParseNot(); });
  }

  Result<NodePtr> ParseNot() {
    if (EatOp("NOT")) {
      Nest nest(depth_);
      if (nest.TooDeep()) return Fail(TooDeepError());
      // Consecutive NOTs recurse, one depth level each.
      MIRELO_ASSIGN_OR_RETURN(NodePtr expr, ParseNot());
      return NodePtr(new UnaryNode("NOT", std::move(expr)));
    }
    return ParseCmp();
  }

  Result<NodePtr> ParseCmp() {
    MIRELO_ASSIGN_OR_RETURN(NodePtr left, ParseAdd());
    // Only one comparison per level: after a match the node returns without looking for another.
    for (std::string_view op : {"=", "<>", "!=", "<", "<=", ">", ">="}) {
      if (HasOp(op)) {
        ++pos_;
        MIRELO_ASSIGN_OR_RETURN(NodePtr right, ParseAdd());
        return NodePtr(
            new CompareNode(std::string(op), std::move(left), std::move(right)));
      }
    }
    if (EatOp("IN")) {
      MIRELO_ASSIGN_OR_RETURN(auto values, ParseParenList());
      return NodePtr(new InNode(std::move(left), false, std::move(values)));
    }
    // NOT counts here only when IN follows. Otherwise it stays unconsumed and is later reported as
    // an unexpected token.
    if (HasOp("NOT") && HasOp("IN", 1)) {
      pos_ += 2;
      MIRELO_ASSIGN_OR_RETURN(auto values, ParseParenList());
      return NodePtr(new InNode(std::move(left), true, std::move(values)));
    }
    if (EatOp("IS")) {
      const bool negated = EatOp("NOT");
      // IS must be followed by NULL, with an optional NOT between; anything else fails.
      if (!EatOp("NULL")) return Fail("expected NULL");
      return NodePtr(new IsNullNode(std::move(left), negated));
    }
    return left;
  }

  Result<NodePtr> ParseAdd() {
    return Chain({"+", "-"}, [this] { return ParseMul(); });
  }

  Result<NodePtr> ParseMul() {
    return Chain({"*", "/"}, [this] { return ParseUnary(); });
  }

  Result<NodePtr> ParseUnary() {
    if (EatOp("-")) {
      Nest nest(depth_);
      if (nest.TooDeep()) return Fail(TooDeepError());
      MIRELO_ASSIGN_OR_RETURN(NodePtr expr, ParseUnary());
      return NodePtr(new UnaryNode("-", std::move(expr)));
    }
    return ParsePrimary();
  }

  Result<NodePtr> ParsePrimary() {
    const CxToken& t = Peek();
    switch (t.kind) {
      case CxKind::kIdent: {
        std::string name = t.text;
        ++pos_;
        // An identifier directly followed by ( is a function call; otherwise it is a column
        // reference.
        if (Peek().kind == CxKind::kOpen) return ParseCall(name);
        return NodePtr(new IdentNode(std::move(name)));
      }
      case CxKind::kNumber:
        ++pos_;
        return NodePtr(new NumberNode(tokens_[pos_ - 1].text));
      case CxKind::kString:
        ++pos_;
        return NodePtr(new StringNode(tokens_[pos_ - 1].text));
      case CxKind::kOperator:
        if (t.text == "NULL") {
          ++pos_;
          // The NULL keyword becomes an IdentNode named NULL, which IsNullName maps to null in
          // both Eval and Sql.
          return NodePtr(new IdentNode("NULL"));
        }
        if (t.text == "CAST") {
          ++pos_;
          return ParseCast();
        }
        break;
      case CxKind::kOpen: {
        ++pos_;
        MIRELO_ASSIGN_OR_RETURN(NodePtr inner, ParseOr());
        if (Peek().kind != CxKind::kClose) return Fail("missing )");
        ++pos_;
        return inner;
      }
      case CxKind::kEnd:
        return Fail("unexpected end of expression");
      default:
        break;
    }
    return Fail("unexpected token " + Quote(t.text));
  }

  Result<NodePtr> ParseCall(const std::string& name) {
    const std::string lower = ToLower(name);
    auto fn = ConstrainedFunctions().find(lower);
    // The name is checked before ( is consumed, and the error quotes the name as written.
    if (fn == ConstrainedFunctions().end()) {
      return Fail("unknown function " + Quote(name));
    }
    Nest nest(depth_);
    if (nest.TooDeep()) return Fail(TooDeepError());
    ++pos_;  // "("
    std::vector<NodePtr> args;
    // An empty argument list parses, but it then fails the arity check, since every function needs
    // at least one argument.
    if (Peek().kind != CxKind::kClose) {
      for (;;) {
        MIRELO_ASSIGN_OR_RETURN(NodePtr arg, ParseOr());
        args.push_back(std::move(arg));
        if (Peek().kind != CxKind::kComma) break;
        ++pos_;
      }
    }
    if (Peek().kind != CxKind::kClose) return Fail("missing )");
    ++pos_;
    const int n = static_cast<int>(args.size());
    if (n < fn->second.first || n > fn->second.second) {
      return Fail("function " + name + " has the wrong number of arguments");
    }
    return NodePtr(new CallNode(lower, std::move(args)));
  }

  Result<NodePtr> ParseCast() {
    if (Peek().kind != CxKind::kOpen) return Fail("CAST requires (");
    Nest nest(depth_);
    if (nest.TooDeep()) return Fail(TooDeepError());
    ++pos_;
    MIRELO_ASSIGN_OR_RETURN(NodePtr expr, ParseOr());
    if (!EatOp("AS")) return Fail("CAST requires AS");
    const CxToken& t = Peek();
    // The type may be an identifier or a keyword token, but SqlCastTarget accepts only its known
    // type words.
    if (t.kind != CxKind::kIdent && t.kind != CxKind::kOperator) {
      return Fail("CAST requires a type");
    }
    MIRELO_ASSIGN_OR_RETURN(std::string typ, SqlCastTarget(t.text));
    ++pos_;
    if (Peek().kind != CxKind::kClose) return Fail("missing )");
    ++pos_;
    return NodePtr(new CastNode(std::move(expr), std::move(typ)));
  }

  Result<std::vector<NodePtr>> ParseParenList() {
    if (Peek().kind != CxKind::kOpen) return Fail("expected (");
    Nest nest(depth_);
    if (nest.TooDeep()) return Fail(TooDeepError());
    ++pos_;
    std::vector<NodePtr> items;
    for (;;) {
      if (Peek().kind == CxKind::kClose) {
        ++pos_;
        break;
      }
      // IN items are parsed at the + and - level, so comparisons, AND and OR inside the list need
      // parentheses.
      MIRELO_ASSIGN_OR_RETURN(NodePtr item, ParseAdd());
      items.push_back(std::move(item));
      // A comma may be followed directly by ), so a trailing comma, as in IN (1,), is accepted.
      if (Peek().kind == CxKind::kComma) {
        ++pos_;
        continue;
      }
      if (Peek().kind == CxKind::kClose) {
        ++pos_;
        break;
      }
      return Fail("expected )");
    }
    if (items.empty()) return Fail("IN list cannot be empty");
    return items;
  }

  std::vector<CxToken> tokens_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// Reads a quoted run from the opening quote at pos; the quote doubled
// stands for itself. Returns the value and the position after the close.
std::optional<std::pair<std::string, size_t>> ReadQuoted(std::string_view s,
                                                         size_t pos, char q) {
  // Traced for 'it''s' with q = ': the doubled quote adds one ', the final quote ends the run, and
  // the result is it's with the position just past that quote. Running off the end yields nullopt.
  std::string value;
  size_t i = pos + 1;
  while (i < s.size()) {
    if (s[i] == q) {
      if (i + 1 < s.size() && s[i + 1] == q) {
        value += q;
        i += 2;
        continue;
      }
      return std::make_pair(std::move(value), i + 1);
    }
    value += s[i++];
  }
  return std::nullopt;
}

bool IsASCIIDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ConstrainedAllowsSQLKeywords(std::string_view text) {
  // Any statement separator or comment opener refuses the text outright.
  for (std::string_view needle : {";", "--", "/*"}) {
    if (text.find(needle) != std::string_view::npos) return false;
  }
  // Padding with blanks lets the word list match whole lower-cased words bounded by spaces,
  // including at either end of the text.
  const std::string padded = " " + ToLower(text) + " ";
  for (std::string_view word :
       {" union ", " select ", " where ", " drop ", " insert ", " update ",
        " delete ", " from ", " attach ", " pragma "}) {
    if (padded.find(word) != std::string::npos) return false;
  }
  return true;
}

Result<std::vector<CxToken>> TokenizeConstrained(std::string_view s) {
  std::vector<CxToken> out;
  size_t i = 0;
  while (i < s.size()) {
    // Each step decodes a full rune so Unicode spaces and letters are recognised; the single-byte
    // checks below look only at the first byte.
    auto [r, n] = strx::DecodeRune(s, i);
    if (strx::IsUnicodeSpace(r)) {
      i += n;
      continue;
    }
    // Two-character operators are tried first so <= is not split into < and =.
    if (i + 1 < s.size()) {
      const std::string_view two = s.substr(i, 2);
      if (two == "<>" || two == "!=" || two == ">=" || two == "<=") {
        out.push_back({CxKind::kOperator, std::string(two)});
        i += 2;
        continue;
      }
    }
    const char c = s[i];
    if (c == '"') {
      auto q = ReadQuoted(s, i, '"');
      if (!q) return Fail("unterminated quoted identifier");
      // A quoted identifier that is blank after trimming is refused; otherwise the text between
      // the quotes becomes the name.
      if (strx::TrimUnicodeSpace(q->first).empty())
        return Fail("empty quoted identifier");
      out.push_back({CxKind::kIdent, std::move(q->first)});
      i = q->second;
      continue;
    }
    if (c == '\'') {
      auto q = ReadQuoted(s, i, '\'');
      if (!q) return Fail("unterminated string");
      out.push_back({CxKind::kString, std::move(q->first)});
      i = q->second;
      continue;
    }
    if (c == '(' || c == ')' || c == ',') {
      out.push_back({c == '(' ? CxKind::kOpen
                     : c == ')' ? CxKind::kClose
                                : CxKind::kComma,
                     std::string(1, c)});
      ++i;
      continue;
    }
    if (std::string_view("=<>+-*/").find(c) != std::string_view::npos) {
      out.push_back({CxKind::kOperator, std::string(1, c)});
      ++i;
      continue;
    }
    // A number starts with a digit, or with a point followed by a digit, so a lone point falls
    // through to the unexpected-character error. Any run of digits and points is kept as one
    // token, so 1.2.3 is a single number.
    if (IsASCIIDigit(c) ||
        (c == '.' && i + 1 < s.size() && IsASCIIDigit(s[i + 1]))) {
      size_t j = i;
      while (j < s.size() && (IsASCIIDigit(s[j]) || s[j] == '.')) ++j;
      out.push_back({CxKind::kNumber, std::string(s.substr(i, j - i))});
      i = j;
      continue;
    }
    if (IsLetter(r) || c == '_') {
      size_t j = i;
      while (j < s.size()) {
        auto [wr, wn] = strx::DecodeRune(s, j);
        if (!(IsLetter(wr) || IsDigit(wr) || wr == '_')) break;
        j += wn;
      }
      std::string word(s.substr(i, j - i));
      // Keywords match in any letter case and are stored upper-cased as operator tokens, which the
      // parser compares exactly. Other words stay identifiers with their spelling.
      const std::string upper = ToUpper(word);
      if (upper == "AND" || upper == "OR" || upper == "NOT" || upper == "IN" ||
          upper == "IS" || upper == "NULL" || upper == "CAST" ||
          upper == "AS") {
        out.push_back({CxKind::kOperator, upper});
      } else {
        out.push_back({CxKind::kIdent, std::move(word)});
      }
      i = j;
      continue;
    }
    return Fail("unexpected character " + encerr::QuoteRune(r));
  }
  return out;
}

Result<std::unique_ptr<CxNode>> ParseConstrained(std::string_view text) {
  const std::string_view trimmed = strx::TrimUnicodeSpace(text);
  if (trimmed.empty()) return Fail("empty expression");
  // The keyword screen applies only to text that LooksLikeRawSQL flags. Such text still passes if
  // it holds none of the separators, comment openers or listed words.
  if (LooksLikeRawSQL(trimmed) && !ConstrainedAllowsSQLKeywords(trimmed)) {
    return Fail("expression does not accept SQL statements");
  }
  MIRELO_ASSIGN_OR_RETURN(auto tokens, TokenizeConstrained(trimmed));
  Parser parser(std::move(tokens));
  return parser.ParseAll();
}

Result<std::vector<std::string>> ConstrainedExpressionColumnRefs(
    std::string_view text) {
  MIRELO_ASSIGN_OR_RETURN(auto root, ParseConstrained(text));
  std::vector<std::string> names;
  root->Idents(names);
  std::vector<std::string> refs;
  std::set<std::string> seen;
  for (auto& name : names) {
    // Null literals are skipped. References are deduplicated without regard to case, keeping the
    // first spelling in tree order.
    if (IsNullName(name)) continue;
    if (seen.insert(ToLower(name)).second) refs.push_back(std::move(name));
  }
  return refs;
}

bool WellFormedNumberLiteral(std::string_view text) {
  // Accepts only digits with at least one digit and at most one point: 12, 5. and .5 pass, while .
  // and 1.2.3 do not.
  size_t digits = 0, points = 0;
  for (char c : text) {
    if (IsASCIIDigit(c)) {
      ++digits;
    } else if (c == '.') {
      ++points;
    } else {
      return false;
    }
  }
  return digits > 0 && points <= 1;
}

Status ValidateConstrainedExpression(std::string_view text,
                                     const std::vector<std::string>& columns) {
  auto root = ParseConstrained(text);
  if (!root) {
    return Fail(encerr::Error::WithCause(
        "invalid expression: " + root.error().Text(), root.error()));
  }
  std::set<std::string> known;
  for (const auto& c : columns) known.insert(ToLower(c));
  std::vector<std::string> names;
  (*root)->Idents(names);
  // Names come from the whole tree, so columns inside function arguments, IN lists and CASTs are
  // checked too; null names are not columns.
  for (const auto& name : names) {
    if (IsNullName(name)) continue;
    if (!known.contains(ToLower(name))) {
      return Fail("expression references unknown column " + Quote(name));
    }
  }
  // The parser keeps whatever digits and points it met so stored plans
  // still read; a new plan must not carry a number the SQL engine would
  // misread (1.2.3 would become 1.2 followed by .3).
  std::vector<std::string> numbers;
  (*root)->Numbers(numbers);
  for (const auto& n : numbers) {
    if (!WellFormedNumberLiteral(n)) return Fail("invalid number " + Quote(n));
  }
  return Ok();
}

Result<std::string> ConstrainedExpressionToSQL(std::string_view text,
                                               const ColumnResolver& resolve) {
  MIRELO_ASSIGN_OR_RETURN(auto root, ParseConstrained(text));
  return root->Sql(resolve);
}

Result<Value> EvalConstrainedWithRow(std::string_view text, const Row& row) {
  MIRELO_ASSIGN_OR_RETURN(auto root, ParseConstrained(text));
  return root->Eval(row);
}

Result<bool> EvalConstrainedBool(std::string_view text, const Row& row) {
  MIRELO_ASSIGN_OR_RETURN(Value v, EvalConstrainedWithRow(text, row));
  // The final value goes through AsBool, so a non-boolean result still yields a truth value.
  return AsBool(v);
}

bool AsBool(const Value& v) {
  // Truth rules in order: null is false and a bool is itself. A value ToFloat accepts is true when
  // nonzero or NaN. Other text is false when blank, 0 or false in any case, and true otherwise.
  if (IsNull(v)) return false;
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  if (auto f = ToFloat(v)) return *f != 0 || std::isnan(*f);
  const std::string t(strx::TrimUnicodeSpace(DisplayText(v)));
  if (t.empty() || t == "0" || strx::EqualFold(t, "false")) return false;
  return true;
}

bool CompareVals(std::string_view op, const Value& left, const Value& right) {
  // Numeric comparison applies only when both sides convert. Otherwise both display texts are
  // trimmed and compared bytewise, so "10" and "9" compare as numbers while "abc" < "abd" holds by
  // bytes. An unknown operator yields false.
  auto l = ToFloat(left);
  auto r = ToFloat(right);
  if (l && r) {
    if (op == "=") return *l == *r;
    if (op == "<>" || op == "!=") return *l != *r;
    if (op == "<") return *l < *r;
    if (op == "<=") return *l <= *r;
    if (op == ">") return *l > *r;
    if (op == ">=") return *l >= *r;
    return false;
  }
  const std::string dl = DisplayText(left), dr = DisplayText(right);
  const std::string_view sa = strx::TrimUnicodeSpace(dl),
                         sb = strx::TrimUnicodeSpace(dr);
  if (op == "=") return sa == sb;
  if (op == "<>" || op == "!=") return sa != sb;
  if (op == "<") return sa < sb;
  if (op == "<=") return sa <= sb;
  if (op == ">") return sa > sb;
  if (op == ">=") return sa >= sb;
  return false;
}

}  // namespace mirelo::transform
