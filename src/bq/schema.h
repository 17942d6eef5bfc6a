// BigQuery column judgement for imports, GDAL field types mapped to
// BigQuery types for loads, and the one CRS a GEOGRAPHY column can hold.
// Pure functions.
#ifndef MIRELO_BQ_SCHEMA_H_
#define MIRELO_BQ_SCHEMA_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "encerr/result.h"

namespace mirelo::bq {

// One column, as a table reports it or as a load asks for it.
struct Field {
  std::string name;
  std::string type;
  std::string mode;  // "REPEATED" for a repeated column
  bool repeated = false;
  bool nested = false;  // has sub-fields, or type exactly "RECORD"
  bool operator==(const Field&) const = default;
};
// {"name","type","mode"?,"repeated"?,"nested"?}
nlohmann::json FieldToJSON(const Field& f);

struct TableSchema {
  std::vector<Field> fields;  // as reported, in table order
  std::vector<std::string> geography;
  std::vector<std::string> unsupported;
  std::vector<std::string> lossy;
  std::vector<std::string> warnings;
  std::string primary_geom;  // the column used as the feature geometry
  std::vector<std::string> attribute_names;
};
nlohmann::json TableSchemaToJSON(const TableSchema& s);

// Judges each column. An unsupported column makes *error
// "bigquery_unsupported_schema" {fields}; the schema found so far is
// returned either way.
TableSchema InspectSchema(const std::vector<Field>& fields,
                          std::optional<encerr::Error>* error);

// Upper-cased, with the legacy aliases folded (INTEGER -> INT64, ...).
std::string NormalizeBQType(std::string_view type);
std::string DisplayType(std::string_view type, std::string_view mode,
                        bool repeated, bool nested);

// The BigQuery column type for a GDAL field type.
Result<std::string> MapGDALField(std::string_view name,
                                 std::string_view gdal_type);

struct LoadField {
  std::string name;
  std::string gdal_type;
};
struct LoadColumns {
  std::vector<Field> fields;  // the GEOGRAPHY column first
  std::vector<std::string> warnings;
};
// The load schema: the geometry column (blank: "geom") as GEOGRAPHY, then
// each field mapped, leaving out names that collide (ignoring case).
Result<LoadColumns> LoadSchema(std::string_view geometry_column,
                               const std::vector<LoadField>& fields);

// True for the WGS 84 forms a GEOGRAPHY column accepts.
bool CompatibleCRS(std::string_view crs);
// "bigquery_crs" telling the user how to reproject, unless CompatibleCRS.
Status RequireGeographyCRS(std::string_view crs);

}  // namespace mirelo::bq

#endif  // MIRELO_BQ_SCHEMA_H_
