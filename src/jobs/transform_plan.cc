/*
 * Turns an inspected job's selected layers and a list of operations into a checked plan and then
 * into conversion options. Layers are picked by name, or all of them when no names are given.
 * Their fields are merged into one schema built around the first layer, and the operations are
 * combined with the keep-columns choice and validated against that schema. ApplyPlanOptions then
 * either compiles the plan into one SQL query for a single layer, or turns a keep_columns step
 * into a field list, or into a geometry-only query when nothing is kept. Operations also travel as
 * JSON text in both directions.
 */
#include "jobs/transform_plan.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

#include "gdal/convert.h"
#include "transform/geometry_ops.h"
#include "transform/interactive.h"
#include "transform/plan_sql.h"
#include "transform/sql_text.h"
#include "transform/validate.h"
#include "strx/ascii.h"

namespace mirelo::jobs {
namespace {

using encerr::Error;

}  // namespace

// Returns the first value that is non-blank after trimming, itself trimmed: {"  ", " EPSG:4326 "}
// gives "EPSG:4326". If every value is blank, the result is "".
std::string FirstNonEmpty(const std::vector<std::string_view>& values) {
  for (std::string_view v : values) {
    std::string_view t = strx::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

transform::Schema SchemaFromLayer(const gdal::Layer& layer) {
  transform::Schema s;
  s.layer = layer.name;
  for (const auto& f : layer.fields) s.fields.push_back({f.name, f.type});
  s.geom_field = layer.geom_field;
  s.geometry_type = layer.geometry_type;
  // The layer's crs text wins; epsg is the fallback when crs is blank.
  s.crs = FirstNonEmpty({layer.crs, layer.epsg});
  s.has_geometry = gdal::LayerHasGeometry(layer);
  return s;
}

// Layer name, geometry and CRS come only from the first layer. Later layers add only fields whose
// lower-cased name is new, so a second layer's "Name" is dropped when the first has "name", and
// the first spelling and type win.
transform::Schema UnionSchema(const std::vector<const gdal::Layer*>& layers) {
  if (layers.empty()) return {};
  transform::Schema s = SchemaFromLayer(*layers.front());
  std::set<std::string> seen;
  for (const auto& f : s.fields) seen.insert(strx::Lower(f.name));
  for (size_t i = 1; i < layers.size(); ++i) {
    for (const auto& f : layers[i]->fields) {
      if (seen.insert(strx::Lower(f.name)).second) s.fields.push_back({f.name, f.type});
    }
  }
  return s;
}

// No names selects every layer. Unknown names are skipped without error, and results follow the
// inspection's order. The pointers are valid only as long as the inspection lives.
std::vector<const gdal::Layer*> SelectLayers(const gdal::Inspection* inspection,
                                             const std::vector<std::string>& names) {
  std::vector<const gdal::Layer*> out;
  if (inspection == nullptr) return out;
  for (const auto& l : inspection->layers) {
    if (names.empty() || std::find(names.begin(), names.end(), l.name) != names.end()) {
      out.push_back(&l);
    }
  }
  return out;
}

bool SelectedLayersHaveGeometry(const gdal::Inspection* inspection,
                                const std::vector<std::string>& names) {
  for (const gdal::Layer* l : SelectLayers(inspection, names)) {
    if (gdal::LayerHasGeometry(*l)) return true;
  }
  return false;
}

Result<Plan> BuildPlan(const gdal::Inspection* inspection, const std::vector<std::string>& layers,
                       const KeepColumns& keep, const std::vector<transform::Operation>& ops) {
  Plan plan;
  // A null inspection or an empty selection still yields a plan, validated against an empty
  // schema.
  plan.schema = UnionSchema(SelectLayers(inspection, layers));
  plan.operations = transform::Combine(keep, ops, plan.schema);
  MIRELO_RETURN_IF_ERROR(transform::Validate(plan.operations, plan.schema));
  return plan;
}

Status ApplyPlanOptions(gdal::ConvertOptions& options, const std::vector<transform::Operation>& plan,
                        size_t layer_count, const transform::Schema& schema) {
  // An empty plan leaves options untouched.
  if (plan.empty()) return Ok();
  MIRELO_ASSIGN_OR_RETURN(transform::PlanSQL compiled, transform::VectorSQL(plan, schema));
  auto single = [&](const transform::PlanSQL& q) {
    options.sql = q.sql;
    options.sql_dialect = q.dialect;
    options.output_layer = std::string(strx::TrimSpace(schema.layer));
    options.sql_geom_field = transform::SQLGeometryColumn(schema);
  };
  if (!compiled.sql.empty()) {
    // Compiled SQL reads a single layer, so it is refused when more than one layer is being
    // converted.
    if (layer_count > 1) {
      return Fail(Error::New("invalid_parameter",
                             "Attribute transformations can be applied to one layer at a time."));
    }
    single(compiled);
    std::string before = transform::OGRGeometryType(schema.geometry_type);
    std::string after =
        transform::OGRGeometryType(transform::ResultingSchema(plan, schema).geometry_type);
    // The output geometry type is set only when the plan changes it to a type that has an OGR
    // name.
    if (!after.empty() && after != before) options.output_geom_type = after;
    return Ok();
  }
  // Without attribute SQL, only the first keep_columns step matters.
  auto keep = std::find_if(plan.begin(), plan.end(),
                           [](const transform::Operation& op) { return op.type == "keep_columns"; });
  if (keep == plan.end()) return Ok();
  if (!keep->columns.empty()) {
    options.keep_fields = keep->columns;
    options.restrict_fields = true;
    return Ok();
  }
  // An empty keep list clears all fields. That only makes sense if geometry remains, and it is
  // done with a geometry-only query on one layer.
  if (!schema.GeometryPresent()) {
    return Fail(Error::New("invalid_parameter",
                           "This dataset has no geometry, so at least one column must be kept."));
  }
  if (layer_count > 1) {
    return Fail(Error::New("invalid_parameter",
                           "Clearing all fields is supported for one layer at a time."));
  }
  MIRELO_ASSIGN_OR_RETURN(transform::PlanSQL geom_only, transform::GeometryOnlySQL(schema));
  single(geom_only);
  return Ok();
}

Result<std::vector<transform::Operation>> ParseOperations(std::string_view json_text) {
  // Blank text means no operations, not an error.
  if (strx::TrimSpace(json_text).empty()) return std::vector<transform::Operation>{};
  // Parsing does not throw. Malformed JSON comes back as a discarded value and is reported as
  // invalid_parameter.
  nlohmann::json j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded()) {
    return Fail(Error::New("invalid_parameter", "operations must be a JSON array"));
  }
  auto ops = transform::OperationsFromJSON(j);
  // Errors from OperationsFromJSON keep their message but are given the invalid_parameter code.
  if (!ops) return Fail(Error::New("invalid_parameter", ops.error().message()));
  return ops;
}

std::string OperationsText(const std::vector<transform::Operation>& ops) {
  // No operations gives "" rather than "[]", which ParseOperations reads back as an empty list.
  if (ops.empty()) return "";
  return transform::OperationsToJSON(ops).dump();
}

}  // namespace mirelo::jobs
