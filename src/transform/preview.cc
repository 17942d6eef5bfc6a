/*
 * Predicts the effect of a vector plan without running a conversion. Preview first walks the
 * operations over a copy of the schema's fields to find which columns are removed or added. It
 * then writes one SummaryLine per operation and applies ApplyRowOps to a copy of every sample row,
 * diffing the result against the original to collect SampleChange entries. The row helpers match
 * keys case-insensitively, so a key is stored under its newest spelling. PreviewToJSON turns the
 * result into the document that callers return.
 */
#include "transform/preview.h"

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "encerr/quote.h"
#include "strx/ascii.h"
#include "strx/utf8.h"
#include "transform/arithmetic.h"
#include "transform/constrained.h"
#include "transform/filter.h"
#include "transform/geometry_ops.h"
#include "transform/unicode_text.h"
#include "transform/validate.h"

namespace mirelo::transform {

using nlohmann::json;

namespace {

// A missing number prints as "?", so a buffer with no distance reads "Buffer ? m".
std::string Num(const std::optional<double>& v) { return v ? FmtFloat(*v) : "?"; }

// The CRS is trimmed only for the emptiness test and for the fallback label, so " EPSG:2263 "
// yields "EPSG:2263 units". The metric and geographic checks receive the untrimmed string.
std::string UnitSummary(const Schema& schema) {
  const std::string crs(strx::TrimUnicodeSpace(schema.crs));
  if (crs.empty()) return "source CRS units";
  if (CRSIsMetric(schema.crs)) return "m";
  if (CRSIsGeographic(schema.crs)) return "degrees";
  return crs + " units";
}

// Unknown or raster-only types fall back to the bare type name, such as "reproject".
std::string SummaryLine(const Operation& op, const Schema& schema) {
  const std::string& t = op.type;
  if (t == "drop_column") return "Remove " + op.column;
  if (t == "keep_columns") {
    // Counts the names listed in the step, not the fields they match.
    return "Keep " + std::to_string(op.columns.size()) + " of " +
           std::to_string(schema.fields.size()) + " fields";
  }
  if (t == "rename_column") return "Rename " + op.from + " \u2192 " + op.to;
  if (t == "convert_type") return "Convert " + op.column + " to " + op.target_type;
  if (t == "replace_text") {
    if (op.replace.empty() && !op.find.empty()) {
      return "Remove " + encerr::Quote(op.find) + " from " + op.column;
    }
    return "Replace " + encerr::Quote(op.find) + " with " + encerr::Quote(op.replace) +
           " in " + op.column;
  }
  if (t == "trim_whitespace") return "Trim whitespace in " + op.column;
  if (t == "compute_column") {
    const std::string target(strx::TrimUnicodeSpace(op.target_column));
    const std::string expr(strx::TrimUnicodeSpace(op.expression));
    if (!target.empty() && !expr.empty()) return "Compute " + target + " = " + expr;
    return "Compute " + target;
  }
  if (t == "filter_rows") {
    // A column filter needs a non-expression mode and a non-blank column and operator, or the line
    // shows the expression. With fewer than two values it prints op.value, so values {"x"} with
    // value "v" reads "a in v".
    if (!IsExpressionMode(op.mode) &&
        !strx::TrimUnicodeSpace(op.column).empty() &&
        !strx::TrimUnicodeSpace(op.op).empty()) {
      if (op.values.size() < 2) {
        return "Filter rows: " + op.column + " " + op.op + " " + op.value;
      }
      std::string joined;
      for (size_t i = 0; i < op.values.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += op.values[i];
      }
      return "Filter rows: " + op.column + " " + op.op + " [" + joined + "]";
    }
    return "Filter rows: " + op.expression;
  }
  if (t == "clip") {
    const std::string crs(strx::TrimUnicodeSpace(schema.crs));
    const std::string label = crs.empty() ? "source CRS unknown" : crs;
    if (NormalizeOpMode(op.mode) == "geometry") return "Clip geometry \u00b7 " + label;
    // A bounding box needs all four bounds present, or the line is just "Clip".
    if (op.min_x && op.min_y && op.max_x && op.max_y) {
      return "Clip bounding box: " + Num(op.min_x) + ", " + Num(op.min_y) + " \u2192 " +
             Num(op.max_x) + ", " + Num(op.max_y) + " \u00b7 " + label;
    }
    return "Clip";
  }
  if (t == "simplify") {
    std::string line = "Simplify " + Num(op.tolerance) + " " + UnitSummary(schema);
    if (SimplifyPreserve(op)) line += " \u00b7 preserve topology";
    return line;
  }
  if (t == "buffer") return "Buffer " + Num(op.distance) + " " + UnitSummary(schema);
  return t;
}

// A linear scan that returns the first key equal to name when case is ignored.
Row::iterator FindKeyCI(Row& row, std::string_view name) {
  for (auto it = row.begin(); it != row.end(); ++it) {
    if (strx::EqualFold(it->first, name)) return it;
  }
  return row.end();
}

// Erasing the case-insensitive match first keeps one entry per column, now under the trimmed new
// spelling, so trimming column "name" turns key "Name" into "name". A blank name writes nothing.
void SetKeyCI(Row& row, std::string_view name, Value v) {
  const std::string n(strx::TrimUnicodeSpace(name));
  if (n.empty()) return;
  if (auto it = FindKeyCI(row, n); it != row.end()) row.erase(it);
  row[n] = std::move(v);
}

void DeleteKeyCI(Row& row, std::string_view name) {
  if (auto it = FindKeyCI(row, name); it != row.end()) row.erase(it);
}

// With an empty find, repl goes before every character and once at the end, so "abc" with "-"
// becomes "-a-b-c-". Otherwise matches are replaced left to right without overlap.
std::string ReplaceAll(const std::string& s, const std::string& find,
                       const std::string& repl) {
  std::string out;
  if (find.empty()) {
    for (size_t i = 0; i < s.size();) {
      // Steps a whole UTF-8 character at a time, so repl is never inserted inside a multibyte
      // sequence.
      const size_t n = strx::DecodeRune(s, i).second;
      out += repl;
      out.append(s, i, n);
      i += n;
    }
    return out + repl;
  }
  size_t pos = 0;
  for (size_t at; (at = s.find(find, pos)) != std::string::npos; pos = at + find.size()) {
    out.append(s, pos, at - pos);
    out += repl;
  }
  out.append(s, pos);
  return out;
}

}  // namespace

Value ConvertValue(const Value& v, std::string_view target) {
  // The target is trimmed and lower-cased, so " Float " works. An unknown target such as "bool"
  // returns v unchanged.
  const std::string t = ToLower(strx::TrimUnicodeSpace(target));
  if (t == "int" || t == "integer") {
    auto f = ToFloat(v);
    // NaN, the infinities and values beyond 64 bits stay as they are.
    if (!f || !std::isfinite(*f)) return v;
    // std::round rounds halves away from zero, so -2.5 becomes -3 and 2.5 becomes 3.
    const double r = std::round(*f);
    if (r >= 9.2233720368547758e18 || r < -9.2233720368547758e18) return v;
    return Value(static_cast<int64_t>(r));
  }
  if (t == "real" || t == "float" || t == "double" || t == "number") {
    if (auto f = ToFloat(v)) return Value(*f);
    return v;
  }
  if (t == "text" || t == "string") {
    // Null becomes the empty string rather than its display text.
    if (IsNull(v)) return Value(std::string());
    return Value(DisplayText(v));
  }
  return v;
}

// Operations run in plan order, and the geometry or raster types match no branch and are skipped.
// A filtered-out row is only cleared, so later steps still run on it, and a later compute_column
// can add a cell to an otherwise empty row.
void ApplyRowOps(Row& row, const std::vector<Operation>& ops) {
  for (const auto& op : ops) {
    const std::string& t = op.type;
    if (t == "drop_column") {
      // Trimmed as validation trims it, so a padded name drops the column.
      DeleteKeyCI(row, strx::TrimUnicodeSpace(op.column));
    } else if (t == "keep_columns") {
      std::set<std::string> keep;
      for (const auto& c : op.columns) keep.insert(ToLower(c));
      for (auto it = row.begin(); it != row.end();) {
        // erase returns the following iterator, so removing a key does not skip its neighbour.
        it = keep.contains(ToLower(it->first)) ? std::next(it) : row.erase(it);
      }
    } else if (t == "rename_column") {
      if (const Value* v = GetKeyCI(row, op.from)) {
        // The value is copied before the delete, because erasing the key invalidates v. A missing
        // source column leaves the row as it is.
        Value copy = *v;
        DeleteKeyCI(row, op.from);
        SetKeyCI(row, op.to, std::move(copy));
      }
    } else if (t == "convert_type") {
      if (const Value* v = GetKeyCI(row, op.column)) {
        SetKeyCI(row, op.column, ConvertValue(*v, op.target_type));
      }
    } else if (t == "replace_text") {
      if (const Value* v = GetKeyCI(row, op.column)) {
        // Works on display text, so the result is always a string even when the cell held a number
        // or null.
        SetKeyCI(row, op.column, Value(ReplaceAll(DisplayText(*v), op.find, op.replace)));
      }
    } else if (t == "trim_whitespace") {
      if (const Value* v = GetKeyCI(row, op.column)) {
        SetKeyCI(row, op.column,
                 Value(std::string(strx::TrimUnicodeSpace(DisplayText(*v)))));
      }
    } else if (t == "compute_column") {
      const std::string target(strx::TrimUnicodeSpace(op.target_column));
      // A blank target is skipped. When evaluation fails, the row is left unchanged, though the
      // field walk in Preview still counts the column as added.
      if (target.empty()) continue;
      if (IsExpressionMode(op.mode)) {
        if (auto v = EvalConstrainedWithRow(op.expression, row)) row[target] = *v;
      } else if (auto v = EvalExpressionWithRow(op.expression, row)) {
        row[target] = Value(*v);
      }
    } else if (t == "filter_rows") {
      if (IsExpressionMode(op.mode)) {
        auto keep = EvalConstrainedBool(op.expression, row);
        // Only a definite false clears the row; an expression that fails to evaluate keeps it.
        if (keep && !*keep) row.clear();
      } else if (auto spec = ParseFilter(op)) {
        // A column filter that does not parse also keeps the row.
        if (!EvalFilter(*spec, row)) row.clear();
      }
    }
  }
}

PreviewResult Preview(const std::vector<Operation>& ops, const std::vector<Row>& rows,
                      const Schema& schema) {
  PreviewResult out;
  out.operations = ops;

  // The starting names are captured once, so added and removed are judged against the schema and
  // not against intermediate steps.
  const std::vector<std::string> start = FieldNamesOf(schema.fields);
  std::vector<Field> fields = schema.fields;
  for (const auto& op : ops) {
    if (op.type == "drop_column") {
      const std::string_view c = strx::TrimUnicodeSpace(op.column);
      if (!c.empty()) fields = RemoveField(fields, c);
    } else if (op.type == "keep_columns") {
      // When ApplyKeep fails, the field list is left unchanged.
      if (auto kept = ApplyKeep(fields, schema.geom_field, op.columns)) {
        fields = std::move(*kept);
      }
    } else if (op.type == "rename_column") {
      const std::string from(strx::TrimUnicodeSpace(op.from)),
          to(strx::TrimUnicodeSpace(op.to));
      fields = RenameField(fields, from, to);
      bool known = false;
      // A rename counts as an addition only when the target is not an original name ignoring case,
      // so Name → name adds nothing and removes nothing.
      for (const auto& n : start) known = known || strx::EqualFold(n, to);
      if (!to.empty() && !known) out.columns_added.push_back(to);
    } else if (op.type == "compute_column") {
      const std::string t(strx::TrimUnicodeSpace(op.target_column));
      // Computed columns are assumed to be Real; a blank target still enters the field list but is
      // not reported as added.
      fields.push_back(Field{t, "Real"});
      if (!t.empty()) out.columns_added.push_back(t);
    }
  }
  std::set<std::string> remaining;
  for (const auto& f : fields) remaining.insert(ToLower(f.name));
  for (const auto& n : start) {
    if (!remaining.contains(ToLower(n))) out.columns_removed.push_back(n);
  }

  // An empty plan summarises as keeping every field, but with no fields the summary stays empty
  // and is written as null.
  if (ops.empty()) {
    if (!schema.fields.empty()) {
      const std::string n = std::to_string(schema.fields.size());
      out.summary.push_back("Keep " + n + " of " + n + " fields");
    }
  } else {
    for (const auto& op : ops) out.summary.push_back(SummaryLine(op, schema));
  }

  // Cells present both before and after are recorded, in the before row's key order, when their
  // display texts differ. Keys new to the after row follow, with a null before value. Keys that
  // disappeared through drops, renames or filtering are never recorded.
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& before = rows[i];
    Row after = before;
    ApplyRowOps(after, ops);
    const int index = static_cast<int>(i);
    for (const auto& [key, value] : before) {
      const Value* now = GetKeyCI(after, key);
      if (now != nullptr && DisplayText(*now) != DisplayText(value)) {
        out.sample_changes.push_back({index, key, value, *now});
      }
    }
    for (const auto& [key, value] : after) {
      if (GetKeyCI(before, key) == nullptr) {
        out.sample_changes.push_back({index, key, Value(), value});
      }
    }
  }
  return out;
}

json PreviewToJSON(const PreviewResult& r) {
  auto list = [](const std::vector<std::string>& v) -> json {
    // Empty lists become JSON null rather than [].
    if (v.empty()) return nullptr;
    return v;
  };
  json j = json::object();
  j["operations"] = OperationsToJSON(r.operations);
  j["summary"] = list(r.summary);
  j["columns_removed"] = list(r.columns_removed);
  j["columns_added"] = list(r.columns_added);
  if (!r.sample_changes.empty()) {
    json changes = json::array();
    for (const auto& c : r.sample_changes) {
      changes.push_back(json{{"row", c.row},
                             {"column", c.column},
                             {"before", ValueToJSON(c.before)},
                             {"after", ValueToJSON(c.after)}});
    }
    j["sample_changes"] = std::move(changes);
  }
  return j;
}

}  // namespace mirelo::transform
