/*
 * Converts plans between the written form, with keep_columns and drop_column steps, and the stored
 * form of steps plus a keep list. NormalizeInteractivePlan takes out the single keep_columns step
 * and peels off drop_column steps that no later step references. It then validates what remains
 * and derives the keep list against the schema those steps produce. Combine goes the other way,
 * appending one keep_columns step from KeepColumnsOp when the list drops anything. Column names
 * compare after Unicode-space trimming, with ASCII case folding.
 */
#include "transform/interactive.h"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "strx/ascii.h"
#include "strx/utf8.h"
#include "transform/arithmetic.h"
#include "transform/constrained.h"
#include "transform/geometry_ops.h"
#include "transform/sql_text.h"
#include "transform/unicode_text.h"
#include "transform/validate.h"

namespace mirelo::transform {

namespace {

// A failed reference parse counts as no references, so an unparsable expression never keeps a drop
// step in place.
std::vector<std::string> RefsOrNone(Result<std::vector<std::string>> refs) {
  return refs ? std::move(*refs) : std::vector<std::string>{};
}

// Replays the steps over the user's keep list so names follow the plan. Entries are trimmed, with
// blanks and case-insensitive repeats skipped. drop_column removes matches, rename_column rewrites
// them, and compute_column appends its target. Example: keep [A, a, B] then rename B to C gives
// [A, C].
std::vector<std::string> ProjectKeepList(const std::vector<std::string>& keep,
                                         const std::vector<Operation>& ops) {
  std::vector<std::string> list;
  std::set<std::string> seen;
  for (const auto& entry : keep) {
    std::string t(strx::TrimUnicodeSpace(entry));
    if (t.empty()) continue;
    if (seen.insert(ToLower(t)).second) list.push_back(std::move(t));
  }
  for (const auto& op : ops) {
    if (op.type == "drop_column") {
      std::vector<std::string> next;
      for (auto& e : list) {
        if (!strx::EqualFold(e, op.column)) next.push_back(std::move(e));
      }
      list = std::move(next);
      // Forgetting the name lets a later compute_column of the same name add it back.
      seen.erase(ToLower(strx::TrimUnicodeSpace(op.column)));
    } else if (op.type == "rename_column") {
      const std::string from(strx::TrimUnicodeSpace(op.from)),
          to(strx::TrimUnicodeSpace(op.to));
      for (auto& e : list) {
        if (strx::EqualFold(e, from)) {
          e = to;
          seen.erase(ToLower(from));
          seen.insert(ToLower(to));
        }
      }
    } else if (op.type == "compute_column") {
      const std::string t(strx::TrimUnicodeSpace(op.target_column));
      // A computed column joins the list even when the user kept only older columns, so new
      // results stay visible.
      if (!t.empty() && seen.insert(ToLower(t)).second) list.push_back(t);
    }
  }
  return list;
}

// Keeps the list entries found in names, in list order and spelled as names spells them. Example:
// list [a, ZZ, A] with names [A, B] gives [A]. When names repeats a name in another case, the
// later spelling wins.
std::vector<std::string> IntersectFold(const std::vector<std::string>& list,
                                       const std::vector<std::string>& names) {
  std::map<std::string, std::string> spelling;
  for (const auto& n : names) spelling[ToLower(n)] = n;
  std::vector<std::string> out;
  std::set<std::string> emitted;
  for (const auto& e : list) {
    const std::string key = ToLower(e);
    auto it = spelling.find(key);
    if (it != spelling.end() && emitted.insert(key).second) out.push_back(it->second);
  }
  return out;
}

std::vector<std::string> RemoveNameFold(const std::vector<std::string>& list,
                                        std::string_view name) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    if (!strx::EqualFold(e, name)) out.push_back(e);
  }
  return out;
}

// Compares the names as case-insensitive multisets, ignoring order. Example: [A, a] against [a, B]
// fails, because B's count starts at zero.
bool SameNameSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::map<std::string, int> count;
  for (const auto& n : a) ++count[ToLower(n)];
  for (const auto& n : b) {
    int& c = count[ToLower(n)];
    if (c == 0) return false;
    --c;
  }
  return true;
}

}  // namespace

bool OperationReferencesColumn(std::string_view name, const Operation& op) {
  const std::string_view n = strx::TrimUnicodeSpace(name);
  // The step's own field is trimmed before comparing, while parsed expression references are
  // compared as returned.
  auto is = [&](std::string_view s) {
    return strx::EqualFold(strx::TrimUnicodeSpace(s), n);
  };
  auto any = [&](const std::vector<std::string>& refs) {
    for (const auto& r : refs) {
      if (strx::EqualFold(r, n)) return true;
    }
    return false;
  };
  // Step types not named below, such as clip or buffer, never reference a column.
  const std::string& t = op.type;
  if (t == "drop_column" || t == "replace_text" || t == "trim_whitespace" ||
      t == "convert_type") {
    return is(op.column);
  }
  if (t == "filter_rows") {
    if (IsExpressionMode(op.mode)) {
      return any(RefsOrNone(ConstrainedExpressionColumnRefs(op.expression)));
    }
    return is(op.column);
  }
  if (t == "keep_columns") {
    for (const auto& c : op.columns) {
      if (strx::EqualFold(c, n)) return true;
    }
    return false;
  }
  if (t == "rename_column") return is(op.from);
  // A compute_column writing the dropped name counts as a use. So drop X followed by compute X
  // keeps the drop in the plan.
  if (t == "compute_column") {
    if (is(op.target_column)) return true;
    if (IsExpressionMode(op.mode)) {
      return any(RefsOrNone(ConstrainedExpressionColumnRefs(op.expression)));
    }
    return any(RefsOrNone(ExpressionColumnRefs(op.expression)));
  }
  return false;
}

Result<NormalizedPlan> NormalizeInteractivePlan(const std::vector<Operation>& ops,
                                                const Schema& schema) {
  std::vector<Operation> rest;
  KeepList user_keep;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].type == "keep_columns") {
      // A present but empty list still counts. The error reports the index of the second
      // keep_columns in the original steps.
      if (user_keep) {
        return Fail(InvalidTransform("Only one keep_columns operation is allowed.",
                                     nlohmann::json{{"step", static_cast<int>(i)}}));
      }
      user_keep = ops[i].columns;
      continue;
    }
    rest.push_back(ops[i]);
  }

  std::vector<Operation> plan;
  std::vector<std::string> peeled;
  // A drop is peeled when no later step references the column. For [drop A, compute B from A] the
  // drop stays, while for [drop A, rename C to D] A is peeled. Drops with a blank column are
  // discarded.
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i].type != "drop_column") {
      plan.push_back(rest[i]);
      continue;
    }
    const std::string c(strx::TrimUnicodeSpace(rest[i].column));
    if (c.empty()) continue;
    bool used_later = false;
    for (size_t j = i + 1; j < rest.size() && !used_later; ++j) {
      used_later = OperationReferencesColumn(c, rest[j]);
    }
    if (used_later) {
      plan.push_back(rest[i]);
    } else {
      peeled.push_back(c);
    }
  }

  // Validation sees only the remaining steps; peeled names act on the keep list alone.
  MIRELO_RETURN_IF_ERROR(Validate(plan, schema));
  const std::vector<std::string> names = ResultingSchema(plan, schema).FieldNames();
  // With no keep_columns the list starts as every resulting column.
  std::vector<std::string> keep =
      user_keep ? IntersectFold(ProjectKeepList(*user_keep, plan), names) : names;
  for (const auto& p : peeled) keep = RemoveNameFold(keep, p);

  NormalizedPlan out;
  out.operations = std::move(plan);
  // The keep list stays absent when it names exactly the resulting columns in any order, so a
  // no-op selection stores nothing.
  if (!SameNameSet(names, keep)) out.keep = std::move(keep);
  return out;
}

std::optional<Operation> KeepColumnsOp(const std::vector<std::string>& keep,
                                       const Schema& schema) {
  // The geometry field is left out of the step. Names take the schema's spelling, and unknown
  // names stay as trimmed text.
  if (SameNameSet(schema.FieldNames(), keep)) return std::nullopt;
  Operation op;
  op.type = "keep_columns";
  std::set<std::string> used;
  for (const auto& entry : keep) {
    const std::string t(strx::TrimUnicodeSpace(entry));
    if (t.empty()) continue;
    if (!schema.geom_field.empty() && strx::EqualFold(schema.geom_field, t))
      continue;
    std::string name = MatchField(schema.fields, t);
    if (name.empty()) name = t;
    if (!used.insert(ToLower(name)).second) continue;
    op.columns.push_back(std::move(name));
  }
  return op;
}

// Steps with an empty type and any existing keep_columns are discarded, and the keep step is built
// against the schema after the remaining steps.
std::vector<Operation> Combine(const KeepList& keep, const std::vector<Operation>& ops,
                               const Schema& schema) {
  std::vector<Operation> steps;
  for (const auto& op : ops) {
    if (!op.type.empty() && op.type != "keep_columns") steps.push_back(op);
  }
  if (!keep) return steps;
  if (auto k = KeepColumnsOp(*keep, ResultingSchema(steps, schema))) {
    steps.push_back(std::move(*k));
  }
  return steps;
}

Schema ResultingSchema(const std::vector<Operation>& ops, const Schema& schema) {
  Schema out = schema;
  // Geometry presence comes from the input and is written back at the end, so field changes cannot
  // alter it.
  const bool has_geometry = schema.GeometryPresent();
  for (const auto& op : ops) {
    const std::string& t = op.type;
    if (t == "drop_column") {
      // Trimmed as validation trims it, so a padded name drops the column.
      const std::string_view c = strx::TrimUnicodeSpace(op.column);
      if (!c.empty()) out.fields = RemoveField(out.fields, c);
    } else if (t == "convert_type") {
      // An unrecognised target type leaves the field's type unchanged.
      if (auto cast = SqlCastType(op.target_type)) {
        out.fields = SetFieldType(out.fields, op.column, cast->field_type);
      }
    } else if (t == "keep_columns") {
      // When ApplyKeep gives nullopt the fields stay as they were.
      if (auto kept =
              ApplyKeep(out.fields, strx::TrimUnicodeSpace(schema.geom_field),
                        op.columns)) {
        out.fields = std::move(*kept);
      }
    } else if (t == "rename_column") {
      out.fields = RenameField(out.fields, strx::TrimUnicodeSpace(op.from),
                               strx::TrimUnicodeSpace(op.to));
    } else if (t == "compute_column") {
      const std::string name(strx::TrimUnicodeSpace(op.target_column));
      // A new computed column is typed Real, while an existing column of that name keeps its type.
      if (!name.empty() && MatchField(out.fields, name).empty()) {
        out.fields.push_back(Field{name, "Real"});
      }
    } else if (t == "buffer" && has_geometry) {
      out.geometry_type = BufferResultGeometryType(out.geometry_type);
    }
  }
  out.has_geometry = has_geometry;
  return out;
}

}  // namespace mirelo::transform
