/*
 * Turns a language model's JSON answer into operations, then prepares two kinds of operation list
 * for the rest of the transform code. Operations proposed against a known layer have their type
 * trimmed and are checked against the supported set. Their column names are rewritten to the
 * schema's spelling, and every non-keep step goes through Validate together. Recipe operations are
 * checked one at a time with no layer: each is rebuilt into a fresh Operation holding only its
 * type's fields, and geometry checks run against a neutral schema. Failures become
 * invalid_parameter errors whose details carry the zero-based step index and, where known, the
 * type.
 */
#include "transform/model_ops.h"

#include <set>

#include <nlohmann/json.hpp>

#include "dataset/crs.h"
#include "encerr/quote.h"
#include "jsonx/marshal.h"
#include "strx/utf8.h"
#include "transform/arithmetic.h"
#include "transform/constrained.h"
#include "transform/filter.h"
#include "transform/geometry_ops.h"
#include "transform/raster.h"
#include "transform/sql_text.h"
#include "transform/unicode_text.h"
#include "transform/validate.h"

namespace mirelo::transform {

using nlohmann::json;
using encerr::Quote;

// Parses without exceptions, so malformed text becomes an error value. Keys are found
// case-insensitively, so "Operations" matches. An absent or null key leaves the default: no
// operations, no clarification, an empty question.
Result<ParseResult> UnmarshalParseResult(std::string_view json_text) {
  json doc = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  // Non-JSON prose, such as a chatty reply, stops here.
  if (doc.is_discarded()) return Fail("model answer is not valid JSON");
  if (!doc.is_object()) return Fail("model answer must be a JSON object");
  ParseResult out;
  if (const json* ops = jsonx::FindFold(doc, "operations")) {
    // Fails when the operations value is not an array or any element has a wrongly typed field,
    // for example a distance given as the string "5".
    MIRELO_ASSIGN_OR_RETURN(out.operations, OperationsFromJSON(*ops));
  }
  if (const json* flag = jsonx::FindFold(doc, "needs_clarification");
      flag != nullptr && !flag->is_null()) {
    if (!flag->is_boolean()) return Fail("needs_clarification must be a boolean");
    out.needs_clarification = flag->get<bool>();
  }
  if (const json* q = jsonx::FindFold(doc, "question"); q != nullptr && !q->is_null()) {
    if (!q->is_string()) return Fail("question must be a string");
    out.question = q->get<std::string>();
  }
  return out;
}

namespace {

// Returns the schema's own spelling of a case-insensitive match, otherwise the trimmed input. For
// example, "NAME" becomes "Name", " pop " becomes "pop", and "nosuch" stays "nosuch". A blank name
// stays blank without a schema lookup.
std::string CanonField(std::string_view name, const Schema& schema) {
  const std::string t(strx::TrimUnicodeSpace(name));
  if (t.empty()) return t;
  std::string match = MatchField(schema.fields, t);
  return match.empty() ? t : match;
}

// Starts from a copy of the input, so fields this function does not touch pass through unchanged.
// The simple-mode filter is the one exception: it is rebuilt from its parsed spec, which discards
// unrelated fields such as expression or target_column.
Result<Operation> NormalizeParsed(const Schema& schema, const Operation& in) {
  Operation op = in;
  const std::string& t = op.type;
  if (t == "clip") {
    op.mode = NormalizeOpMode(op.mode);
    // A blank or missing mode becomes "bbox". Any other value is kept lower-cased and trimmed.
    if (op.mode.empty()) op.mode = "bbox";
    op.geometry = std::string(strx::TrimUnicodeSpace(op.geometry));
  } else if (t == "buffer") {
    op.units = NormalizeUnits(op.units);
  } else if (t == "simplify") {
    op.units = NormalizeUnits(op.units);
    // The optional tests only whether a value is set, so an absent flag becomes true while an
    // explicit false is kept.
    if (!op.preserve_topology) op.preserve_topology = true;
  } else if (t == "drop_column" || t == "convert_type" || t == "replace_text" ||
             t == "trim_whitespace") {
    op.column = CanonField(op.column, schema);
  } else if (t == "keep_columns") {
    for (auto& c : op.columns) c = CanonField(c, schema);
  } else if (t == "rename_column") {
    // Only the source name is matched to the schema; the new name is kept exactly as given.
    op.from = CanonField(op.from, schema);
  } else if (t == "compute_column") {
    op.target_column = std::string(strx::TrimUnicodeSpace(op.target_column));
    op.expression = std::string(strx::TrimUnicodeSpace(op.expression));
    // Only a mode that normalises to "expression" is rewritten. Any other mode value is left as
    // given.
    if (NormalizeOpMode(op.mode) == "expression") op.mode = "expression";
  } else if (t == "filter_rows") {
    if (NormalizeOpMode(op.mode) == "expression") {
      op.mode = "expression";
      op.expression = std::string(strx::TrimUnicodeSpace(op.expression));
    } else {
      // ParseFilter rejects unsupported operators such as "like". Rebuilding normalises the
      // operator ("==" becomes "=") and the column spelling ("POP" becomes "pop").
      MIRELO_ASSIGN_OR_RETURN(FilterSpec spec, ParseFilter(op));
      op = FilterOperation(CanonField(spec.column, schema), spec.op, spec.value, spec.values);
    }
  }
  return op;
}

// The step index is written as an int so it appears as a plain JSON number.
json StepDetails(const std::string& type, size_t step) {
  return json{{"operation", type}, {"step", static_cast<int>(step)}};
}

}  // namespace

// Steps are checked in order and the first failure is returned. The type check is an exact,
// case-sensitive match after trimming, so "Drop_Column" and the raster-only "reproject" are
// refused. The returned list keeps the keep_columns step in its original position.
Result<std::vector<Operation>> PrepareLLMOperations(const std::vector<Operation>& ops,
                                                    const Schema& schema) {
  if (ops.empty()) return Fail(InvalidTransform("No supported operations were produced."));
  std::vector<Operation> out;
  bool keep_seen = false;
  for (size_t i = 0; i < ops.size(); ++i) {
    Operation op = ops[i];
    op.type = std::string(strx::TrimUnicodeSpace(op.type));
    const int step = static_cast<int>(i);
    if (op.type.empty()) {
      return Fail(InvalidTransform("An operation is missing a type.", json{{"step", step}}));
    }
    if (!SupportedType(op.type)) {
      return Fail(InvalidTransform("Unsupported operation " + Quote(op.type) + ".",
                                   StepDetails(op.type, i)));
    }
    if (op.type == "keep_columns") {
      // Only the second keep_columns step is reported, with its own index.
      if (keep_seen) {
        return Fail(InvalidTransform("Only one keep_columns operation is allowed.",
                                     json{{"step", step}}));
      }
      keep_seen = true;
    }
    auto normalized = NormalizeParsed(schema, op);
    if (!normalized) {
      // Normalisation errors lose their own code and are re-raised as invalid_parameter with the
      // step and type attached.
      return Fail(InvalidTransform(normalized.error().Text(), StepDetails(op.type, i)));
    }
    out.push_back(std::move(*normalized));
  }
  // Validate sees the list without keep_columns, so any step index in its error counts positions
  // in this shorter list. Its error is returned unwrapped.
  std::vector<Operation> checked;
  for (const auto& op : out) {
    if (op.type != "keep_columns") checked.push_back(op);
  }
  MIRELO_RETURN_IF_ERROR(Validate(checked, schema));
  return out;
}

namespace {

// Recipe types are the model's set without keep_columns (skipped earlier) plus the raster-only
// reproject and resample.
bool RecipeType(std::string_view t) {
  for (std::string_view k : {"clip", "buffer", "simplify", "drop_column", "filter_rows",
                             "convert_type", "replace_text", "rename_column",
                             "compute_column", "trim_whitespace", "reproject", "resample"}) {
    if (t == k) return true;
  }
  return false;
}

// The message of a failed check, whatever its kind.
encerr::Error Message(const encerr::Error& err) {
  // A coded error is reduced to a plain error holding just its message, so its code and details
  // are dropped before the caller attaches step details. Any other error is returned unchanged.
  if (auto coded = encerr::As(err)) return encerr::Error(coded->message());
  return err;
}

// The result starts empty and receives only the fields listed for the type, so stray fields in the
// input, such as an expression on drop_column, disappear. Text that is not a name, such as
// replace_text's find and replace, is copied untrimmed.
Result<Operation> NormalizeRecipeOp(const Operation& in, const std::string& type) {
  Schema neutral;
  // The neutral schema has no fields and no CRS, and geometry is marked present so geometry checks
  // can run. Metre units are therefore refused because the source CRS is unknown.
  neutral.has_geometry = true;
  Operation out;
  out.type = type;
  const std::string column(strx::TrimUnicodeSpace(in.column));
  if (type == "drop_column" || type == "trim_whitespace" || type == "replace_text") {
    if (column.empty()) return Fail(type + " requires column");
    out.column = column;
    if (type == "replace_text") {
      out.find = in.find;
      out.replace = in.replace;
    }
  } else if (type == "convert_type") {
    if (column.empty()) return Fail("convert_type requires column");
    // SqlCastType refuses targets such as "bool". An accepted target is stored trimmed but with
    // its case kept, so " Float " becomes "Float".
    MIRELO_RETURN_IF_ERROR(SqlCastType(in.target_type));
    out.column = column;
    out.target_type = std::string(strx::TrimUnicodeSpace(in.target_type));
  } else if (type == "rename_column") {
    const std::string from(strx::TrimUnicodeSpace(in.from)),
        to(strx::TrimUnicodeSpace(in.to));
    if (from.empty() || to.empty()) return Fail("rename_column requires from and to");
    // The new name must pass SafeField, so "-b" is refused. The source name only has to be
    // non-blank.
    if (!SafeField(to)) return Fail("column name " + Quote(to) + " is not a valid identifier");
    out.from = from;
    out.to = to;
  } else if (type == "compute_column") {
    const std::string target(strx::TrimUnicodeSpace(in.target_column));
    const std::string expr(strx::TrimUnicodeSpace(in.expression));
    // Expression mode needs a safe target name and an expression that the constrained parser
    // accepts. Other modes go through ValidateComputeSyntax, and their mode is not copied, so
    // "simple" disappears from the result.
    if (IsExpressionMode(in.mode)) {
      if (target.empty()) return Fail("compute_column requires target_column");
      if (!SafeField(target)) {
        return Fail("column name " + Quote(target) + " is not a valid identifier");
      }
      if (auto root = ParseConstrained(expr); !root) {
        return Fail("invalid expression: " + root.error().Text());
      }
      out.mode = "expression";
    } else {
      MIRELO_RETURN_IF_ERROR(ValidateComputeSyntax(expr, target));
    }
    out.expression = expr;
    out.target_column = target;
  } else if (type == "filter_rows") {
    if (IsExpressionMode(in.mode)) {
      const std::string expr(strx::TrimUnicodeSpace(in.expression));
      if (expr.empty()) return Fail("filter_rows expression is required");
      if (auto root = ParseConstrained(expr); !root) {
        return Fail("invalid expression: " + root.error().Text());
      }
      out.mode = "expression";
      out.expression = expr;
    } else {
      // Simple mode is rebuilt from the parsed spec. A column " a " with IN and values {"x", " y",
      // "x"} is expected to come out as column a, operator "in", values {"x", "y"}.
      MIRELO_ASSIGN_OR_RETURN(FilterSpec spec, ParseFilter(in));
      out = FilterOperation(spec.column, spec.op, spec.value, spec.values);
    }
  } else if (type == "clip") {
    // The geometry text is copied trimmed even when the mode is bbox.
    MIRELO_RETURN_IF_ERROR(ValidateClip(in, neutral));
    out.mode = NormalizeOpMode(in.mode);
    if (out.mode.empty()) out.mode = "bbox";
    out.min_x = in.min_x;
    out.min_y = in.min_y;
    out.max_x = in.max_x;
    out.max_y = in.max_y;
    out.geometry = std::string(strx::TrimUnicodeSpace(in.geometry));
  } else if (type == "buffer") {
    // The Polygon geometry type is set only for the buffer check; the other geometry checks see
    // the neutral schema without a geometry type.
    neutral.geometry_type = "Polygon";
    MIRELO_RETURN_IF_ERROR(ValidateBuffer(in, neutral));
    out.distance = in.distance;
    out.units = NormalizeUnits(in.units);
    out.quadrant_segments = in.quadrant_segments;
  } else if (type == "simplify") {
    MIRELO_RETURN_IF_ERROR(ValidateSimplify(in, neutral));
    out.tolerance = in.tolerance;
    // An absent preserve_topology becomes true; an explicit false is kept.
    out.preserve_topology = in.preserve_topology.value_or(true);
    out.units = NormalizeUnits(in.units);
  } else if (type == "reproject") {
    MIRELO_RETURN_IF_ERROR(ValidateRasterReproject(in));
    // The CRS is replaced by its normalised form, so " epsg:3857 " becomes "EPSG:3857". Text that
    // is not an EPSG code, such as "WGS84", fails here.
    MIRELO_ASSIGN_OR_RETURN(out.target_crs, dataset::NormalizeCRS(in.target_crs));
  } else if (type == "resample") {
    MIRELO_RETURN_IF_ERROR(ValidateRasterResample(in));
    // Unknown methods such as "average" are refused by the validation above. The spelling "Near"
    // normalises to "nearest".
    out.method = NormalizeResampleMethod(in.method);
    out.resolution_x = in.resolution_x;
    out.resolution_y = in.resolution_y;
    out.keep_square = in.keep_square;
  }
  return out;
}

}  // namespace

// The size cap counts the input before keep_columns steps are skipped, so 100 drops plus one
// keep_columns fails. Step indices in details count input positions, including skipped
// keep_columns steps.
Result<std::vector<Operation>> PrepareRecipeOperations(const std::vector<Operation>& ops) {
  if (ops.size() > kMaxRecipeOperations) {
    return Fail(InvalidTransform("A recipe cannot contain more than 100 transformations."));
  }
  std::vector<Operation> out;
  for (size_t i = 0; i < ops.size(); ++i) {
    const std::string type(strx::TrimUnicodeSpace(ops[i].type));
    if (type.empty()) {
      return Fail(InvalidTransform("An operation is missing a type.",
                                   json{{"step", static_cast<int>(i)}}));
    }
    // keep_columns is skipped without being checked at all.
    if (type == "keep_columns") continue;
    if (!RecipeType(type)) {
      return Fail(InvalidTransform("Unsupported operation " + Quote(type) + ".",
                                   StepDetails(type, i)));
    }
    auto op = NormalizeRecipeOp(ops[i], type);
    if (!op) {
      return Fail(InvalidTransform(Message(op.error()).Text(), StepDetails(type, i)));
    }
    out.push_back(std::move(*op));
  }
  // A list that held only keep_columns steps ends up empty and is refused like an empty one.
  if (out.empty()) return Fail(InvalidTransform("A recipe needs at least one transformation."));
  return out;
}

// An absent list stays absent, but a present list that cleans down to nothing stays present and
// empty. The first spelling of each lower-cased name wins: {" a", "A", "", "b "} becomes {"a",
// "b"}.
std::optional<std::vector<std::string>> PrepareRecipeOutputFields(
    const std::optional<std::vector<std::string>>& fields) {
  if (!fields) return std::nullopt;
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& f : *fields) {
    std::string t(strx::TrimUnicodeSpace(f));
    if (t.empty()) continue;
    if (seen.insert(ToLower(t)).second) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace mirelo::transform
