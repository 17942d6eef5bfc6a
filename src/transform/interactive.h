// Plans as users and the model write them (column selection as keep_columns
// and drop_column steps) versus the stored form: steps plus a keep list.
#ifndef MIRELO_TRANSFORM_INTERACTIVE_H_
#define MIRELO_TRANSFORM_INTERACTIVE_H_

#include <optional>
#include <string>
#include <vector>

#include "encerr/result.h"
#include "transform/operation.h"

namespace mirelo::transform {

// Absent: every column is kept. Present and empty: no attribute column.
using KeepList = std::optional<std::vector<std::string>>;

struct NormalizedPlan {
  std::vector<Operation> operations;
  KeepList keep;
};

// Takes keep_columns and droppable drop_column steps out into a keep list
// and validates what is left.
Result<NormalizedPlan> NormalizeInteractivePlan(const std::vector<Operation>& ops,
                                                const Schema& schema);
// The executable plan: the steps, then one keep_columns step when the keep
// list drops anything. Never fails.
std::vector<Operation> Combine(const KeepList& keep, const std::vector<Operation>& ops,
                               const Schema& schema);
// nullopt when the list names exactly the schema's columns.
std::optional<Operation> KeepColumnsOp(const std::vector<std::string>& keep,
                                       const Schema& schema);
// The layer after the plan; steps that cannot apply are skipped.
Schema ResultingSchema(const std::vector<Operation>& ops, const Schema& schema);

// Whether a step reads or names the column (ASCII folding, trimmed name).
bool OperationReferencesColumn(std::string_view name, const Operation& op);

}  // namespace mirelo::transform

#endif  // MIRELO_TRANSFORM_INTERACTIVE_H_
