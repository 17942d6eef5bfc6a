/*
 * Converts operations to and from JSON, and holds schema field helpers, the public transformation
 * catalogue and the type sets that preparation code checks against. Writing always emits "type"
 * and any other field only when it is non-empty or set, so unset fields leave no key. Reading
 * looks each key up case-insensitively, treats null like absence, and fails on the first mistyped
 * field, naming it. The catalogue is built as CatalogOp values by PublicCatalog and turned into
 * JSON by CatalogToJSON, with parameter defaults held as JSON text.
 */
#include "transform/operation.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "jsonx/marshal.h"
#include "security/filename.h"
#include "strx/ascii.h"
#include "strx/utf8.h"
#include "transform/unicode_text.h"

namespace mirelo::transform {

using nlohmann::json;

namespace {

// Empty text is omitted, so an empty replace on replace_text leaves no key.
void PutText(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// An empty list is omitted, so a keep_columns step with no columns serialises without "columns".
void PutList(json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}
// Writes any set value, including false and 0; only an unset optional is omitted.
template <class T>
void PutOpt(json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// A missing or null key leaves out untouched, so the field keeps its default. Only a JSON string
// is accepted.
Status ReadText(const json& j, const char* key, std::string& out) {
  const json* v = jsonx::FindFold(j, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) {
    return Fail(std::string("operation field ") + key + " must be a string");
  }
  out = v->get<std::string>();
  return Ok();
}

// Items are appended to out, and a single non-string element fails the whole field.
Status ReadList(const json& j, const char* key, std::vector<std::string>& out) {
  const json* v = jsonx::FindFold(j, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_array()) {
    return Fail(std::string("operation field ") + key +
                " must be a list of strings");
  }
  for (const auto& item : *v) {
    if (!item.is_string()) {
      return Fail(std::string("operation field ") + key +
                  " must be a list of strings");
    }
    out.push_back(item.get<std::string>());
  }
  return Ok();
}

// Any JSON number, integer or floating, is read as double; a numeric string such as "5" fails.
Status ReadReal(const json& j, const char* key, std::optional<double>& out) {
  const json* v = jsonx::FindFold(j, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_number()) {
    return Fail(std::string("operation field ") + key + " must be a number");
  }
  out = v->get<double>();
  return Ok();
}

// Only JSON integers are accepted; a float literal such as 4.0 is refused. Unsigned values above
// INT64_MAX, such as 9223372036854775808, fail rather than wrap to a negative int64.
Status ReadInt(const json& j, const char* key, std::optional<int64_t>& out) {
  const json* v = jsonx::FindFold(j, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Fail(std::string("operation field ") + key +
                  " must be an integer");
    }
    out = v->get<int64_t>();
    return Ok();
  }
  return Fail(std::string("operation field ") + key + " must be an integer");
}

// Only true or false is accepted; strings like "yes" fail.
Status ReadBool(const json& j, const char* key, std::optional<bool>& out) {
  const json* v = jsonx::FindFold(j, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_boolean()) {
    return Fail(std::string("operation field ") + key + " must be a boolean");
  }
  out = v->get<bool>();
  return Ok();
}

}  // namespace

// The internal op field is written under the key "operator". The json object keeps keys sorted, so
// serialised output is alphabetical whatever the order of these calls.
json OperationToJSON(const Operation& op) {
  json j = json::object();
  j["type"] = op.type;
  PutText(j, "column", op.column);
  PutList(j, "columns", op.columns);
  PutText(j, "from", op.from);
  PutText(j, "to", op.to);
  PutText(j, "find", op.find);
  PutText(j, "replace", op.replace);
  PutText(j, "target_type", op.target_type);
  PutText(j, "operator", op.op);
  PutText(j, "value", op.value);
  PutList(j, "values", op.values);
  PutText(j, "expression", op.expression);
  PutText(j, "target_column", op.target_column);
  PutText(j, "mode", op.mode);
  PutOpt(j, "min_x", op.min_x);
  PutOpt(j, "min_y", op.min_y);
  PutOpt(j, "max_x", op.max_x);
  PutOpt(j, "max_y", op.max_y);
  PutText(j, "geometry", op.geometry);
  PutOpt(j, "tolerance", op.tolerance);
  PutOpt(j, "preserve_topology", op.preserve_topology);
  PutOpt(j, "distance", op.distance);
  PutText(j, "units", op.units);
  PutOpt(j, "quadrant_segments", op.quadrant_segments);
  PutText(j, "target_crs", op.target_crs);
  PutText(j, "method", op.method);
  PutOpt(j, "resolution_x", op.resolution_x);
  PutOpt(j, "resolution_y", op.resolution_y);
  PutOpt(j, "keep_square", op.keep_square);
  return j;
}

// Serialises each operation in order into a JSON array; an empty list gives [].
json OperationsToJSON(const std::vector<Operation>& ops) {
  json arr = json::array();
  for (const auto& op : ops) arr.push_back(OperationToJSON(op));
  return arr;
}

// Fields are read in this fixed order, and the first mistyped one is reported. Unknown keys are
// ignored, and the type is stored untrimmed.
Result<Operation> OperationFromJSON(const json& j) {
  if (!j.is_object()) return Fail("operation must be a JSON object");
  Operation op;
  MIRELO_RETURN_IF_ERROR(ReadText(j, "type", op.type));
  MIRELO_RETURN_IF_ERROR(ReadText(j, "column", op.column));
  MIRELO_RETURN_IF_ERROR(ReadList(j, "columns", op.columns));
  MIRELO_RETURN_IF_ERROR(ReadText(j, "from", op.from));
  MIRELO_RETURN_IF_ERROR(ReadText(j, "to", op.to));
  MIRELO_RETURN_IF_ERROR(ReadText(j, "find", op.find));
  MIRELO_RETURN_IF_ERROR(ReadText(j, "replace", op.replace));
  MIRELO_RETURN_IF_ERROR(ReadText(j, "target_type", op.target_type));
  MIRELO_RETURN_IF_ERROR(ReadText(j, "operator", op.op));
  MIRELO_RETURN_IF_ERROR(ReadText(j, "value", op.value));
  MIRELO_RETURN_IF_ERROR(ReadList(j, "values", op.values));
  MIRELO_RETURN_IF_ERROR(ReadText(j, "expression", op.expression));
  MIRELO_RETURN_IF_ERROR(ReadText(j, "target_column", op.target_column));
  MIRELO_RETURN_IF_ERROR(ReadText(j, "mode", op.mode));
  MIRELO_RETURN_IF_ERROR(ReadReal(j, "min_x", op.min_x));
  MIRELO_RETURN_IF_ERROR(ReadReal(j, "min_y", op.min_y));
  MIRELO_RETURN_IF_ERROR(ReadReal(j, "max_x", op.max_x));
  MIRELO_RETURN_IF_ERROR(ReadReal(j, "max_y", op.max_y));
  MIRELO_RETURN_IF_ERROR(ReadText(j, "geometry", op.geometry));
  MIRELO_RETURN_IF_ERROR(ReadReal(j, "tolerance", op.tolerance));
  MIRELO_RETURN_IF_ERROR(ReadBool(j, "preserve_topology", op.preserve_topology));
  MIRELO_RETURN_IF_ERROR(ReadReal(j, "distance", op.distance));
  MIRELO_RETURN_IF_ERROR(ReadText(j, "units", op.units));
  MIRELO_RETURN_IF_ERROR(ReadInt(j, "quadrant_segments", op.quadrant_segments));
  MIRELO_RETURN_IF_ERROR(ReadText(j, "target_crs", op.target_crs));
  MIRELO_RETURN_IF_ERROR(ReadText(j, "method", op.method));
  MIRELO_RETURN_IF_ERROR(ReadReal(j, "resolution_x", op.resolution_x));
  MIRELO_RETURN_IF_ERROR(ReadReal(j, "resolution_y", op.resolution_y));
  MIRELO_RETURN_IF_ERROR(ReadBool(j, "keep_square", op.keep_square));
  return op;
}

// A null value gives an empty list. Reading stops at the first element that is not an object or
// has a mistyped field.
Result<std::vector<Operation>> OperationsFromJSON(const json& j) {
  std::vector<Operation> ops;
  if (j.is_null()) return ops;
  if (!j.is_array()) return Fail("operations must be a JSON array");
  for (const auto& item : j) {
    MIRELO_ASSIGN_OR_RETURN(Operation op, OperationFromJSON(item));
    ops.push_back(std::move(op));
  }
  return ops;
}

// Fields with an empty name are left out, so the count can be smaller than fields.size().
std::vector<std::string> Schema::FieldNames() const {
  std::vector<std::string> names;
  for (const auto& f : fields) {
    if (!f.name.empty()) names.push_back(f.name);
  }
  return names;
}

// Matching ignores letter case. Because MatchField skips unnamed fields, an empty name never
// matches.
bool Schema::HasField(std::string_view name) const {
  return !MatchField(fields, name).empty();
}

// Geometry counts as present if it is flagged, if a geometry column is named, or if the geometry
// type is anything other than blank, "none", "unknown" or "null" after trimming and lower-casing.
// For example, " None " counts as absent and "Polygon" as present.
bool Schema::GeometryPresent() const {
  if (has_geometry) return true;
  if (!strx::TrimUnicodeSpace(geom_field).empty()) return true;
  const std::string t = ToLower(strx::TrimUnicodeSpace(geometry_type));
  return !(t.empty() || t == "none" || t == "unknown" || t == "null");
}

// Returns the schema's spelling of the first case-insensitive match, or an empty string when
// nothing matches. Fields with empty names are skipped.
std::string MatchField(const std::vector<Field>& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (!f.name.empty() && strx::EqualFold(f.name, name)) return f.name;
  }
  return "";
}

// Returns a separate vector, so changes to the result do not touch the caller's fields.
std::vector<Field> CloneFields(const std::vector<Field>& fields) {
  return fields;
}

// Unlike FieldNames, empty names are kept, so the result lines up index by index with fields.
std::vector<std::string> FieldNamesOf(const std::vector<Field>& fields) {
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(f.name);
  return names;
}

namespace {

// default_json must be valid JSON text, because CatalogOpToJSON parses it. "\"simple\"" is the
// string simple, and "true" is a boolean.
CatalogParam P(std::string name, std::string type, bool required,
               std::string default_json = "",
               std::vector<std::string> enums = {},
               std::string description = "") {
  return CatalogParam{std::move(name), std::move(type), required,
                      std::move(default_json), std::move(enums),
                      std::move(description)};
}

// Every argument is passed positionally into CatalogOp, so swapping two of the four bool arguments
// still compiles and silently changes the published flags.
CatalogOp Op(std::string id, std::string name, std::string category,
             std::vector<std::string> kinds, bool geom, bool schema, bool crs,
             bool previewable, std::string repr, bool scoped,
             std::vector<CatalogParam> params) {
  return CatalogOp{std::move(id), std::move(name), std::move(category),
                   std::move(kinds), geom, schema, crs, previewable,
                   std::move(repr), scoped, std::move(params)};
}

}  // namespace

// The catalogue also lists sql and python, which appear in neither the supported nor the
// persistable type sets. reproject and resample are raster-only and marked not previewable.
// Defaults are JSON text, such as "\"bbox\"" and "true".
std::vector<CatalogOp> PublicCatalog() {
  const std::vector<std::string> v = {"vector"};
  const std::vector<std::string> r = {"raster"};
  const std::vector<std::string> vr = {"vector", "raster"};
  const std::vector<std::string> modes = {"simple", "expression"};
  const std::vector<std::string> units = {"source", "meters"};
  // The quotes make these valid JSON string literals for the default_json parameter.
  const std::string simple = "\"simple\"";
  const std::string source = "\"source\"";
  return {
      Op("keep_columns", "Keep columns", "fields", v, false, true, false, true,
         "operation", true,
         {P("columns", "string[]", true, "", {},
            "Attribute fields to keep. Geometry is always retained.")}),
      Op("drop_column", "Drop column", "fields", v, false, true, false, true,
         "operation", true, {P("column", "string", true)}),
      Op("rename_column", "Rename column", "fields", v, false, true, false,
         true, "operation", true,
         {P("from", "string", true),
          P("to", "string", true, "", {},
            "Must be a valid identifier and must not already exist.")}),
      Op("replace_text", "Replace text", "fields", v, false, false, false, true,
         "operation", true,
         {P("column", "string", true), P("find", "string", true),
          P("replace", "string", false, "", {},
            "Empty replace deletes the find text.")}),
      Op("compute_column", "Compute column", "fields", v, false, true, false,
         true, "operation", true,
         {P("expression", "string", true), P("target_column", "string", true),
          P("mode", "string", false, simple, modes)}),
      Op("trim_whitespace", "Trim whitespace", "fields", v, false, false, false,
         true, "operation", true, {P("column", "string", true)}),
      Op("convert_type", "Convert type", "fields", v, false, true, false, true,
         "operation", true,
         {P("column", "string", true),
          P("target_type", "string", true, "", {"integer", "float", "string"})}),
      Op("filter_rows", "Filter rows", "rows", v, false, false, false, true,
         "operation", true,
         {P("mode", "string", false, simple, modes),
          P("column", "string", false, "", {}, "Required in simple mode."),
          P("operator", "string", false, "",
            {"=", "!=", ">", "<", ">=", "<=", "in", "not_in"},
            "Required in simple mode."),
          P("value", "string", false, "", {},
            "Comparison value for simple mode."),
          P("values", "string[]", false, "", {}, "Used with in / not_in."),
          P("expression", "string", false, "", {},
            "Required in expression mode.")}),
      Op("clip", "Clip", "geometry", vr, true, false, false, true, "operation",
         true,
         {P("mode", "string", false, "\"bbox\"", {"bbox", "geometry"},
            "Raster clip supports bbox only. Coordinates use the source CRS."),
          P("min_x", "number", false), P("min_y", "number", false),
          P("max_x", "number", false), P("max_y", "number", false),
          P("geometry", "string", false, "", {},
            "Polygon or MultiPolygon as WKT or GeoJSON (vector geometry "
            "mode).")}),
      Op("simplify", "Simplify", "geometry", v, true, false, false, true,
         "operation", true,
         {P("tolerance", "number", true, "", {}, "Distance in source CRS units."),
          P("preserve_topology", "boolean", false, "true"),
          P("units", "string", false, source, units)}),
      Op("buffer", "Buffer", "geometry", v, true, true, false, true,
         "operation", true,
         {P("distance", "number", true, "", {},
            "Distance in source CRS units. Points and lines become polygons."),
          P("units", "string", false, source, units),
          P("quadrant_segments", "integer", false, "", {},
            "Arc resolution, 1\u201364.")}),
      Op("reproject", "Reproject", "raster", r, false, false, true, false,
         "operation", false,
         {P("target_crs", "string", true, "", {},
            "EPSG code such as EPSG:4326.")}),
      Op("resample", "Resample", "raster", r, false, false, false, false,
         "operation", false,
         {P("method", "string", false, "\"nearest\"",
            {"nearest", "bilinear", "cubic"}),
          P("resolution_x", "number", false), P("resolution_y", "number", false),
          P("keep_square", "boolean", false)}),
      Op("sql", "SQL", "sql", v, false, false, false, true, "sql", true,
         {P("sql", "string", true, "", {},
            "One SELECT against the source relation. Mutually exclusive with "
            "operations.")}),
      Op("python", "Python", "python", vr, false, false, false, true, "python",
         false,
         {P("script", "string", true, "", {},
            "Invoked as python3 script.py <input> <output> in the existing "
            "isolated runtime."),
          P("filename", "string", false, "\"script.py\"")}),
  };
}

// "required" is always written. Default, enum and description keys appear only when non-empty.
// json::parse throws on malformed default text, so every catalogue default must be valid JSON.
json CatalogOpToJSON(const CatalogOp& op) {
  json params = json::array();
  for (const auto& p : op.parameters) {
    json jp = json::object();
    jp["name"] = p.name;
    jp["type"] = p.type;
    jp["required"] = p.required;
    if (!p.default_json.empty()) jp["default"] = json::parse(p.default_json);
    if (!p.enum_values.empty()) jp["enum"] = p.enum_values;
    if (!p.description.empty()) jp["description"] = p.description;
    params.push_back(std::move(jp));
  }
  return json{{"id", op.id},
              {"name", op.name},
              {"category", op.category},
              {"dataset_types", op.dataset_types},
              {"requires_geometry", op.requires_geometry},
              {"changes_schema", op.changes_schema},
              {"changes_crs", op.changes_crs},
              {"previewable", op.previewable},
              {"representation", op.representation},
              {"layer_scoped", op.layer_scoped},
              {"parameters", std::move(params)}};
}

// Wraps the list in an object under "transformations".
json CatalogToJSON(const std::vector<CatalogOp>& ops) {
  json list = json::array();
  for (const auto& op : ops) list.push_back(CatalogOpToJSON(op));
  return json{{"transformations", std::move(list)}};
}

// These eleven types are the ones accepted from the model. The raster-only reproject and resample
// are absent, so PrepareLLMOperations refuses them.
std::vector<std::string> SupportedTypes() {
  return {"drop_column",     "keep_columns",  "rename_column", "replace_text",
          "compute_column",  "trim_whitespace", "convert_type", "filter_rows",
          "clip",            "simplify",      "buffer"};
}

// Exact, case-sensitive comparison, so callers trim first. The list is rebuilt on every call.
bool SupportedType(std::string_view type) {
  for (const auto& t : SupportedTypes()) {
    if (t == type) return true;
  }
  return false;
}

// Persistable types add the raster-only reproject and resample to the supported set.
bool PersistableType(std::string_view type) {
  return SupportedType(type) || type == "reproject" || type == "resample";
}

// clip counts as a raster type because the catalogue lists it for both vector and raster, so a
// vector plan with a clip also makes HasRasterOps true.
bool RasterType(std::string_view type) {
  return type == "clip" || type == "reproject" || type == "resample";
}

bool HasRasterOps(const std::vector<Operation>& ops) {
  for (const auto& op : ops) {
    if (RasterType(op.type)) return true;
  }
  return false;
}

// Only the first keep_columns step is read. A step with no columns gives an engaged empty list,
// which differs from nullopt (no keep step at all).
std::optional<std::vector<std::string>> KeepFieldsFromPlan(
    const std::vector<Operation>& ops) {
  for (const auto& op : ops) {
    if (op.type == "keep_columns") return op.columns;
  }
  return std::nullopt;
}

// A column name is safe exactly when the layer-name check accepts it; the tests expect "-b" to be
// refused.
bool SafeField(std::string_view name) {
  return security::IsSafeLayerName(name);
}

// Trims and lower-cases the mode, so " EXPRESSION" and "Expression " both become "expression".
std::string NormalizeOpMode(std::string_view mode) {
  return ToLower(strx::TrimUnicodeSpace(mode));
}

bool IsExpressionMode(std::string_view mode) {
  return NormalizeOpMode(mode) == "expression";
}

encerr::Error InvalidTransform(std::string message) {
  return encerr::Error::New("invalid_parameter", std::move(message));
}

encerr::Error InvalidTransform(std::string message, const json& details) {
  // Null details fall back to the form without details, so has_details() is false and no null
  // details object is attached.
  if (details.is_null()) return InvalidTransform(std::move(message));
  return encerr::Error::New("invalid_parameter", std::move(message), details);
}

}  // namespace mirelo::transform
