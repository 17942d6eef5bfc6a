/*
 * Validates a plan of operations against a layer's Schema before anything runs. Validate keeps
 * working copies of the field list and geometry type, and each step updates them, so later steps
 * see only the columns and geometry that earlier steps leave. The field helpers return new vectors
 * and never modify their input. Checking stops at the first bad step. It returns an
 * InvalidTransform error whose JSON details usually hold the step index. ColumnMissing uses the
 * original schema to tell a column that never existed from one that an earlier step removed.
 */
#include "transform/validate.h"

#include <set>

#include <nlohmann/json.hpp>

#include "encerr/quote.h"
#include "strx/ascii.h"
#include "strx/utf8.h"
#include "transform/arithmetic.h"
#include "transform/constrained.h"
#include "transform/filter.h"
#include "transform/geometry_ops.h"
#include "transform/sql_text.h"
#include "transform/unicode_text.h"

namespace mirelo::transform {

using nlohmann::json;
using encerr::Quote;

namespace {

// MissingColumn finds unknown columns by searching error text for this exact phrase, so it must
// match the wording of the expression validators' errors.
constexpr std::string_view kUnknownColumn = "expression references unknown column ";

encerr::Error Coded(std::string message, json details) {
  return InvalidTransform(std::move(message), details);
}

json StepOnly(int step) { return json{{"step", step}}; }

// A failed expression or filter check as the plan reports it.
encerr::Error SubCheck(const encerr::Error& err, std::string_view operation,
                       int step, const Schema& schema) {
  // If the error names an unknown column, it becomes a column error with column and step details.
  // Otherwise the message is kept and the details carry operation and step. For example, "nosuch +
  // 1" reports Column "nosuch" is not in the dataset.
  if (auto col = MissingColumn(err)) return ColumnMissing(*col, step, schema);
  return Coded(err.Text(), json{{"operation", operation}, {"step", step}});
}

bool Among(const std::vector<Field>& fields, std::string_view name) {
  // This relies on MatchField returning an empty string when no field matches.
  return !MatchField(fields, name).empty();
}

}  // namespace

// The result keeps the dataset's field order and ignores the order or repetition of columns. For
// example, {"NAME","geom",""} on id, name and total with geom_field "geom" keeps only name.
Result<std::vector<Field>> ApplyKeep(const std::vector<Field>& fields,
                                     std::string_view geom_field,
                                     const std::vector<std::string>& columns) {
  const std::string_view g = strx::TrimUnicodeSpace(geom_field);
  std::set<std::string> keep;
  for (const auto& entry : columns) {
    const std::string_view c = strx::TrimUnicodeSpace(entry);
    if (c.empty()) continue;
    // The geometry column is not in the field list, so without this skip, listing it would fail as
    // "not in the dataset".
    if (!g.empty() && strx::EqualFold(c, g)) continue;
    const std::string match = MatchField(fields, c);
    if (match.empty()) {
      // This error has no step detail, and Validate passes it through unchanged.
      return Fail(Coded("Column " + Quote(c) + " is not in the dataset.",
                        json{{"column", std::string(c)}}));
    }
    // The resolved name is stored lowercased so that the filter below compares against
    // ToLower(f.name) regardless of case.
    keep.insert(ToLower(match));
  }
  std::vector<Field> out;
  for (const auto& f : fields) {
    if (keep.contains(ToLower(f.name))) out.push_back(f);
  }
  return out;
}

std::vector<Field> RemoveField(const std::vector<Field>& fields,
                               std::string_view name) {
  std::vector<Field> out;
  for (const auto& f : fields) {
    if (!strx::EqualFold(f.name, name)) out.push_back(f);
  }
  return out;
}

std::vector<Field> RenameField(const std::vector<Field>& fields,
                               std::string_view from, std::string_view to) {
  std::vector<Field> out = fields;
  for (auto& f : out) {
    // Every field matching case-insensitively takes the new name exactly as given, and its type is
    // kept.
    if (strx::EqualFold(f.name, from)) f.name = std::string(to);
  }
  return out;
}

std::vector<Field> SetFieldType(const std::vector<Field>& fields,
                                std::string_view name, std::string_view type) {
  std::vector<Field> out = fields;
  for (auto& f : out) {
    if (strx::EqualFold(f.name, name)) f.type = std::string(type);
  }
  return out;
}

// The phrase may appear after a prefix. Everything after it is taken, and any double quotes at
// either end are stripped, so `invalid expression: expression references unknown column "a b"`
// yields a b. A quoted empty name yields nothing.
std::optional<std::string> MissingColumn(const encerr::Error& err) {
  const std::string text = err.Text();
  const size_t at = text.find(kUnknownColumn);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(at + kUnknownColumn.size());
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

encerr::Error ColumnMissing(std::string_view name, int step, const Schema& schema) {
  const json details{{"column", std::string(name)}, {"step", step}};
  // The name is in the original schema but missing from the working fields, so an earlier step
  // dropped, renamed or excluded it. For example, a drop of name followed by a rename of name
  // fails at step 1 with "required by a later transformation".
  if (schema.HasField(name)) {
    return Coded("Column " + Quote(name) + " is required by a later transformation.",
                 details);
  }
  return Coded("Column " + Quote(name) + " is not in the dataset.", details);
}

bool ReservedGeomName(std::string_view name, const Schema& schema) {
  const std::string_view n = strx::TrimUnicodeSpace(name);
  // An empty or blank name is never reserved. With no geom_field and has_geometry set, the word
  // Geometry is matched case-insensitively.
  return !n.empty() && strx::EqualFold(n, SQLGeometryColumn(schema));
}

encerr::Error WithStep(const encerr::Error& err, int step) {
  // As also reaches a coded error wrapped in context, and the returned error is that inner coded
  // error. A step already present, such as 7, is never overwritten.
  auto coded = encerr::As(err);
  if (!coded) return err;
  if (!coded->details().contains("step")) coded->SetDetail("step", step);
  return *coded;
}

Status Validate(const std::vector<Operation>& ops, const Schema& schema) {
  std::vector<Field> fields = schema.fields;
  std::string geom_type = schema.geometry_type;
  // An empty g means the geometry has no field name, and the drop and keep branches then skip
  // their geometry checks.
  const std::string g(strx::TrimUnicodeSpace(schema.geom_field));

  for (size_t i = 0; i < ops.size(); ++i) {
    const Operation& op = ops[i];
    // Steps are reported zero-based, matching the index in ops.
    const int step = static_cast<int>(i);
    const std::string c(strx::TrimUnicodeSpace(op.column));
    const std::string& type = op.type;

    if (type == "keep_columns") {
      MIRELO_ASSIGN_OR_RETURN(fields, ApplyKeep(fields, g, op.columns));
    } else if (type == "drop_column") {
      // This error has no details at all, unlike the other missing-parameter errors.
      if (c.empty()) return Fail(InvalidTransform("drop_column requires column"));
      // The geometry check comes before the membership test because the geometry field is not in
      // the working fields. Drop errors carry only the column, with no step.
      if (!g.empty() && strx::EqualFold(c, g)) {
        return Fail(Coded("Geometry cannot be removed by field selection.",
                          json{{"column", c}}));
      }
      // Unlike other branches, a column dropped by an earlier step is reported here as not in the
      // dataset.
      if (!Among(fields, c)) {
        return Fail(Coded("Column " + Quote(c) + " is not in the dataset.",
                          json{{"column", c}}));
      }
      fields = RemoveField(fields, c);
    } else if (type == "rename_column") {
      const std::string from(strx::TrimUnicodeSpace(op.from)),
          to(strx::TrimUnicodeSpace(op.to));
      if (from.empty() || to.empty()) {
        return Fail(Coded("rename_column requires from and to", StepOnly(step)));
      }
      // The details name from even when it is to that is reserved, as in renaming name to Geom.
      if (ReservedGeomName(from, schema) || ReservedGeomName(to, schema)) {
        return Fail(Coded("Geometry cannot be renamed by attribute transformations.",
                          json{{"column", from}, {"step", step}}));
      }
      if (!Among(fields, from)) return Fail(ColumnMissing(from, step, schema));
      // Renaming to a case variant of the same name is allowed. For example, name to NAME passes,
      // and a later step can use NAME.
      if (!strx::EqualFold(from, to) && Among(fields, to)) {
        return Fail(Coded("Cannot rename to " + Quote(to) +
                              " because that column already exists.",
                          json{{"column", to}, {"step", step}}));
      }
      if (!SafeField(to)) {
        return Fail(Coded("Column name " + Quote(to) + " is not a valid identifier.",
                          json{{"column", to}, {"step", step}}));
      }
      fields = RenameField(fields, from, to);
    } else if (type == "replace_text" || type == "trim_whitespace" ||
               type == "convert_type") {
      if (c.empty()) return Fail(Coded(type + " requires column", StepOnly(step)));
      if (ReservedGeomName(c, schema)) {
        return Fail(Coded("Geometry cannot be modified by attribute transformations.",
                          json{{"column", c}, {"step", step}}));
      }
      if (!Among(fields, c)) return Fail(ColumnMissing(c, step, schema));
      // Only convert_type changes the working fields. replace_text and trim_whitespace leave names
      // and types as they are.
      if (type == "convert_type") {
        auto cast = SqlCastType(op.target_type);
        if (!cast) {
          return Fail(Coded(cast.error().Text(),
                            json{{"operation", "convert_type"}, {"step", step}}));
        }
        // The type comes from the resolved cast, so later steps see the converted type.
        fields = SetFieldType(fields, c, cast->field_type);
      }
    } else if (type == "compute_column") {
      // The names are taken before the target is appended, so an expression cannot refer to the
      // column it creates.
      const std::vector<std::string> names = FieldNamesOf(fields);
      const std::string t(strx::TrimUnicodeSpace(op.target_column));
      if (IsExpressionMode(op.mode)) {
        if (t.empty()) {
          return Fail(Coded("compute_column requires target_column",
                            json{{"operation", "compute_column"}, {"step", step}}));
        }
        if (!SafeField(t)) {
          return Fail(Coded("column name " + Quote(t) + " is not a valid identifier",
                            json{{"column", t}, {"step", step}}));
        }
        if (Among(fields, t)) {
          return Fail(Coded("target_column " + Quote(t) +
                                " already exists; compute_column creates a new column",
                            json{{"column", t}, {"step", step}}));
        }
        if (auto st = ValidateConstrainedExpression(op.expression, names); !st) {
          return Fail(SubCheck(st.error(), "compute_column", step, schema));
        }
      } else if (auto st = ValidateComputeExpression(op.expression, op.target_column,
                                                     names);
                 !st) {
        return Fail(SubCheck(st.error(), "compute_column", step, schema));
      }
      // In either mode, the trimmed target is added as Real, so later steps can use it. Dropping
      // total and then computing " total " is valid.
      fields.push_back(Field{t, "Real"});
    } else if (type == "filter_rows") {
      if (IsExpressionMode(op.mode)) {
        if (strx::TrimUnicodeSpace(op.expression).empty()) {
          return Fail(Coded("filter_rows expression is required",
                            json{{"operation", "filter_rows"}, {"step", step}}));
        }
        if (auto st = ValidateConstrainedExpression(op.expression, FieldNamesOf(fields));
            !st) {
          return Fail(SubCheck(st.error(), "filter_rows", step, schema));
        }
        // If the references cannot be listed, no geometry check runs. A geometry name that is not
        // a field has already failed above as not in the dataset.
        auto refs = ConstrainedExpressionColumnRefs(op.expression);
        for (const auto& ref : refs ? *refs : std::vector<std::string>{}) {
          if (ReservedGeomName(ref, schema)) {
            return Fail(Coded("Geometry cannot be used as a filter_rows column.",
                              json{{"column", ref}, {"step", step}}));
          }
        }
      } else {
        auto spec = ParseFilter(op);
        if (!spec) {
          return Fail(Coded(spec.error().Text(),
                            json{{"operation", "filter_rows"}, {"step", step}}));
        }
        if (ReservedGeomName(spec->column, schema)) {
          return Fail(Coded("Geometry cannot be used as a filter_rows column.",
                            json{{"column", spec->column}, {"step", step}}));
        }
        if (!Among(fields, spec->column)) {
          return Fail(ColumnMissing(spec->column, step, schema));
        }
      }
    } else if (type == "clip" || type == "simplify" || type == "buffer") {
      // The copy carries the current geometry type, so a check after a buffer sees the buffered
      // type rather than the layer's original.
      Schema layer = schema;
      layer.geometry_type = geom_type;
      Status st = type == "clip"       ? ValidateClip(op, layer)
                  : type == "simplify" ? ValidateSimplify(op, layer)
                                       : ValidateBuffer(op, layer);
      if (!st) return Fail(WithStep(st.error(), step));
      // For example, after a positive buffer on MultiLineString, a following negative buffer is
      // accepted.
      if (type == "buffer") geom_type = BufferResultGeometryType(geom_type);
    } else if (type == "reproject" || type == "resample") {
      return Fail(Coded(type + " is available for raster datasets.",
                        json{{"operation", type}, {"step", step}}));
    } else if (type.empty()) {
      return Fail(Coded("An operation is missing a type.", StepOnly(step)));
    } else {
      return Fail(Coded("Unsupported operation " + Quote(type) + ".",
                        json{{"operation", type}, {"step", step}}));
    }
  }
  return Ok();
}

}  // namespace mirelo::transform
