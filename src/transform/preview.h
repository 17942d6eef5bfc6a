// What a vector plan will do before any conversion runs: one summary line
// per step, the columns that go and come, and the changed cells of a few
// sample rows.
#ifndef MIRELO_TRANSFORM_PREVIEW_H_
#define MIRELO_TRANSFORM_PREVIEW_H_

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "transform/operation.h"
#include "transform/value.h"

namespace mirelo::transform {

struct SampleChange {
  int row = 0;
  std::string column;
  Value before;
  Value after;
};

struct PreviewResult {
  std::vector<Operation> operations;
  std::vector<std::string> summary;
  std::vector<std::string> columns_removed;
  std::vector<std::string> columns_added;
  std::vector<SampleChange> sample_changes;
};

// Never fails; relies on a plan that passed Validate.
PreviewResult Preview(const std::vector<Operation>& ops, const std::vector<Row>& rows,
                      const Schema& schema);
// Empty lists are written as null; sample_changes is left out when empty.
nlohmann::json PreviewToJSON(const PreviewResult& result);

// Applies the field and row steps to one row in place.
void ApplyRowOps(Row& row, const std::vector<Operation>& ops);
Value ConvertValue(const Value& v, std::string_view target);

}  // namespace mirelo::transform

#endif  // MIRELO_TRANSFORM_PREVIEW_H_
