/*
 * Classifies the columns of a BigQuery table for import, maps GDAL field types to BigQuery column
 * types for loads, and checks that a CRS is a WGS 84 form that a GEOGRAPHY column can hold.
 * NormalizeBQType folds type aliases first, and both DisplayType and InspectSchema judge the
 * folded form. InspectSchema sorts each named column into the attribute, lossy, geography or
 * unsupported lists. LoadSchema puts a GEOGRAPHY column first and runs every other field through
 * MapGDALField, stopping at the first type it cannot map. RequireGeographyCRS wraps CompatibleCRS
 * and turns a refusal into a coded error with reprojection advice.
 */
#include "bq/schema.h"

#include <set>

#include <nlohmann/json.hpp>

#include "dataset/crs.h"
#include "strx/ascii.h"

namespace mirelo::bq {
namespace {

using encerr::Error;

bool IsRepeatedMode(std::string_view mode) {
  // Surrounding blanks and letter case are ignored, so " repeated " counts as repeated.
  return strx::EqualFold(strx::TrimSpace(mode), "REPEATED");
}

bool Contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

std::string WithoutBlanks(std::string_view text) {
  std::string out;
  // Lower-cases the text and drops every ASCII blank, so "String (JSON)" becomes "string(json)"
  // and the substring checks in MapGDALField see a single form.
  for (char c : strx::Lower(text)) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' &&
        c != '\f') {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

nlohmann::json FieldToJSON(const Field& f) {
  // The name and type are always written; the optional keys appear only when set, so a plain
  // column gives just {"name","type"}.
  nlohmann::json out = {{"name", f.name}, {"type", f.type}};
  if (!f.mode.empty()) out["mode"] = f.mode;
  if (f.repeated) out["repeated"] = true;
  if (f.nested) out["nested"] = true;
  return out;
}

nlohmann::json TableSchemaToJSON(const TableSchema& s) {
  nlohmann::json fields = nlohmann::json::array();
  for (const Field& f : s.fields) fields.push_back(FieldToJSON(f));
  nlohmann::json out = {{"fields", fields}};
  // Empty lists are left out of the object rather than written as [].
  auto list = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) out[key] = v;
  };
  list("geography", s.geography);
  list("unsupported", s.unsupported);
  list("lossy", s.lossy);
  list("warnings", s.warnings);
  if (!s.primary_geom.empty()) out["primary_geometry"] = s.primary_geom;
  return out;
}

std::string NormalizeBQType(std::string_view type) {
  std::string t = strx::Upper(strx::TrimSpace(type));
  // Only these exact aliases are folded; anything else comes back trimmed and upper-cased, e.g. "
  // numeric " gives "NUMERIC".
  if (t == "INT" || t == "INTEGER") return "INT64";
  if (t == "BOOL") return "BOOLEAN";
  if (t == "FLOAT") return "FLOAT64";
  if (t == "STRUCT") return "RECORD";
  return t;
}

std::string DisplayType(std::string_view type, std::string_view mode,
                        bool repeated, bool nested) {
  std::string t = NormalizeBQType(type);
  // Repetition wins over nesting, so a repeated RECORD displays as "REPEATED RECORD", and so does
  // a repeated "struct", because the type is folded first.
  if (repeated || IsRepeatedMode(mode)) return "REPEATED " + t;
  // A nested field displays as RECORD whatever type it declares.
  if (nested || t == "RECORD") return "RECORD";
  return t;
}

TableSchema InspectSchema(const std::vector<Field>& fields,
                          std::optional<Error>* error) {
  static const std::set<std::string, std::less<>> kPlain = {
      "STRING", "INT64",    "FLOAT64",   "BOOLEAN", "DATE",
      "TIME",   "DATETIME", "TIMESTAMP", "JSON"};
  TableSchema out;
  // Every input field is copied, including blank-named ones that the loop below skips.
  out.fields = fields;
  for (const Field& f : fields) {
    std::string name = strx::Trim(f.name);
    // A blank-named column is skipped entirely and lands in none of the lists.
    if (name.empty()) continue;
    std::string type = NormalizeBQType(f.type);
    // Repetition and nesting are checked before the type, so a repeated STRING is unsupported even
    // though STRING alone is plain.
    if (f.repeated || f.nested || IsRepeatedMode(f.mode) || type == "RECORD") {
      out.unsupported.push_back(
          name + " (" + DisplayType(f.type, f.mode, f.repeated, f.nested) +
          ")");
    } else if (kPlain.contains(type)) {
      out.attribute_names.push_back(name);
    } else if (type == "BYTES") {
      out.attribute_names.push_back(name);
      // BYTES still counts as an attribute; the lossy note only tells the caller how its values
      // arrive.
      out.lossy.push_back(name + " (BYTES imported as base64 text)");
    } else if (type == "NUMERIC" || type == "BIGNUMERIC") {
      out.attribute_names.push_back(name);
      out.lossy.push_back(name + " (" + type +
                          " imported as text to preserve precision)");
    } else if (type == "GEOGRAPHY") {
      out.geography.push_back(name);
    } else {
      // Any type not named above, e.g. INTERVAL, is unsupported and is shown with its folded name.
      out.unsupported.push_back(name + " (" + type + ")");
    }
  }
  // With any unsupported column, the schema comes back with no primary geometry and no geography
  // warning; error may be null, and then the non-empty unsupported list is the only sign.
  if (!out.unsupported.empty()) {
    if (error != nullptr) {
      *error = Error::New("bigquery_unsupported_schema",
                          "This BigQuery table uses nested or unsupported "
                          "field types that Quarvel cannot import.",
                          {{"fields", out.unsupported}});
    }
    return out;
  }
  if (!out.geography.empty()) {
    // The first GEOGRAPHY column in table order becomes the geometry; with [geom, outline] that is
    // geom, and one warning is added.
    out.primary_geom = out.geography.front();
    if (out.geography.size() > 1) {
      out.warnings.push_back(
          "Multiple GEOGRAPHY columns were found. Quarvel uses " +
          out.primary_geom +
          " as the feature geometry. Other GEOGRAPHY columns are imported as "
          "WKT text.");
    }
  }
  return out;
}

Result<std::string> MapGDALField(std::string_view name,
                                 std::string_view gdal_type) {
  std::string_view trimmed_name = strx::TrimSpace(name);
  if (trimmed_name.empty()) {
    return Fail(Error::New("invalid_parameter", "A field name is required."));
  }
  const std::string t = WithoutBlanks(gdal_type);
  // The order matters: "String (JSON)" contains both "string" and "json" and comes out as JSON,
  // and an empty type maps to STRING.
  if (t.empty() || Contains(t, "string") || Contains(t, "wide") ||
      Contains(t, "json")) {
    return std::string(Contains(t, "json") ? "JSON" : "STRING");
  }
  // Any type containing "int" maps here, so "Integer64" and "IntegerList" both give INT64.
  if (Contains(t, "int")) return std::string("INT64");
  if (Contains(t, "real") || Contains(t, "float") || Contains(t, "double")) {
    return std::string("FLOAT64");
  }
  if (Contains(t, "numeric") || Contains(t, "decimal")) {
    return std::string("NUMERIC");
  }
  if (Contains(t, "bool")) return std::string("BOOLEAN");
  // Date and time must match exactly after blanks are removed; "DateTime" fails both and falls
  // through to the check below, giving TIMESTAMP.
  if (t == "date") return std::string("DATE");
  if (t == "time") return std::string("TIME");
  if (Contains(t, "datetime") || Contains(t, "timestamp")) {
    return std::string("TIMESTAMP");
  }
  if (Contains(t, "binary") || Contains(t, "bytes")) {
    return std::string("BYTES");
  }
  // The error keeps the trimmed name but the type exactly as it was given.
  return Fail(Error::New(
      "bigquery_unsupported_schema",
      "This field type cannot be written to BigQuery.",
      {{"field", std::string(trimmed_name)}, {"type", std::string(gdal_type)}}));
}

Result<LoadColumns> LoadSchema(std::string_view geometry_column,
                               const std::vector<LoadField>& fields) {
  std::string geom = strx::Trim(geometry_column);
  // A blank geometry column name defaults to "geom".
  if (geom.empty()) geom = "geom";
  LoadColumns out;
  Field geography;
  geography.name = geom;
  geography.type = "GEOGRAPHY";
  out.fields.push_back(std::move(geography));
  // Names are compared lower-cased, and the set starts with the geometry name, so a field "GEOM"
  // is skipped when the geometry is "geom".
  std::set<std::string> used = {strx::Lower(geom)};
  for (const LoadField& f : fields) {
    std::string name = strx::Trim(f.name);
    if (name.empty()) continue;
    // A clash with any earlier kept field gets the same GEOGRAPHY-column warning, as "NAME" after
    // "Name" shows in the tests.
    if (used.contains(strx::Lower(name))) {
      out.warnings.push_back("Field " + name +
                             " was skipped because it collides with the "
                             "GEOGRAPHY column.");
      continue;
    }
    // The first field that cannot be mapped fails the whole schema, and the warnings gathered so
    // far are dropped.
    MIRELO_ASSIGN_OR_RETURN(std::string type, MapGDALField(name, f.gdal_type));
    Field column;
    column.name = name;
    column.type = type;
    out.fields.push_back(std::move(column));
    // A name is registered only after its type has mapped.
    used.insert(strx::Lower(name));
  }
  return out;
}

bool CompatibleCRS(std::string_view crs) {
  std::string_view c = strx::TrimSpace(crs);
  if (c.empty()) return false;
  // Forms that dataset::NormalizeCRS turns into EPSG:4326 pass first; if normalization fails, the
  // text checks below still run.
  if (Result<std::string> n = dataset::NormalizeCRS(c);
      n && strx::EqualFold(*n, "EPSG:4326")) {
    return true;
  }
  const std::string upper = strx::Upper(c);
  // Any text containing CRS84 after upper-casing passes, e.g. "ogc:crs84".
  if (upper == "OGC:CRS:84" || Contains(upper, "CRS84")) return true;
  // WKT-like text needs all three markers, so "WGS 84" alone is refused.
  return Contains(upper, "WGS 84") && Contains(upper, "EPSG") &&
         Contains(upper, "4326");
}

Status RequireGeographyCRS(std::string_view crs) {
  if (CompatibleCRS(crs)) return Ok();
  // Blank input gets its own message with no details; otherwise the trimmed CRS goes into both the
  // message and the details.
  std::string_view c = strx::TrimSpace(crs);
  if (c.empty()) {
    return Fail(Error::New(
        "bigquery_crs",
        "BigQuery GEOGRAPHY requires WGS 84 (EPSG:4326). This dataset has no "
        "CRS. Add Transform \u2192 Change CRS and set the target to "
        "EPSG:4326."));
  }
  return Fail(Error::New(
      "bigquery_crs",
      "BigQuery GEOGRAPHY requires WGS 84 (EPSG:4326). This dataset is " +
          std::string(c) +
          ". Add Transform \u2192 Change CRS and set the target to EPSG:4326. "
          "Quarvel will not relabel coordinates as a different CRS.",
      {{"crs", std::string(c)}}));
}

}  // namespace mirelo::bq
