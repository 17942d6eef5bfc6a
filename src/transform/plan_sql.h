// The one SELECT, in GDAL's SQLite dialect, that applies a vector plan to a
// layer during conversion.
#ifndef MIRELO_TRANSFORM_PLAN_SQL_H_
#define MIRELO_TRANSFORM_PLAN_SQL_H_

#include <string>
#include <vector>

#include "encerr/result.h"
#include "transform/operation.h"

namespace mirelo::transform {

struct PlanSQL {
  std::string sql;      // empty when the plan only selects fields
  std::string dialect;  // "SQLITE", or empty with no SQL
};

// Validates the plan first; its error is returned unchanged.
Result<PlanSQL> VectorSQL(const std::vector<Operation>& ops, const Schema& schema);
// SELECT of the geometry alone, for a plan that clears every attribute.
Result<PlanSQL> GeometryOnlySQL(const Schema& schema);

}  // namespace mirelo::transform

#endif  // MIRELO_TRANSFORM_PLAN_SQL_H_
