/*
 * Compiles a validated vector plan into one SQLite-dialect SELECT over the layer. VectorSQL walks
 * the steps in order and keeps three things: a list of output columns with their SQL expressions,
 * a geometry expression that clip, buffer and simplify wrap, and WHERE conditions from clip and
 * filter_rows. Column steps rewrite, drop, rename or append list entries, and every later lookup
 * goes through that list, so each step sees the effect of earlier ones. GeometryOnlySQL selects
 * just the geometry.
 */
#include "transform/plan_sql.h"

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
#include "transform/validate.h"

namespace mirelo::transform {

namespace {

using encerr::Quote;

// One output column: its current name, the SQL expression yielding it and the field type it will
// carry.
struct CompiledField {
  std::string name;
  std::string expr;
  std::string type;
};

// False when every step is keep_columns or untyped, e.g. [keep_columns]; VectorSQL then returns an
// empty PlanSQL.
bool NeedsSQL(const std::vector<Operation>& ops) {
  for (const auto& op : ops) {
    if (!op.type.empty() && op.type != "keep_columns") return true;
  }
  return false;
}

// Returns the first entry matching by case folding, unlike ForMatching, which changes every match.
const CompiledField* Find(const std::vector<CompiledField>& list,
                          std::string_view name) {
  for (const auto& f : list) {
    if (strx::EqualFold(f.name, name)) return &f;
  }
  return nullptr;
}

// Applies f to every entry matching name; false when none matched.
template <class F>
bool ForMatching(std::vector<CompiledField>& list, std::string_view name, F f) {
  bool any = false;
  for (auto& e : list) {
    if (strx::EqualFold(e.name, name)) {
      f(e);
      any = true;
    }
  }
  return any;
}

encerr::Error NotInDataset(std::string_view name) {
  return encerr::Error("column " + Quote(name) + " is not in the dataset");
}

}  // namespace

Result<PlanSQL> VectorSQL(const std::vector<Operation>& ops, const Schema& schema) {
  MIRELO_RETURN_IF_ERROR(Validate(ops, schema));
  if (!NeedsSQL(ops)) return PlanSQL{};

  std::vector<CompiledField> list;
  // Each field starts as its own quoted name, so an untouched column is emitted later without an
  // AS alias.
  for (const auto& f : schema.fields) list.push_back({f.name, QuoteIdent(f.name), f.type});
  std::string geom = SQLGeometryExpr(schema);
  std::vector<std::string> where;

  // Names resolve against the list as it stands at that step, so after renaming a to b, b yields
  // the quoted a.
  const ColumnResolver resolve = [&list](const std::string& name) -> Result<std::string> {
    if (const CompiledField* f = Find(list, name)) return f->expr;
    return Fail("expression references unknown column " + Quote(name));
  };

  for (const auto& op : ops) {
    const std::string& type = op.type;
    const std::string column(strx::TrimUnicodeSpace(op.column));
    if (type == "clip") {
      MIRELO_ASSIGN_OR_RETURN(std::string clip, ClipSQLGeometry(op));
      // The clip wraps the geometry and also adds a row condition to the WHERE list.
      ClipSQL wrapped = WrapClipGeom(geom, clip);
      geom = std::move(wrapped.geometry);
      where.push_back(std::move(wrapped.condition));
    } else if (type == "buffer") {
      if (!op.distance) return Fail(InvalidTransform("Buffer requires a distance."));
      geom = WrapBufferGeom(geom, op.quadrant_segments, *op.distance);
    } else if (type == "simplify") {
      if (!op.tolerance) return Fail(InvalidTransform("Simplify requires a tolerance."));
      geom = WrapSimplifyGeom(geom, SimplifyPreserve(op), *op.tolerance);
    } else if (type == "drop_column") {
      // Trimmed as validation trims it, so a padded name drops the column.
      std::vector<CompiledField> kept;
      // Every case-folded match is removed, so Name and NAME both go.
      for (auto& e : list) {
        if (!strx::EqualFold(e.name, column)) kept.push_back(std::move(e));
      }
      list = std::move(kept);
    } else if (type == "filter_rows") {
      if (IsExpressionMode(op.mode)) {
        // The compiled condition is parenthesised so an OR inside cannot bind with the AND that
        // later joins conditions.
        MIRELO_ASSIGN_OR_RETURN(std::string cond,
                                ConstrainedExpressionToSQL(op.expression, resolve));
        where.push_back("(" + cond + ")");
      } else {
        MIRELO_ASSIGN_OR_RETURN(FilterSpec spec, ParseFilter(op));
        // The column is looked up in the current list, so the filter acts on a renamed or cast
        // column.
        const CompiledField* f = Find(list, spec.column);
        if (f == nullptr) {
          return Fail("filter_rows references unknown column " + Quote(spec.column));
        }
        MIRELO_ASSIGN_OR_RETURN(std::string cond, FilterSQL(spec, f->expr));
        where.push_back(std::move(cond));
      }
    } else if (type == "convert_type") {
      MIRELO_ASSIGN_OR_RETURN(CastType cast, SqlCastType(op.target_type));
      if (!ForMatching(list, column, [&](CompiledField& e) {
            // CAST wraps the current expression, keeping earlier text edits inside it; every case
            // variant is cast.
            e.expr = "CAST(" + e.expr + " AS " + cast.sql_type + ")";
            e.type = cast.field_type;
          })) {
        return Fail(NotInDataset(column));
      }
    } else if (type == "keep_columns") {
      const std::string_view g = schema.geom_field;
      std::set<std::string> keep;
      for (const auto& entry : op.columns) {
        const std::string_view c = strx::TrimUnicodeSpace(entry);
        // Empty entries and the geometry field are skipped, as geometry is emitted on its own.
        if (c.empty() || strx::EqualFold(c, g)) continue;
        const CompiledField* f = Find(list, c);
        if (f == nullptr) {
          return Fail(InvalidTransform("Column " + Quote(c) + " is not in the dataset.",
                                       nlohmann::json{{"column", std::string(c)}}));
        }
        // Lower-cased names make matching case-insensitive; kept order is the list's, e.g. [NAME,
        // id] over [id, Name, pop] leaves [id, Name].
        keep.insert(ToLower(f->name));
      }
      std::vector<CompiledField> kept;
      for (auto& e : list) {
        if (keep.contains(ToLower(e.name))) kept.push_back(std::move(e));
      }
      list = std::move(kept);
    } else if (type == "replace_text") {
      if (!ForMatching(list, column, [&](CompiledField& e) {
            e.expr = "REPLACE(CAST(" + e.expr + " AS TEXT), " + SqlStringLit(op.find) +
                     ", " + SqlStringLit(op.replace) + ")";
            e.type = "String";
          })) {
        return Fail(NotInDataset(column));
      }
    } else if (type == "rename_column") {
      const std::string from(strx::TrimUnicodeSpace(op.from)),
          to(strx::TrimUnicodeSpace(op.to));
      if (!ForMatching(list, from, [&](CompiledField& e) { e.name = to; })) {
        return Fail(NotInDataset(from));
      }
    } else if (type == "compute_column") {
      std::string text;
      if (IsExpressionMode(op.mode)) {
        MIRELO_ASSIGN_OR_RETURN(text, ConstrainedExpressionToSQL(op.expression, resolve));
      } else {
        MIRELO_ASSIGN_OR_RETURN(text, ArithmeticExpressionToSQL(op.expression, resolve));
      }
      // The new column is appended as Real under the trimmed target name, after all existing ones.
      list.push_back({std::string(strx::TrimUnicodeSpace(op.target_column)),
                      "(" + text + ")", "Real"});
    } else if (type == "trim_whitespace") {
      if (!ForMatching(list, column, [&](CompiledField& e) {
            e.expr = "TRIM(CAST(" + e.expr + " AS TEXT))";
            e.type = "String";
          })) {
        return Fail(NotInDataset(column));
      }
    }
  }

  std::vector<std::string> items;
  // The geometry item, when present, comes first in the select list.
  if (schema.GeometryPresent()) items.push_back(GeometrySelectItem(geom, schema));
  for (const auto& e : list) {
    const std::string quoted = QuoteIdent(e.name);
    // An alias is added only when the expression changed, e.g. "id" stays bare but a cast gives
    // CAST("id" AS REAL) AS "id".
    items.push_back(e.expr == quoted ? e.expr : e.expr + " AS " + quoted);
  }
  // Fails when drops or keep_columns left nothing and there is no geometry.
  if (items.empty()) return Fail("no columns left after transformations");
  const std::string_view layer = strx::TrimUnicodeSpace(schema.layer);
  if (layer.empty()) return Fail("layer name is required");

  std::string sql = "SELECT ";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += items[i];
  }
  sql += " FROM " + QuoteIdent(layer);
  for (size_t i = 0; i < where.size(); ++i) {
    sql += i == 0 ? " WHERE " : " AND ";
    sql += where[i];
  }
  return PlanSQL{std::move(sql), "SQLITE"};
}

// Selects just the untransformed geometry from the trimmed layer, failing without a layer name or
// geometry.
Result<PlanSQL> GeometryOnlySQL(const Schema& schema) {
  const std::string_view layer = strx::TrimUnicodeSpace(schema.layer);
  if (layer.empty()) return Fail("layer name is required");
  if (!schema.GeometryPresent()) return Fail("this dataset has no geometry");
  return PlanSQL{"SELECT " + SQLGeometryExpr(schema) + " FROM " + QuoteIdent(layer),
                 "SQLITE"};
}

}  // namespace mirelo::transform
