// The bridge between a job's inspected layers and the transform engine:
// schemas from layers, the plan of a Transform step and the conversion
// settings it becomes.
#ifndef MIRELO_JOBS_TRANSFORM_PLAN_H_
#define MIRELO_JOBS_TRANSFORM_PLAN_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"
#include "gdal/inspection.h"
#include "transform/operation.h"

namespace mirelo::gdal {
struct ConvertOptions;
}

namespace mirelo::jobs {

using KeepColumns = std::optional<std::vector<std::string>>;

// The first entry that is not blank, trimmed; empty when all are blank.
std::string FirstNonEmpty(const std::vector<std::string_view>& values);

transform::Schema SchemaFromLayer(const gdal::Layer& layer);
// The first layer's schema followed by the later layers' fields whose
// lower-cased names were not seen yet.
transform::Schema UnionSchema(const std::vector<const gdal::Layer*>& layers);
// The inspection's layers named exactly (all of them for no names), in
// inspection order; nothing without an inspection.
std::vector<const gdal::Layer*> SelectLayers(const gdal::Inspection* inspection,
                                             const std::vector<std::string>& names);
bool SelectedLayersHaveGeometry(const gdal::Inspection* inspection,
                                const std::vector<std::string>& names);

struct Plan {
  std::vector<transform::Operation> operations;
  transform::Schema schema;
};
// Combines the keep list and the operations over the union schema of the
// selected layers and validates the result; the engine's error unchanged.
Result<Plan> BuildPlan(const gdal::Inspection* inspection, const std::vector<std::string>& layers,
                       const KeepColumns& keep, const std::vector<transform::Operation>& ops);
// Writes a plan into conversion settings for layer_count layers.
Status ApplyPlanOptions(gdal::ConvertOptions& options, const std::vector<transform::Operation>& plan,
                        size_t layer_count, const transform::Schema& schema);

// Reads a stored JSON array of operations; empty text is no operation.
Result<std::vector<transform::Operation>> ParseOperations(std::string_view json_text);
std::string OperationsText(const std::vector<transform::Operation>& ops);

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_TRANSFORM_PLAN_H_
