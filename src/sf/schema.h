// Snowflake types and coordinate systems: the normalisation of the type
// names the information schema reports, the classification of a table's
// columns for import, the column types of a load, the append check, and
// the choice between GEOGRAPHY (always WGS 84) and GEOMETRY (planar, with
// an SRID). Pure functions; coordinates are never relabelled, so data in
// another CRS is never written as GEOGRAPHY.
#ifndef MIRELO_SF_SCHEMA_H_
#define MIRELO_SF_SCHEMA_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "encerr/result.h"

namespace mirelo::sf {

// One column: the type as the information schema reports it, or the
// mapped type of a load.
struct Field {
  std::string name;
  std::string type;
  int scale = 0;
  int precision = 0;
  bool operator==(const Field&) const = default;
};

struct TableSchema {
  std::vector<Field> fields;  // every column, in ordinal order
  std::vector<std::string> geography;
  std::vector<std::string> geometry;
  std::vector<std::string> unsupported;  // "name (TYPE)"
  std::vector<std::string> lossy;
  std::vector<std::string> warnings;
  std::string primary_geom;
  std::string primary_kind;  // "GEOGRAPHY", "GEOMETRY" or empty
  int srid = 0;              // of a GEOMETRY primary column
  std::vector<std::string> attribute_names;  // never serialised
};
// {"fields", "geography"?, "geometry"?, "unsupported"?, "lossy"?,
// "warnings"?, "primary_geometry"?, "primary_kind"?, "srid"?}.
nlohmann::json TableSchemaToJSON(const TableSchema& schema);

// Upper-cased, cut before a "(" that does not open the text, aliases
// folded (TEXT -> VARCHAR, DATETIME -> TIMESTAMP_NTZ, VARBINARY -> BINARY…).
std::string NormalizeSFType(std::string_view type);

// Classifies the columns. With a type outside the import tables the filled
// schema comes back together with "snowflake_unsupported_schema" {fields}.
std::pair<TableSchema, Status> InspectSchema(const std::vector<Field>& fields);

// The Snowflake type of a GDAL field type (VARCHAR, VARIANT, NUMBER, FLOAT,
// BOOLEAN, DATE, TIME, TIMESTAMP_NTZ, BINARY); a type no rule fits is
// "snowflake_unsupported_schema" {field, type}.
Result<std::string> MapGDALField(std::string_view name, std::string_view gdal_type);

struct LayerField {
  std::string name;
  std::string gdal_type;
};
struct LoadColumns {
  std::vector<Field> fields;  // the spatial column first when there is one
  std::vector<std::string> warnings;
};
// The columns of a load: the spatial column (its name, or "geom" when blank
// or not an identifier) for spatial type GEOGRAPHY or GEOMETRY, then each
// attribute whose name is not blank and not taken (ignoring case).
Result<LoadColumns> LoadSchema(std::string_view geometry_column, std::string_view spatial_type,
                               const std::vector<LayerField>& layer_fields);

// The column type of a table definition.
std::string CreateTypeSQL(const Field& field);

bool TypesCompatible(std::string_view a, std::string_view b);
// Every field to load must name an existing column (ignoring case) of a
// compatible type; columns the load leaves empty are allowed.
Status CheckAppendSchema(const std::vector<Field>& existing, const std::vector<Field>& incoming);

// "GEOGRAPHY", "GEOMETRY" or "" (no geometry, "auto") for the choice
// (auto, geography, geometry; blank is auto), the data's CRS and whether it
// has geometry.
Result<std::string> ResolveSpatialType(std::string_view choice, std::string_view crs,
                                       bool has_geometry);
bool CompatibleGeographyCRS(std::string_view crs);
Status RequireGeographyCRS(std::string_view crs);
// The EPSG number of a CRS, 0 when it has none.
int EPSGCode(std::string_view crs);

}  // namespace mirelo::sf

#endif  // MIRELO_SF_SCHEMA_H_
