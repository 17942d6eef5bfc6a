/*
 * Maps column types between Snowflake type names, GDAL field types and import or load decisions,
 * and picks GEOGRAPHY or GEOMETRY from a CRS. InspectSchema, CreateTypeSQL and TypesCompatible all
 * fold their input through NormalizeSFType before matching fixed name lists, so they agree on
 * aliases such as TEXT and VARCHAR. InspectSchema sorts an existing table's columns for import.
 * LoadSchema runs each layer field through MapGDALField to build the columns of a load.
 * ResolveSpatialType relies on CompatibleGeographyCRS and RequireGeographyCRS, so GEOGRAPHY is
 * returned only for a CRS those accept; no state is shared beyond the constant alias table.
 */
#include "sf/schema.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <map>

#include <nlohmann/json.hpp>

#include "dataset/crs.h"
#include "sf/settings.h"
#include "strx/ascii.h"

namespace mirelo::sf {
namespace {

using encerr::Error;

// Exact, case-sensitive match, so callers pass text that is already normalised to upper case.
bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool Contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// Only the three decimal spellings count, so the scale check in InspectSchema applies to these and
// not to integer or float names.
bool IsNumberType(std::string_view t) { return OneOf(t, {"NUMBER", "DECIMAL", "NUMERIC"}); }

// The family of a normalised type for appends; empty: only itself.
std::string_view Family(std::string_view t) {
  // Types in one family may be appended into each other; FLOAT into a NUMBER column gives "number"
  // for both. DATE, TIME, BOOLEAN, VARIANT and the spatial types return empty, so each matches
  // only itself.
  if (OneOf(t, {"NUMBER", "DECIMAL", "NUMERIC", "INT", "INTEGER", "BIGINT", "SMALLINT",
                "TINYINT", "FLOAT", "FLOAT4", "FLOAT8", "DOUBLE", "REAL"})) {
    return "number";
  }
  if (OneOf(t, {"VARCHAR", "STRING", "TEXT", "CHAR"})) return "text";
  if (OneOf(t, {"TIMESTAMP", "TIMESTAMP_NTZ", "TIMESTAMP_LTZ", "TIMESTAMP_TZ", "DATETIME"})) {
    return "timestamp";
  }
  if (OneOf(t, {"BINARY", "VARBINARY"})) return "binary";
  return "";
}

constexpr std::string_view kGeographyCRSAdvice =
    "Add Transform \xE2\x86\x92 Change CRS and set the target to EPSG:4326.";

}  // namespace

// Optional keys are left out: empty lists, empty strings and a zero scale, precision or srid are
// not written, and attribute_names is never written. Every field is serialised, including
// blank-named ones that InspectSchema skipped.
nlohmann::json TableSchemaToJSON(const TableSchema& s) {
  nlohmann::json fields = nlohmann::json::array();
  for (const Field& f : s.fields) {
    nlohmann::json j = {{"name", f.name}, {"type", f.type}};
    if (f.scale != 0) j["scale"] = f.scale;
    if (f.precision != 0) j["precision"] = f.precision;
    fields.push_back(std::move(j));
  }
  nlohmann::json out = {{"fields", std::move(fields)}};
  auto list = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) out[key] = v;
  };
  list("geography", s.geography);
  list("geometry", s.geometry);
  list("unsupported", s.unsupported);
  list("lossy", s.lossy);
  list("warnings", s.warnings);
  if (!s.primary_geom.empty()) out["primary_geometry"] = s.primary_geom;
  if (!s.primary_kind.empty()) out["primary_kind"] = s.primary_kind;
  if (s.srid != 0) out["srid"] = s.srid;
  return out;
}

// Example: " timestamp_ntz(9) " is trimmed and upper-cased to TIMESTAMP_NTZ(9), then cut at the
// parenthesis to TIMESTAMP_NTZ, and returned as is because it has no alias.
std::string NormalizeSFType(std::string_view type) {
  std::string t = strx::Upper(strx::TrimSpace(type));
  // A '(' at position 0 is kept, so "(odd)" becomes "(ODD)" rather than an empty string.
  if (size_t open = t.find('('); open != std::string::npos && open > 0) {
    t = strx::Trim(t.substr(0, open));
  }
  // Built once on first use and kept for the life of the process.
  static const auto* kAliases = new std::map<std::string, std::string, std::less<>>{
      {"BOOL", "BOOLEAN"},          {"TEXT", "VARCHAR"},        {"STRING", "VARCHAR"},
      {"NVARCHAR", "VARCHAR"},      {"NVARCHAR2", "VARCHAR"},   {"CHAR", "CHAR"},
      {"CHARACTER", "CHAR"},        {"NCHAR", "CHAR"},          {"DOUBLE PRECISION", "DOUBLE"},
      {"DATETIME", "TIMESTAMP_NTZ"}, {"TIMESTAMP", "TIMESTAMP_NTZ"},
      {"TIMESTAMPNTZ", "TIMESTAMP_NTZ"}, {"TIMESTAMPLTZ", "TIMESTAMP_LTZ"},
      {"TIMESTAMPTZ", "TIMESTAMP_TZ"}, {"VARBINARY", "BINARY"}, {"BYTEINT", "TINYINT"},
  };
  // Only a whole-name match is replaced; any other name, known or not, is returned upper-cased.
  if (auto it = kAliases->find(t); it != kAliases->end()) return it->second;
  return t;
}

std::pair<TableSchema, Status> InspectSchema(const std::vector<Field>& fields) {
  TableSchema s;
  // All fields are kept, blank names included, even though the loop below skips those.
  s.fields = fields;
  for (const Field& f : fields) {
    // The buckets hold trimmed names, so " loc " is recorded as "loc".
    std::string name = strx::Trim(f.name);
    if (name.empty()) continue;
    std::string t = NormalizeSFType(f.type);
    if (t == "GEOGRAPHY") {
      s.geography.push_back(name);
    } else if (t == "GEOMETRY") {
      s.geometry.push_back(name);
    } else if (IsNumberType(t)) {
      s.attribute_names.push_back(name);
      // Only a positive scale adds a loss note. NUMBER(38,0) has scale 0 and is a plain attribute.
      if (f.scale > 0) s.lossy.push_back(name + " (NUMBER imported as text to preserve precision)");
    } else if (t == "BINARY") {
      s.attribute_names.push_back(name);
      s.lossy.push_back(name + " (BINARY imported as base64 text)");
    } else if (OneOf(t, {"INT", "INTEGER", "BIGINT", "SMALLINT", "TINYINT", "FLOAT", "FLOAT4",
                         "FLOAT8", "DOUBLE", "REAL", "BOOLEAN", "VARCHAR", "CHAR", "TEXT",
                         "STRING", "DATE", "TIME", "DATETIME", "TIMESTAMP", "TIMESTAMP_NTZ",
                         "TIMESTAMP_LTZ", "TIMESTAMP_TZ", "VARIANT", "OBJECT", "ARRAY"}) ||
               t.starts_with("NUMBER") || t.starts_with("DECIMAL") || t.starts_with("NUMERIC")) {
      s.attribute_names.push_back(name);
    } else {
      // The entry uses the normalised type, so a column "emb" of type VECTOR(FLOAT, 3) is reported
      // as "emb (VECTOR)".
      s.unsupported.push_back(name + " (" + t + ")");
    }
  }
  // Refusal happens before the primary geometry is chosen, so a refused schema keeps primary_geom
  // and primary_kind empty even when it has spatial columns. The filled lists are still returned
  // with the error.
  if (!s.unsupported.empty()) {
    Error err = Error::New("snowflake_unsupported_schema",
                           "This Snowflake table uses types that Quarvel cannot import.",
                           {{"fields", s.unsupported}});
    return {std::move(s), Fail(std::move(err))};
  }
  // A GEOGRAPHY column takes precedence over GEOMETRY whatever the column order; within one kind
  // the first listed wins.
  if (!s.geography.empty()) {
    s.primary_geom = s.geography.front();
    s.primary_kind = "GEOGRAPHY";
    // Warns when more than one spatial column of either kind exists. srid is not set here and
    // stays 0.
    if (s.geography.size() > 1 || !s.geometry.empty()) {
      s.warnings.push_back("Multiple spatial columns were found. Quarvel uses " + s.primary_geom +
                           " as the feature geometry. Other spatial columns are imported as "
                           "WKT text.");
    }
  } else if (!s.geometry.empty()) {
    s.primary_geom = s.geometry.front();
    s.primary_kind = "GEOMETRY";
    if (s.geometry.size() > 1) {
      s.warnings.push_back("Multiple GEOMETRY columns were found. Quarvel uses " +
                           s.primary_geom +
                           " as the feature geometry. Other GEOMETRY columns are imported as "
                           "WKT text.");
    }
  }
  return {std::move(s), Ok()};
}

// Each test is a substring match on the lower-cased type with all whitespace removed, so the order
// of tests settles overlaps. "String (JSON)" becomes "string(json)", passes the text test and maps
// to VARIANT because it contains json. A blank type maps to VARCHAR.
Result<std::string> MapGDALField(std::string_view name, std::string_view gdal_type) {
  std::string trimmed = strx::Trim(name);
  if (trimmed.empty()) return Fail(Error::New("invalid_parameter", "A field name is required."));
  std::string t;
  for (char c : strx::Lower(strx::TrimSpace(gdal_type))) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') t.push_back(c);
  }
  if (t.empty() || Contains(t, "string") || Contains(t, "wide") || Contains(t, "json")) {
    return std::string(Contains(t, "json") ? "VARIANT" : "VARCHAR");
  }
  // This runs before the float test, so Integer64, IntegerList and Int16 all map to NUMBER; list
  // types take the target of their element type.
  if (Contains(t, "int")) return std::string("NUMBER");
  if (Contains(t, "real") || Contains(t, "float") || Contains(t, "double")) {
    return std::string("FLOAT");
  }
  if (Contains(t, "numeric") || Contains(t, "decimal")) return std::string("NUMBER");
  if (Contains(t, "bool")) return std::string("BOOLEAN");
  // Date and Time must match the whole string, because "datetime" contains both; it falls through
  // to the timestamp test.
  if (t == "date") return std::string("DATE");
  if (t == "time") return std::string("TIME");
  if (Contains(t, "datetime") || Contains(t, "timestamp")) return std::string("TIMESTAMP_NTZ");
  if (Contains(t, "binary") || Contains(t, "bytes")) return std::string("BINARY");
  // The details carry the trimmed name but the type exactly as given.
  return Fail(Error::New("snowflake_unsupported_schema",
                         "This field type cannot be written to Snowflake.",
                         {{"field", trimmed}, {"type", std::string(gdal_type)}}));
}

// taken holds the lower-cased names already used. The spatial column and each kept attribute
// therefore block later names that differ only in case.
Result<LoadColumns> LoadSchema(std::string_view geometry_column, std::string_view spatial_type,
                               const std::vector<LayerField>& layer_fields) {
  LoadColumns out;
  std::vector<std::string> taken;
  auto is_taken = [&](const std::string& lower) {
    return std::find(taken.begin(), taken.end(), lower) != taken.end();
  };
  std::string kind = strx::Upper(strx::TrimSpace(spatial_type));
  // Any other spatial_type, blank included, adds no spatial column; attributes are then checked
  // only against each other.
  if (kind == "GEOGRAPHY" || kind == "GEOMETRY") {
    std::string column = strx::Trim(geometry_column);
    // ValidIdent rejects hyphens and leading digits, so "the-geom" or a blank name falls back to
    // "geom".
    if (column.empty() || !ValidIdent(column)) column = "geom";
    out.fields.push_back({.name = column, .type = kind});
    taken.push_back(strx::Lower(column));
  }
  for (const LayerField& f : layer_fields) {
    std::string name = strx::Trim(f.name);
    if (name.empty()) continue;
    std::string lower = strx::Lower(name);
    // A clash with the spatial column and a repeat of an earlier attribute ("name" then "NAME")
    // are both skipped with this warning. The first spelling is kept.
    if (is_taken(lower)) {
      out.warnings.push_back("Field " + name +
                             " was skipped because it collides with the spatial column.");
      continue;
    }
    // A type MapGDALField refuses makes the whole call fail, and no partial column list is
    // returned.
    MIRELO_ASSIGN_OR_RETURN(std::string type, MapGDALField(name, f.gdal_type));
    out.fields.push_back({.name = name, .type = std::move(type)});
    taken.push_back(std::move(lower));
  }
  return out;
}

// An integer or decimal type gets plain NUMBER only when precision and scale are both at least 1.
// Otherwise it gets NUMBER(38,0), as for NUMBER with precision 10 and scale 0 or BIGINT with
// neither set.
std::string CreateTypeSQL(const Field& field) {
  std::string t = NormalizeSFType(field.type);
  if (OneOf(t, {"INT", "INTEGER", "BIGINT", "SMALLINT", "TINYINT", "NUMBER", "NUMERIC",
                "DECIMAL"})) {
    return field.precision >= 1 && field.scale >= 1 ? "NUMBER" : "NUMBER(38,0)";
  }
  if (OneOf(t, {"FLOAT", "FLOAT4", "FLOAT8", "DOUBLE", "REAL"})) return "FLOAT";
  if (OneOf(t, {"TIMESTAMP_NTZ", "DATETIME", "TIMESTAMP"})) return "TIMESTAMP_NTZ";
  if (OneOf(t, {"VARIANT", "OBJECT", "ARRAY"})) return "VARIANT";
  if (OneOf(t, {"BOOLEAN", "DATE", "TIME", "TIMESTAMP_LTZ", "TIMESTAMP_TZ", "BINARY",
                "GEOGRAPHY", "GEOMETRY"})) {
    return t;
  }
  // Every text type, CHAR included, and any type not listed above becomes VARCHAR.
  return "VARCHAR";
}

// Example: "text" and "CHAR" normalise to VARCHAR and CHAR, which differ but share the text
// family, so they match. DATE and TIMESTAMP_NTZ do not match, because DATE has no family.
bool TypesCompatible(std::string_view a, std::string_view b) {
  std::string na = NormalizeSFType(a);
  std::string nb = NormalizeSFType(b);
  if (na == nb) return true;
  std::string_view fa = Family(na);
  return !fa.empty() && fa == Family(nb);
}

// Lookup is by lower-cased, trimmed name; when two existing columns share such a name, emplace
// keeps the first. The loop stops at the first incoming field that is missing or incompatible, so
// only that field is reported.
Status CheckAppendSchema(const std::vector<Field>& existing, const std::vector<Field>& incoming) {
  std::map<std::string, const Field*> by_name;
  for (const Field& f : existing) by_name.emplace(strx::Lower(strx::TrimSpace(f.name)), &f);
  for (const Field& f : incoming) {
    auto it = by_name.find(strx::Lower(strx::TrimSpace(f.name)));
    if (it == by_name.end()) {
      return Fail(Error::New("snowflake_unsupported_schema",
                             "Append failed because the incoming field is not in the Snowflake "
                             "table.",
                             {{"field", f.name}}));
    }
    if (!TypesCompatible(it->second->type, f.type)) {
      return Fail(Error::New(
          "snowflake_unsupported_schema", "Append failed because field types are not compatible.",
          {{"field", f.name}, {"existing", it->second->type}, {"incoming", f.type}}));
    }
  }
  return Ok();
}

// The choice is checked first, then whether there is geometry, then the CRS, so a bad choice is
// reported even for data without geometry.
Result<std::string> ResolveSpatialType(std::string_view choice, std::string_view crs,
                                       bool has_geometry) {
  std::string c = strx::Lower(strx::TrimSpace(choice));
  if (c.empty()) c = "auto";
  if (c != "auto" && c != "geography" && c != "geometry") {
    return Fail(Error::New("invalid_parameter",
                           "Snowflake spatial type must be auto, geography, or geometry.",
                           {{"spatial_type", std::string(choice)}}));
  }
  if (!has_geometry) {
    // auto with no geometry means no spatial column, signalled by an empty string rather than an
    // error.
    if (c == "auto") return std::string();
    return Fail(Error::New("snowflake_geometry", "This dataset has no geometry to write as " +
                                                     strx::Upper(c) + "."));
  }
  if (c == "geometry") return std::string("GEOMETRY");
  // An explicit geography choice fails on a CRS that CompatibleGeographyCRS rejects, while auto
  // below falls back to GEOMETRY; EPSG:3857 with auto gives GEOMETRY.
  if (c == "geography") {
    MIRELO_RETURN_IF_ERROR(RequireGeographyCRS(crs));
    return std::string("GEOGRAPHY");
  }
  return std::string(CompatibleGeographyCRS(crs) ? "GEOGRAPHY" : "GEOMETRY");
}

// Three routes accept a CRS: NormalizeCRS yields EPSG:4326 (ignoring case), the upper-cased text
// contains CRS84, or it holds "WGS 84", "EPSG" and "4326" together, as in WKT with
// ID["EPSG",4326]. A blank CRS is never accepted.
bool CompatibleGeographyCRS(std::string_view crs) {
  if (strx::IsBlank(crs)) return false;
  if (Result<std::string> n = dataset::NormalizeCRS(crs); n && strx::EqualFold(*n, "EPSG:4326")) {
    return true;
  }
  std::string u = strx::Upper(strx::TrimSpace(crs));
  if (u == "CRS84" || u == "OGC:CRS84" || u == "OGC:CRS:84" || Contains(u, "CRS84")) return true;
  return Contains(u, "WGS 84") && Contains(u, "EPSG") && Contains(u, "4326");
}

// A blank CRS gets an error with no details. Any other rejected CRS is echoed, trimmed, in both
// the message and the details.
Status RequireGeographyCRS(std::string_view crs) {
  if (CompatibleGeographyCRS(crs)) return Ok();
  std::string trimmed = strx::Trim(crs);
  if (trimmed.empty()) {
    return Fail(Error::New("snowflake_crs",
                           "Snowflake GEOGRAPHY requires WGS 84 (EPSG:4326). This dataset has no "
                           "CRS. " + std::string(kGeographyCRSAdvice)));
  }
  return Fail(Error::New("snowflake_crs",
                         "Snowflake GEOGRAPHY requires WGS 84 (EPSG:4326). This dataset is " +
                             trimmed + ". " + std::string(kGeographyCRSAdvice) +
                             " Quarvel will not relabel coordinates as a different CRS.",
                         {{"crs", trimmed}}));
}

// Returns 0 unless NormalizeCRS succeeds with an "EPSG:" prefix followed only by a positive
// integer.
int EPSGCode(std::string_view crs) {
  Result<std::string> n = dataset::NormalizeCRS(crs);
  if (!n) return 0;
  std::string u = strx::Upper(strx::TrimSpace(*n));
  if (!u.starts_with("EPSG:")) return 0;
  std::string_view digits = std::string_view(u).substr(5);
  int code = 0;
  // from_chars stops at the first non-digit and reports overflow as an error, so trailing text or
  // a code beyond int range gives 0.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (ec != std::errc() || end != digits.data() + digits.size() || code <= 0) return 0;
  return code;
}

}  // namespace mirelo::sf
