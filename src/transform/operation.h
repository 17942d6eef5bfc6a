// One step of a transformation plan, the layer description plans are checked
// against, the catalogue of transformations and the predicates shared by the
// plan checks.
#ifndef MIRELO_TRANSFORM_OPERATION_H_
#define MIRELO_TRANSFORM_OPERATION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "encerr/error.h"
#include "encerr/result.h"

namespace mirelo::transform {

// A plan step. Only the fields of its type are set; texts are kept exactly
// as received and each consumer trims where it needs to.
struct Operation {
  std::string type;
  std::string column;
  std::vector<std::string> columns;
  std::string from;
  std::string to;
  std::string find;
  std::string replace;
  std::string target_type;
  std::string op;  // "operator" in JSON
  std::string value;
  std::vector<std::string> values;
  std::string expression;
  std::string target_column;
  std::string mode;
  std::optional<double> min_x, min_y, max_x, max_y;
  std::string geometry;
  std::optional<double> tolerance;
  std::optional<bool> preserve_topology;
  std::optional<double> distance;
  std::string units;
  std::optional<int64_t> quadrant_segments;
  std::string target_crs;
  std::string method;
  std::optional<double> resolution_x, resolution_y;
  std::optional<bool> keep_square;

  bool operator==(const Operation&) const = default;
};

// JSON object with the documented keys in order; empty fields left out.
nlohmann::json OperationToJSON(const Operation& op);
nlohmann::json OperationsToJSON(const std::vector<Operation>& ops);
// Reads keys without regard to letter case and ignores unknown ones; a
// wrongly typed value fails with a plain error.
Result<Operation> OperationFromJSON(const nlohmann::json& j);
Result<std::vector<Operation>> OperationsFromJSON(const nlohmann::json& j);

struct Field {
  std::string name;
  std::string type;
  bool operator==(const Field&) const = default;
};

struct Schema {
  std::string layer;
  std::vector<Field> fields;
  std::string geom_field;
  std::string geometry_type;
  std::string crs;
  bool has_geometry = false;

  // Field names in order, unnamed fields left out.
  std::vector<std::string> FieldNames() const;
  bool HasField(std::string_view name) const;
  bool GeometryPresent() const;
};

// Spelling of the first field matching name by ASCII folding; empty if none.
std::string MatchField(const std::vector<Field>& fields, std::string_view name);
std::vector<Field> CloneFields(const std::vector<Field>& fields);
// Every field's name, empty ones included.
std::vector<std::string> FieldNamesOf(const std::vector<Field>& fields);

struct CatalogParam {
  std::string name;
  std::string type;
  bool required = false;
  std::string default_json;  // JSON text of the default; empty when none
  std::vector<std::string> enum_values;
  std::string description;
};

struct CatalogOp {
  std::string id;
  std::string name;
  std::string category;
  std::vector<std::string> dataset_types;
  bool requires_geometry = false;
  bool changes_schema = false;
  bool changes_crs = false;
  bool previewable = false;
  std::string representation;
  bool layer_scoped = false;
  std::vector<CatalogParam> parameters;
};

// The 15 transformations offered to clients, built afresh on each call.
std::vector<CatalogOp> PublicCatalog();
nlohmann::json CatalogOpToJSON(const CatalogOp& op);
// {"transformations": [...]}
nlohmann::json CatalogToJSON(const std::vector<CatalogOp>& ops);

// The 11 vector operation types, in the order offered to the model.
std::vector<std::string> SupportedTypes();
bool SupportedType(std::string_view type);
// Vector types plus reproject and resample.
bool PersistableType(std::string_view type);
bool RasterType(std::string_view type);
bool HasRasterOps(const std::vector<Operation>& ops);
// Copy of the first keep_columns step's columns; nullopt when there is none.
std::optional<std::vector<std::string>> KeepFieldsFromPlan(
    const std::vector<Operation>& ops);
// Acceptable as a new column name (the safe layer-name rule).
bool SafeField(std::string_view name);

// Mode text trimmed and lower-cased reads "expression".
bool IsExpressionMode(std::string_view mode);
// Trimmed and lower-cased mode.
std::string NormalizeOpMode(std::string_view mode);

// invalid_parameter coded error; details may be null (no details map).
encerr::Error InvalidTransform(std::string message);
encerr::Error InvalidTransform(std::string message,
                               const nlohmann::json& details);

}  // namespace mirelo::transform

#endif  // MIRELO_TRANSFORM_OPERATION_H_
