/*
 * Finds the Oracle tables and views to offer by running catalogue SQL through ogrinfo, falling
 * back to GDAL's layer summary. DiscoverOracleObjects tries each query from OracleCatalogQueries
 * in turn and reads the first successful output as JSON features, or else as an "OGRFeature(" text
 * dump. Each row becomes an OracleObject through OracleLayerFromCatalog. MergeOracleLayer folds
 * rows for the same owner and table, compared case-insensitively, into the first. When the
 * catalogue gives no rows, ParseOracleLayers reads the summary instead.
 */
#include "importers/oracle_catalog.h"

#include <charconv>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "gdal/inspection.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

using Row = std::map<std::string, nlohmann::json>;

// Case-insensitive: "Lakes_GeoRaster" and "mdrt_1a$" both count as internal.
bool IsOracleInternalObject(std::string_view name) {
  const std::string upper = strx::Upper(name);
  return upper.starts_with("MDRT_") || upper.starts_with("MDXT_") ||
         upper.find("GEORASTER") != std::string::npos;
}

std::string OracleCatalogValue(const nlohmann::json& v) {
  if (v.is_null() || v.is_boolean()) return "";
  if (v.is_number()) {
    double d = v.get<double>();
    if (std::isnan(d)) return "";
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      return std::to_string(static_cast<int64_t>(d));
    }
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (ec != std::errc()) return "";
    return std::string(buf, end);
  }
  if (v.is_string()) {
    std::string text = strx::Trim(v.get<std::string>());
    if (strx::EqualFold(text, "null") || strx::EqualFold(text, "(null)")) return "";
    return text;
  }
  return strx::Trim(v.dump());
}

// Returns the first row key, in the map's sorted order, that matches any listed name ignoring
// case, so key order decides and not the list: with both "NAME" and "OBJECT_NAME" present, "NAME"
// wins. A matching key whose value is empty still ends the search with "".
std::string OracleCatalogProp(const Row& row, std::initializer_list<std::string_view> names) {
  for (const auto& [key, value] : row) {
    for (std::string_view n : names) {
      if (strx::EqualFold(key, n)) return OracleCatalogValue(value);
    }
  }
  return "";
}

// Yields an empty object, which MergeOracleLayer discards, when the owner or name is missing,
// fails the oci checks, or names an internal object.
OracleObject OracleLayerFromCatalog(const Row& row) {
  std::string owner = OracleCatalogProp(row, {"OWNER", "SCHEMA"});
  std::string name = OracleCatalogProp(row, {"OBJECT_NAME", "TABLE_NAME", "VIEW_NAME", "NAME"});
  std::string kind = strx::Upper(OracleCatalogProp(row, {"OBJECT_TYPE", "KIND"}));
  std::string column = OracleCatalogProp(row, {"GEOMETRY_COLUMN", "COLUMN_NAME"});
  std::string srid = OracleCatalogProp(row, {"SRID", "CRS"});
  if (owner.empty() || name.empty() || !oci::IsDiscoverableOwner(owner) ||
      !oci::ValidateTable(name) || IsOracleInternalObject(name)) {
    return {};
  }
  // Any kind but VIEW, even a missing one, becomes TABLE, and the upper-casing above lets "view"
  // count; a geometry column or an SRID alone marks the object as "Geometry".
  return {.name = oci::QualifiedLayer(owner, name),
          .schema = owner,
          .table = name,
          .kind = kind == "VIEW" ? "VIEW" : "TABLE",
          .geometry_type = (!column.empty() || !srid.empty()) ? "Geometry" : "",
          .geometry_column = column,
          .crs = srid};
}

// Keys on the upper-cased owner and table, so "GIS.Alpha" and "GIS.ALPHA" meet; a later duplicate
// only fills the kept object's empty kind, column, type and CRS, and arrival order is kept.
void MergeOracleLayer(std::vector<OracleObject>& objects, OracleObject obj) {
  if (obj.name.empty()) return;
  const std::string key = strx::Upper(obj.schema) + "." + strx::Upper(obj.table);
  for (OracleObject& kept : objects) {
    if (strx::Upper(kept.schema) + "." + strx::Upper(kept.table) != key) continue;
    if (kept.kind.empty()) kept.kind = obj.kind;
    if (kept.geometry_column.empty()) kept.geometry_column = obj.geometry_column;
    if (kept.geometry_type.empty()) kept.geometry_type = obj.geometry_type;
    if (kept.crs.empty()) kept.crs = obj.crs;
    return;
  }
  objects.push_back(std::move(obj));
}

void AddFeatureRows(const nlohmann::json& features, std::vector<OracleObject>& objects) {
  if (!features.is_array()) return;
  for (const nlohmann::json& f : features) {
    if (!f.is_object()) continue;
    auto props = f.find("properties");
    if (props == f.end() || !props->is_object()) continue;
    Row row;
    for (auto it = props->begin(); it != props->end(); ++it) row[it.key()] = it.value();
    MergeOracleLayer(objects, OracleLayerFromCatalog(row));
  }
}

// "NAME (Type) = value" of a feature dump.
bool ParseOGRFieldLine(std::string_view line, std::string* name, std::string* value) {
  // The first " (" ends the name and the first ") = " after it starts the value: "OWNER (String) =
  // GIS" gives OWNER and GIS. A line starting with " (" has no name and is refused.
  size_t open = line.find(" (");
  if (open == std::string_view::npos || open == 0) return false;
  size_t eq = line.find(") = ", open);
  if (eq == std::string_view::npos) return false;
  *name = strx::Trim(line.substr(0, open));
  *value = strx::Trim(line.substr(eq + 4));
  if (strx::EqualFold(*value, "(null)") || strx::EqualFold(*value, "null")) value->clear();
  return true;
}

}  // namespace

// Unquoted Oracle names are stored in upper case, so an owner typed in another case is tried both
// ways: " Gis " gives "(o.OWNER = 'Gis' OR o.OWNER = 'GIS')", while "GIS" gives one equality.
std::string OracleOwnerFilter(std::string_view column, std::string_view owner) {
  std::string_view trimmed = strx::TrimSpace(owner);
  if (trimmed.empty()) return "";
  const std::string lit = oci::QuoteLiteral(trimmed);
  const std::string upper = oci::QuoteLiteral(strx::Upper(trimmed));
  const std::string col(column);
  if (lit == upper) return col + " = " + lit;
  return "(" + col + " = " + lit + " OR " + col + " = " + upper + ")";
}

// Each pair is a query reading SRID from the SDO metadata view, then the same query with a typed
// NULL SRID and no metadata join; the ALL_ pair comes first and the USER_ pair last.
std::vector<std::string> OracleCatalogQueries(std::string_view user, std::string_view owner) {
  // Keeps permanent tables and views, dropping recycle-bin (BIN$), MDRT_ and MDXT_ names and
  // blocked or APEX_ owners; ESCAPE '\' makes each pattern's underscore literal rather than a
  // one-character wildcard.
  std::string all =
      "o.OBJECT_TYPE IN ('TABLE','VIEW') AND NVL(o.TEMPORARY,'N') = 'N' AND o.OBJECT_NAME NOT "
      "LIKE 'BIN$%' AND o.OBJECT_NAME NOT LIKE 'MDRT\\_%' ESCAPE '\\' AND o.OBJECT_NAME NOT LIKE "
      "'MDXT\\_%' ESCAPE '\\' AND o.OWNER NOT IN (" +
      oci::BlockedOwnerLiterals() + ") AND o.OWNER NOT LIKE 'APEX\\_%' ESCAPE '\\'";
  std::string mine =
      "OBJECT_TYPE IN ('TABLE','VIEW') AND NVL(TEMPORARY,'N') = 'N' AND OBJECT_NAME NOT LIKE "
      "'BIN$%' AND OBJECT_NAME NOT LIKE 'MDRT\\_%' ESCAPE '\\' AND OBJECT_NAME NOT LIKE "
      "'MDXT\\_%' ESCAPE '\\'";
  if (!strx::IsBlank(owner)) {
    all += " AND " + OracleOwnerFilter("o.OWNER", owner);
    mine += " AND " + OracleOwnerFilter("USER", owner);
  }
  const std::string all_cols =
      "LEFT JOIN ALL_TAB_COLUMNS c ON c.OWNER = o.OWNER AND c.TABLE_NAME = o.OBJECT_NAME AND "
      "c.DATA_TYPE = 'SDO_GEOMETRY'";
  const std::string user_cols =
      "LEFT JOIN USER_TAB_COLUMNS c ON c.TABLE_NAME = o.OBJECT_NAME AND c.DATA_TYPE = "
      "'SDO_GEOMETRY'";
  const std::string head =
      "o.OBJECT_NAME AS OBJECT_NAME, o.OBJECT_TYPE AS OBJECT_TYPE, c.COLUMN_NAME AS "
      "GEOMETRY_COLUMN, ";
  // Without an SDO_GEOMETRY column, any metadata row of the table may join; with one, only that
  // column's row.
  std::vector<std::string> queries = {
      "SELECT o.OWNER AS OWNER, " + head + "m.SRID AS SRID\nFROM ALL_OBJECTS o\n" + all_cols +
          "\nLEFT JOIN ALL_SDO_GEOM_METADATA m ON m.OWNER = o.OWNER AND m.TABLE_NAME = "
          "o.OBJECT_NAME AND (c.COLUMN_NAME IS NULL OR m.COLUMN_NAME = c.COLUMN_NAME)\nWHERE " +
          all,
      "SELECT o.OWNER AS OWNER, " + head + "CAST(NULL AS NUMBER) AS SRID\nFROM ALL_OBJECTS o\n" +
          all_cols + "\nWHERE " + all,
  };
  const std::string_view trimmed = strx::TrimSpace(owner);
  // An owner other than the login user, compared trimmed and ignoring case, gets only the ALL_
  // pair: for SCOTT, "Gis" gives two queries and "scott" four.
  if (!trimmed.empty() && !strx::EqualFold(trimmed, strx::TrimSpace(user))) return queries;
  queries.push_back("SELECT USER AS OWNER, " + head + "m.SRID AS SRID\nFROM USER_OBJECTS o\n" +
                    user_cols +
                    "\nLEFT JOIN USER_SDO_GEOM_METADATA m ON m.TABLE_NAME = o.OBJECT_NAME AND "
                    "(c.COLUMN_NAME IS NULL OR m.COLUMN_NAME = c.COLUMN_NAME)\nWHERE " +
                    mine);
  queries.push_back("SELECT USER AS OWNER, " + head +
                    "CAST(NULL AS NUMBER) AS SRID\nFROM USER_OBJECTS o\n" + user_cols +
                    "\nWHERE " + mine);
  return queries;
}

// Parses without exceptions, so malformed text gives false. Besides a layer with a features array,
// any object whose text holds a quoted "features" counts, which keeps an empty result from being
// re-read as a text dump.
bool JSONLooksLikeOracleCatalog(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  if (auto layers = doc.find("layers"); layers != doc.end() && layers->is_array()) {
    for (const nlohmann::json& l : *layers) {
      if (l.is_object() && l.contains("features") && l["features"].is_array()) return true;
    }
  }
  return text.find("\"features\"") != std::string_view::npos;
}

// Rows from every layer's features and from any top-level features merge into one list; unparsable
// or non-object input gives an empty one.
std::vector<OracleObject> ParseOracleCatalogJSON(std::string_view text) {
  std::vector<OracleObject> objects;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return objects;
  if (auto layers = doc.find("layers"); layers != doc.end() && layers->is_array()) {
    for (const nlohmann::json& l : *layers) {
      if (l.is_object() && l.contains("features")) AddFeatureRows(l["features"], objects);
    }
  }
  if (auto features = doc.find("features"); features != doc.end()) {
    AddFeatureRows(*features, objects);
  }
  return objects;
}

// Each "OGRFeature(" header opens a row that collects field lines until the next header or the
// end; lines before the first header are ignored, and a header with no fields gives a row that is
// dropped.
std::vector<OracleObject> ParseOracleCatalogText(std::string_view text) {
  std::vector<OracleObject> objects;
  Row row;
  bool open = false;
  auto close = [&] {
    if (open) MergeOracleLayer(objects, OracleLayerFromCatalog(row));
    row.clear();
    open = false;
  };
  size_t start = 0;
  // The <= bound also reads the text after the last newline, so a final unterminated line counts;
  // after a trailing newline it reads one empty line, which matches nothing.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = strx::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.starts_with("OGRFeature(")) {
      close();
      open = true;
      continue;
    }
    if (!open) continue;
    std::string name, value;
    if (ParseOGRFieldLine(line, &name, &value) && !name.empty()) row[name] = value;
  }
  close();
  return objects;
}

// Unqualified names take default_owner, so for login scott "ROADS" gets owner scott while "HR.EMP"
// stays in HR. Every object is a TABLE, and geometry fields are kept only for spatial types.
std::vector<OracleObject> ParseOracleLayers(std::string_view out, std::string_view err,
                                            std::string_view default_owner) {
  const std::string owner_default = strx::Trim(default_owner);
  std::function<std::optional<OracleObject>(const ListedLayer&)> split =
      [&owner_default](const ListedLayer& listed) -> std::optional<OracleObject> {
    std::string name = strx::Trim(listed.name);
    if (name.empty()) return std::nullopt;
    auto [owner, table] = SplitQualified(name, owner_default);
    if (owner.empty() || !oci::ValidateSchema(owner) || !oci::ValidateTable(table) ||
        IsOracleInternalObject(table)) {
      return std::nullopt;
    }
    OracleObject obj;
    obj.name = oci::QualifiedLayer(owner, table);
    obj.schema = owner;
    obj.table = table;
    obj.kind = "TABLE";
    std::string type = strx::Trim(listed.geometry_type);
    if (gdal::IsSpatialGeometryType(type)) {
      obj.geometry_type = type;
      obj.geometry_column = strx::Trim(listed.geometry_column);
    }
    return obj;
  };
  return ParseListing<OracleObject>(out, err, split);
}

// Uncoded errors never end the search. A coded one does when its code is timeout or an unavailable
// runtime or database, or when its lowered message reports a failed login or connection, an
// unknown service or something not available; anything else, such as a missing view, lets the next
// query run.
bool OracleDiscoverFatal(const encerr::Error& err) {
  if (!err.coded()) return false;
  const std::string& code = err.code();
  if (code == "timeout" || code == "oracle_unavailable" || code == "runtime_unavailable") {
    return true;
  }
  const std::string msg = strx::Lower(err.message());
  for (std::string_view needle : {"login failed", "could not connect",
                                  "service name was not found", "is not available"}) {
    if (msg.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Stops at the first query that runs, even with no rows, or at a fatal error. Rows count only from
// a clean run; otherwise the summary is read, and if it fails too, the catalogue's error is
// reported when there was one.
mirelo::Result<std::vector<OracleObject>> DiscoverOracleObjects(
    const NetworkTool& tool, const ctx::Context& c, const std::string& dir,
    std::string_view password, const oci::Conn& conn, std::string_view owner) {
  auto mapped = [&](const gdal::ToolRun& run) {
    return oci::MapError(run.result.stdout_text, run.result.stderr_text, &*run.error, password,
                         {.conn = conn, .schema = "", .table = ""});
  };
  std::optional<encerr::Error> catalog_error;
  std::vector<OracleObject> found;
  for (const std::string& query : OracleCatalogQueries(conn.username, owner)) {
    gdal::ToolRun run = tool(c, dir, "ogrinfo",
                             {"-ro", "-json", "-sql", query, oci::DatasourceSQL(conn, password)},
                             {});
    // When every query fails without a fatal error, the last error is the one kept.
    if (!run.ok()) {
      catalog_error = mapped(run);
      if (OracleDiscoverFatal(*catalog_error)) break;
      continue;
    }
    // Clearing the earlier failure sends a clean but empty result to the summary with no error.
    catalog_error.reset();
    found = ParseOracleCatalogJSON(run.result.stdout_text);
    // Only output that is not a JSON catalogue is read as a text dump, stderr included.
    if (found.empty() && !JSONLooksLikeOracleCatalog(run.result.stdout_text)) {
      found = ParseOracleCatalogText(run.result.stdout_text + "\n" + run.result.stderr_text);
    }
    break;
  }
  if (catalog_error && OracleDiscoverFatal(*catalog_error)) return Fail(*catalog_error);
  if (!catalog_error && !found.empty()) return found;
  gdal::ToolRun run =
      tool(c, dir, "ogrinfo", {"-ro", "-so", "-json", oci::Datasource(conn, password)}, {});
  if (run.ok()) {
    return ParseOracleLayers(run.result.stdout_text, run.result.stderr_text, conn.username);
  }
  // A failed summary after a catalogue that failed too reports the
  // catalogue, which says more about the login than the driver's listing.
  if (catalog_error) return Fail(*catalog_error);
  return Fail(mapped(run));
}

}  // namespace mirelo::importers
