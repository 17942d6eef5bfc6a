// Checks a vector plan against a layer, step by step on a working copy of
// its fields, and reports the first problem as an invalid_parameter error.
#ifndef MIRELO_TRANSFORM_VALIDATE_H_
#define MIRELO_TRANSFORM_VALIDATE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"
#include "transform/operation.h"

namespace mirelo::transform {

// Nothing when every step applies; an empty plan is valid.
Status Validate(const std::vector<Operation>& ops, const Schema& schema);

// The kept fields, or the keep_columns error (no step detail).
Result<std::vector<Field>> ApplyKeep(const std::vector<Field>& fields,
                                     std::string_view geom_field,
                                     const std::vector<std::string>& columns);
std::vector<Field> RemoveField(const std::vector<Field>& fields,
                               std::string_view name);
std::vector<Field> RenameField(const std::vector<Field>& fields,
                               std::string_view from, std::string_view to);
std::vector<Field> SetFieldType(const std::vector<Field>& fields,
                                std::string_view name, std::string_view type);
// The column named by an "expression references unknown column" error.
std::optional<std::string> MissingColumn(const encerr::Error& err);
encerr::Error ColumnMissing(std::string_view name, int step, const Schema& schema);
bool ReservedGeomName(std::string_view name, const Schema& schema);
// Adds the step to the coded error inside err; other errors pass unchanged.
encerr::Error WithStep(const encerr::Error& err, int step);

}  // namespace mirelo::transform

#endif  // MIRELO_TRANSFORM_VALIDATE_H_
