/*
 * Builds the catalogue of GDAL drivers the server offers from a driver dump, read either as JSON
 * objects by DumpDriverFromJSON or as the text listing by ParseFormatsText. DriverFromPy turns
 * each entry into a Driver with normalised extensions, a display name, a MIME type and kind flags,
 * and FilterReasonFor sets aside database, network, internal and unusable drivers. BuildRegistry
 * runs both on each entry and then either registers the driver or records why it was left out.
 * Registered drivers are indexed by lowercase id, by kind and by extension, while database drivers
 * go into a map of their own. The lookup methods answer questions about file names from those
 * indexes, and the static tables are built once on first use.
 */
#include "gdal/registry.h"
#include "strx/ascii.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

namespace mirelo::gdal {
namespace {


// Maps driver short names to the category they are set aside under. The map compares names
// exactly, so each spelling a dump may use is listed. The heap map is built on the first call and
// never destroyed.
const std::map<std::string, std::string, std::less<>>& CategoryTable() {
  static const auto* t = [] {
    auto* m = new std::map<std::string, std::string, std::less<>>;
    for (const char* n :
         {"PostgreSQL", "PostgreSQLDump", "PGDump", "PGDUMP", "PostGISRaster",
          "OCI", "Oracle", "MySQL", "MSSQLSpatial", "ODBC", "PGeo", "IDB",
          "Ingres", "ADBC", "DuckDB", "Elasticsearch", "ElasticSearch",
          "MongoDBv3", "CouchDB", "Carto", "CartoDB", "AmigoCloud", "NGW",
          "GFT", "SOSI"}) {
      (*m)[n] = "database";
    }
    for (const char* n :
         {"WFS", "WFS3", "OAPIF", "WMS", "WMTS", "WCS", "HTTP", "CSW",
          "OGCAPI", "EEDA", "EEDAI", "DAAS", "STACIT", "STACTA", "PLMosaic",
          "PLScenes", "PLMOSAIC", "PLSCENES", "AIVector", "S3", "OSS", "Swift",
          "Azure", "GS", "ADLS"}) {
      (*m)[n] = "network";
    }
    for (const char* n : {"MEM", "Memory", "DERIVED", "NUMPY", "GNMFile",
                          "GNMDatabase", "HDF4Image", "HDF5Image"}) {
      (*m)[n] = "internal";
    }
    return m;
  }();
  return *t;
}

// PrefixCategory matches these against the uppercased connection prefix. MONGO has no colon, so it
// matches anywhere in the prefix.
constexpr const char* kDatabasePrefixes[] = {
    "PG:",   "POSTGRESQL:", "MYSQL:",   "MSSQL:", "OCI:",
    "ODBC:", "PGEO:",       "IDB:",     "INGRES:", "MONGO",
    "COUCHDB:", "CARTO:",   "NGW:",     "GFT:",   "ADBC:",
};

// These match anywhere in the uppercased prefix, covering URL-like schemes as well as GDAL's /vsi
// network file systems.
constexpr const char* kNetworkPrefixes[] = {
    "WFS:",       "WFS3:",     "WMS:",      "WMTS:",     "WCS:",
    "HTTP:",      "HTTPS:",    "OAPIF:",    "EEDA:",     "DAAS:",
    "CSW:",       "OGCAPI:",   "/VSICURL/", "/VSIS3/",   "/VSIGS/",
    "/VSIAZ/",    "/VSIADLS/", "/VSISWIFT/", "/VSIOSS/", "/VSIHDFS/",
};

// Display names keyed by lowercase short name; FriendlyName falls back to the dump's long name.
const std::map<std::string, std::string, std::less<>> kFriendly = {
    {"cad", "AutoCAD DWG"},
    {"cog", "Cloud Optimized GeoTIFF"},
    {"gpkg", "GeoPackage"},
    {"gtiff", "GeoTIFF"},
    {"libkml", "Keyhole Markup Language (KMZ/KML)"},
    {"aaigrid", "ASCII Grid"},
    {"filegdb", "ESRI File Geodatabase (FileGDB)"},
    {"geojson", "GeoJSON"},
    {"flatgeobuf", "FlatGeobuf"},
    {"geojsonseq", "GeoJSON Sequence"},
    {"jp2openjpeg", "JPEG 2000"},
    {"openfilegdb", "ESRI File Geodatabase"},
    {"esri shapefile", "ESRI Shapefile"},
};

// Extensions added to the dump's own list, looked up by exact short name. adf appears for both AIG
// and AVCBin, so a .adf file has two candidates.
const std::map<std::string, std::vector<std::string>, std::less<>> kExtraExts = {
    {"DuckDB", {"duckdb", "ddb"}},
    {"AIG", {"adf"}},
    {"AVCBin", {"adf"}},
    {"ENVI", {"dat"}},
    {"TIGER",
     {"rt1", "rt2", "rt3", "rt4", "rt5", "rt6", "rt7", "rt8", "rt9", "rta",
      "rtb", "rtc", "rtp", "rti", "rtz"}},
    {"UK .NTF", {"ntf"}},
    {"HDF4", {"hdf", "h4", "hdf4"}},
};

// Drivers whose dataset is a directory. kMultiFileSet lists those spread over several files, and
// DriverFromPy also marks every directory driver as multi-file.
const std::set<std::string, std::less<>> kDirectorySet = {
    "OpenFileGDB", "FileGDB", "AIG", "AVCBin", "TIGER"};
const std::set<std::string, std::less<>> kMultiFileSet = {
    "ESRI Shapefile", "MapInfo File", "OpenFileGDB", "FileGDB", "ENVI", "EHdr"};

// Consulted only when the dump gives no MIME type, trying the driver's extensions in order.
const std::map<std::string, std::string, std::less<>> kExtMIME = {
    {"gpkg", "application/geopackage+sqlite3"},
    {"geojson", "application/geo+json"},
    {"kml", "application/vnd.google-earth.kml+xml"},
    {"gpx", "application/gpx+xml"},
    {"csv", "text/csv"},
    {"fgb", "application/flatgeobuf"},
    {"zip", "application/zip"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"jp2", "image/jp2"},
};

// Maps the lowercase words a user may type to a driver id; AliasDriver trims and lowercases its
// input before the lookup.
const std::map<std::string, std::string, std::less<>>& AliasTable() {
  static const auto* t = [] {
    auto* m = new std::map<std::string, std::string, std::less<>>;
    const std::pair<const char*, std::vector<const char*>> rows[] = {
        {"ESRI Shapefile", {"shp", "shapefile", "esri shapefile"}},
        {"GPKG", {"gpkg", "geopackage"}},
        {"GeoJSON", {"geojson", "json"}},
        {"GeoJSONSeq", {"geojsonseq", "geojsonl"}},
        {"FlatGeobuf", {"fgb", "flatgeobuf"}},
        {"KML", {"kml"}},
        {"LIBKML", {"kmz", "libkml"}},
        {"GML", {"gml"}},
        {"GPX", {"gpx"}},
        {"CSV", {"csv"}},
        {"DXF", {"dxf"}},
        {"MapInfo File", {"tab", "mif", "mapinfo"}},
        {"SQLite", {"sqlite", "spatialite"}},
        {"OpenFileGDB", {"gdb", "openfilegdb", "filegdb"}},
        {"XLSX", {"xlsx", "excel"}},
        {"ODS", {"ods"}},
        {"Parquet", {"parquet"}},
        {"Arrow", {"arrow"}},
        {"CAD", {"dwg"}},
        {"DGN", {"dgn"}},
        {"GTiff", {"tif", "tiff", "geotiff", "gtiff"}},
        {"COG", {"cog"}},
        {"PNG", {"png"}},
        {"JPEG", {"jpg", "jpeg"}},
        {"WEBP", {"webp"}},
        {"JP2OpenJPEG", {"jp2", "jpeg2000", "j2k"}},
        {"MBTiles", {"mbtiles"}},
        {"AAIGrid", {"asc", "aaigrid"}},
        {"netCDF", {"nc", "netcdf"}},
        {"HDF5", {"hdf5", "h5"}},
        {"HDF4", {"hdf"}},
        {"VRT", {"vrt"}},
        {"USGSDEM", {"dem"}},
        {"BAG", {"bag"}},
    };
    for (const auto& [driver, aliases] : rows) {
      for (const char* a : aliases) (*m)[a] = driver;
    }
    return m;
  }();
  return *t;
}

// Tests membership without regard to case, lowercasing each entry on every call.
bool ContainsFold(const std::vector<std::string>& list, std::string_view name) {
  const std::string n = strx::Lower(name);
  for (const auto& e : list) {
    if (strx::Lower(e) == n) return true;
  }
  return false;
}

// Compared with the last extension of a lowercased base name, dot included.
constexpr const char* kSidecarExts[] = {
    ".id",  ".aih", ".ain", ".atx", ".aux", ".cpg", ".dbf", ".hdr", ".ind",
    ".ixs", ".jgw", ".map", ".mxs", ".ovr", ".pgw", ".prj", ".qix", ".qpj",
    ".rrd", ".sbn", ".sbx", ".shx", ".tfw", ".wld", ".tifw",
};

// Only '/' counts as a separator, and a name without one is returned whole.
std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path
                                                     : path.substr(slash + 1));
}

// Chooses among several drivers for one extension: the first common one, else the first directory
// driver, else the first whose leading extension is this one, else the first candidate. The list
// must not be empty.
const Driver* PickDriver(const std::vector<const Driver*>& candidates,
                         std::string_view ext) {
  for (const Driver* d : candidates) {
    if (d->common) return d;
  }
  for (const Driver* d : candidates) {
    if (d->directory) return d;
  }
  const std::string e = strx::Lower(ext);
  for (const Driver* d : candidates) {
    if (!d->extensions.empty() && d->extensions.front() == e) return d;
  }
  return candidates.front();
}

// Reads a list of driver options leniently. A non-array gives none, and non-object items and
// nameless options are skipped. Missing or non-string fields and values stay empty.
std::vector<DriverOption> OptionsFromJSON(const nlohmann::json& j) {
  std::vector<DriverOption> out;
  if (!j.is_array()) return out;
  for (const auto& o : j) {
    if (!o.is_object()) continue;
    DriverOption d;
    auto str = [&](const char* k) {
      auto it = o.find(k);
      return it != o.end() && it->is_string() ? it->get<std::string>()
                                              : std::string();
    };
    d.name = str("name");
    d.type = str("type");
    d.default_value = str("default");
    d.description = str("description");
    if (auto it = o.find("values"); it != o.end() && it->is_array()) {
      for (const auto& v : *it) {
        if (v.is_string()) d.values.push_back(v.get<std::string>());
      }
    }
    if (!d.name.empty()) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

// The lookup ignores case, so ByID("gtiff") finds GTiff. Database drivers live in a separate map
// and are not found here.
const Driver* Registry::ByID(std::string_view id) const {
  auto it = by_id_.find(strx::Lower(id));
  return it == by_id_.end() ? nullptr : &it->second;
}

const Driver* Registry::DatabaseDriver(std::string_view id) const {
  auto it = database_.find(strx::Lower(id));
  return it == database_.end() ? nullptr : &it->second;
}

// Trims, lowercases and strips one leading dot, so " .TIF" looks up tif. The returned pointers
// refer into by_ext_ and stay valid only while that map's vectors are unchanged.
std::vector<const Driver*> Registry::DriversForExt(std::string_view ext) const {
  std::string e = strx::Lower(strx::TrimSpace(ext));
  if (!e.empty() && e.front() == '.') e.erase(0, 1);
  std::vector<const Driver*> out;
  auto it = by_ext_.find(e);
  if (it == by_ext_.end()) return out;
  for (const auto& d : it->second) out.push_back(&d);
  return out;
}

// Returns false when no helper information exists, or when the helper is absent or marked false.
bool Registry::Helper(std::string_view name) const {
  if (!helpers) return false;
  auto it = helpers->find(std::string(name));
  return it != helpers->end() && it->second;
}

// Copies the driver into the full list, the id index, and whichever vector and raster lists its
// kind allows; a both driver goes into each. The output lists also need create or create_copy. A
// repeated id replaces the index entry, while the lists keep both copies.
void Registry::Register(const Driver& d) {
  all.push_back(d);
  by_id_[strx::Lower(d.id)] = d;
  if (d.kind == "vector" || d.kind == "both") {
    vector.push_back(d);
    if (d.read) vector_input.push_back(d);
    if (d.create || d.create_copy) vector_output.push_back(d);
  }
  if (d.kind == "raster" || d.kind == "both") {
    raster.push_back(d);
    if (d.read) raster_input.push_back(d);
    if (d.create || d.create_copy) raster_output.push_back(d);
  }
  for (const auto& e : d.extensions) by_ext_[e].push_back(d);
}

// A database driver stored here can be looked up only through DatabaseDriver.
void Registry::AddDatabase(const Driver& d) { database_[strx::Lower(d.id)] = d; }

// The extension after the last dot of the base name decides, so "a.shp.xml" is looked up as xml. A
// single candidate gives its own id and kind. With several, PickDriver chooses the id, and the
// kind is left empty when the candidates mix vector and raster or the pick is a both driver.
dataset::Identification Registry::IdentifyFile(std::string_view name) const {
  dataset::Identification none;
  const std::string base = BaseName(name);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return none;
  std::string ext = strx::Lower(base.substr(dot + 1));
  if (ext.empty()) return none;
  auto candidates = DriversForExt(ext);
  if (candidates.empty()) return none;
  if (candidates.size() == 1) {
    return {candidates.front()->id, candidates.front()->kind, true};
  }
  bool has_vector = false, has_raster = false;
  for (const Driver* d : candidates) {
    if (d->kind == "vector" || d->kind == "both") has_vector = true;
    if (d->kind == "raster" || d->kind == "both") has_raster = true;
  }
  const Driver* pick = PickDriver(candidates, ext);
  std::string kind = has_vector && has_raster ? "" : pick->kind;
  if (kind == "both") kind = "";
  return {pick->id, kind, true};
}

// Only the .gdb ending counts, in any case, as in "Roads.GDB".
bool Registry::IsDatasetDir(std::string_view name) const {
  return strx::Lower(name).ends_with(".gdb") && name.size() >= 4;
}

// The double endings are tested first because .xml alone is not a sidecar: "x.tif.aux.xml" is one,
// "notes.xml" is not.
bool Registry::IsSidecar(std::string_view name) const {
  const std::string base = strx::Lower(BaseName(name));
  if (base.ends_with(".shp.xml") || base.ends_with(".aux.xml")) return true;
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = base.substr(dot);
  for (const char* s : kSidecarExts) {
    if (ext == s) return true;
  }
  return false;
}

// Trims each entry, drops one leading dot and lowercases it, skipping empties and repeats while
// keeping first order. For example, [".TIF", "tif", "tiff"] becomes ["tif", "tiff"].
std::vector<std::string> UniqueExts(const std::vector<std::string>& exts) {
  std::vector<std::string> out;
  for (const auto& raw : exts) {
    std::string e(strx::TrimSpace(raw));
    if (!e.empty() && e.front() == '.') e.erase(0, 1);
    e = strx::Lower(e);
    if (e.empty()) continue;
    if (std::find(out.begin(), out.end(), e) != out.end()) continue;
    out.push_back(std::move(e));
  }
  return out;
}

// The dump's MIME type wins. Otherwise the first extension found in kExtMIME decides, and finding
// none gives an empty string.
std::string FirstMIME(std::string_view mime,
                      const std::vector<std::string>& exts) {
  if (!mime.empty()) return std::string(mime);
  for (const auto& raw : exts) {
    std::string e = raw;
    if (!e.empty() && e.front() == '.') e.erase(0, 1);
    e = strx::Lower(e);
    auto it = kExtMIME.find(e);
    if (it != kExtMIME.end()) return it->second;
  }
  return "";
}

// Prefers the table name, then the long name, then the short name itself.
std::string FriendlyName(std::string_view short_name,
                         std::string_view long_name) {
  auto it = kFriendly.find(strx::Lower(short_name));
  if (it != kFriendly.end()) return it->second;
  if (!long_name.empty()) return std::string(long_name);
  return std::string(short_name);
}

const std::vector<std::string>& CommonVectorList() {
  static const std::vector<std::string> l = {
      "GPKG", "GeoJSON", "ESRI Shapefile", "FlatGeobuf", "KML", "GML", "CSV", "DXF"};
  return l;
}

const std::vector<std::string>& CommonRasterList() {
  static const std::vector<std::string> l = {
      "GTiff", "COG", "PNG", "JPEG", "JP2OpenJPEG", "MBTiles", "WEBP"};
  return l;
}

// Raster kinds check the raster list, and both checks the raster and vector lists. Any other kind,
// empty included, checks the vector list.
bool IsCommon(std::string_view short_name, std::string_view kind) {
  if (kind == "raster") return ContainsFold(CommonRasterList(), short_name);
  if (kind == "both") {
    return ContainsFold(CommonRasterList(), short_name) ||
           ContainsFold(CommonVectorList(), short_name);
  }
  return ContainsFold(CommonVectorList(), short_name);
}

// The kind comes from the dump flags, with a multidimensional driver counting as raster. A driver
// with no flag gets an empty kind, which BuildRegistry files as internal. Extra extensions are
// merged before deduplication, so the gdb test and the MIME lookup see them, and a directory
// driver is also multi-file.
Driver DriverFromPy(const DumpDriver& e) {
  Driver d;
  if (e.vector && e.raster) {
    d.kind = "both";
  } else if (e.vector) {
    d.kind = "vector";
  } else if (e.raster || e.multidim) {
    d.kind = "raster";
  }
  std::vector<std::string> exts = e.extensions;
  if (auto it = kExtraExts.find(e.short_name); it != kExtraExts.end()) {
    exts.insert(exts.end(), it->second.begin(), it->second.end());
  }
  d.extensions = UniqueExts(exts);
  d.directory = kDirectorySet.contains(e.short_name) ||
                std::find(d.extensions.begin(), d.extensions.end(), "gdb") !=
                    d.extensions.end();
  d.multi_file = d.directory || kMultiFileSet.contains(e.short_name);
  d.name = FriendlyName(e.short_name, e.long_name);
  d.mime = FirstMIME(e.mime, d.extensions);
  d.common = IsCommon(e.short_name, d.kind);
  d.id = e.short_name;
  d.read = e.open;
  d.create = e.create;
  d.create_copy = e.createcopy;
  d.multidimensional = e.multidim;
  d.virtual_io = e.virtualio;
  d.multi_layer = e.multiple_layers;
  d.connection_prefix = e.connection_prefix;
  d.creation_options = e.creation_options;
  d.open_options = e.open_options;
  d.layer_create_options = e.layer_creation_options;
  return d;
}

// Trims and uppercases the prefix, so "pg:dbname=x" becomes "PG:DBNAME=X" and matches PG:. A
// database prefix matches at the start, with or without its colon, and MONGO matches anywhere.
// Network prefixes match anywhere, and the database prefixes are tested first.
std::string PrefixCategory(std::string_view prefix) {
  const std::string p = strx::Upper(strx::TrimSpace(prefix));
  if (p.empty()) return "";
  for (const char* raw : kDatabasePrefixes) {
    std::string_view db(raw);
    if (p.starts_with(db)) return "database";
    if (db.ends_with(':')) {
      if (p.starts_with(db.substr(0, db.size() - 1))) return "database";
    } else if (p.find(db) != std::string::npos) {
      return "database";
    }
  }
  for (const char* net : kNetworkPrefixes) {
    if (p.find(net) != std::string::npos) return "network";
  }
  return "";
}

// Order matters: the explicit table wins, then a driver with no kind flag is internal, and then
// the connection prefix decides. GPSBabel is refused only when helper information exists and lacks
// a true gpsbabel entry.
std::string FilterReasonFor(const std::optional<Helpers>& helpers,
                            const DumpDriver& e) {
  if (auto it = CategoryTable().find(e.short_name); it != CategoryTable().end()) {
    return it->second;
  }
  if (!e.raster && !e.vector && !e.multidim) return "internal";
  if (std::string c = PrefixCategory(e.connection_prefix); !c.empty()) return c;
  if (e.short_name == "GPSBabel" && helpers.has_value()) {
    auto it = helpers->find("gpsbabel");
    if (it == helpers->end() || !it->second) return "unsupported_runtime";
  }
  return "";
}

Registry BuildRegistry(const std::vector<DumpDriver>& entries,
                       const std::optional<Helpers>& helpers,
                       int64_t raw_count) {
  Registry r;
  // A raw_count of 0 makes total_raw the number of entries.
  r.total_raw = raw_count != 0 ? raw_count : static_cast<int64_t>(entries.size());
  r.helpers = helpers;
  for (const auto& e : entries) {
    Driver d = DriverFromPy(e);
    std::string reason = FilterReasonFor(helpers, e);
    if (!reason.empty()) {
      // Database drivers with an id stay available through DatabaseDriver while still being listed
      // as filtered.
      if (reason == "database" && !d.id.empty()) r.AddDatabase(d);
      r.filtered.push_back({e.short_name, e.long_name, reason});
    } else if (d.kind.empty()) {
      r.filtered.push_back({e.short_name, e.long_name, "internal"});
    } else if (!d.read && !d.create && !d.create_copy) {
      r.filtered.push_back({d.id, d.name, "internal"});
    } else {
      r.Register(d);
    }
  }
  // Sorted by lowercase id; the sort is stable, so ids that differ only in case keep their dump
  // order.
  std::stable_sort(r.filtered.begin(), r.filtered.end(),
                   [](const FilteredDriver& a, const FilteredDriver& b) {
                     return strx::Lower(a.id) < strx::Lower(b.id);
                   });
  return r;
}

// Parses lines such as "GTiff -raster- (rw+): GeoTIFF". The text before " -" is the short name,
// before "- (" the kind, and before "): " the flags, with the rest as the long name. In the flags,
// r sets open, w+ sets create and any w sets createcopy, so rw+ sets all three. The header and
// lines without these markers are skipped.
std::vector<DumpDriver> ParseFormatsText(std::string_view text) {
  std::vector<DumpDriver> out;
  size_t start = 0;
  // The <= lets a last line without a newline be read; start then passes the end and the loop
  // stops.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line(strx::TrimSpace(text.substr(start, nl - start)));
    start = nl + 1;
    if (line.empty() || line.starts_with("Supported")) continue;
    size_t a = line.find(" -");
    if (a == std::string::npos) continue;
    std::string name = line.substr(0, a);
    std::string rest = line.substr(a + 2);
    size_t b = rest.find("- (");
    if (b == std::string::npos) continue;
    std::string kind = rest.substr(0, b);
    rest = rest.substr(b + 3);
    size_t c = rest.find("): ");
    if (c == std::string::npos) continue;
    std::string flags = rest.substr(0, c);
    DumpDriver d;
    d.short_name = strx::TrimSpace(name);
    d.long_name = strx::TrimSpace(rest.substr(c + 3));
    d.raster = kind.find("raster") != std::string::npos;
    d.vector = kind.find("vector") != std::string::npos;
    d.open = flags.find('r') != std::string::npos;
    d.create = flags.find("w+") != std::string::npos;
    d.createcopy = flags.find('w') != std::string::npos;
    out.push_back(std::move(d));
  }
  return out;
}

// Drops anything before the first '{', or failing that the first '[', such as lines printed ahead
// of the JSON. Text with neither comes back trimmed.
std::string ExtractJSON(std::string_view text) {
  std::string t(strx::TrimSpace(text));
  if (size_t p = t.find('{'); p != std::string::npos) return t.substr(p);
  if (size_t p = t.find('['); p != std::string::npos) return t.substr(p);
  return t;
}

// A non-object gives false and leaves *out untouched. Missing or mistyped members become empty or
// false rather than failing.
bool DumpDriverFromJSON(const nlohmann::json& j, DumpDriver* out) {
  if (!j.is_object()) return false;
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>()
                                            : std::string();
  };
  auto flag = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  DumpDriver d;
  d.short_name = str("short_name");
  d.long_name = str("long_name");
  d.raster = flag("raster");
  d.vector = flag("vector");
  d.multidim = flag("multidim");
  d.open = flag("open");
  d.create = flag("create");
  d.createcopy = flag("createcopy");
  d.virtualio = flag("virtualio");
  d.multiple_layers = flag("multiple_layers");
  if (auto it = j.find("extensions"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string()) d.extensions.push_back(e.get<std::string>());
    }
  }
  d.mime = str("mime");
  d.connection_prefix = str("connection_prefix");
  if (auto it = j.find("creation_options"); it != j.end()) {
    d.creation_options = OptionsFromJSON(*it);
  }
  if (auto it = j.find("open_options"); it != j.end()) {
    d.open_options = OptionsFromJSON(*it);
  }
  if (auto it = j.find("layer_creation_options"); it != j.end()) {
    d.layer_creation_options = OptionsFromJSON(*it);
  }
  *out = std::move(d);
  return true;
}

// Creation options per driver id, matched exactly; other ids get none.
std::vector<std::string> DefaultCreationOptions(std::string_view id) {
  if (id == "JPEG" || id == "PNG") return {"WORLDFILE=YES"};
  if (id == "GTiff") return {"TILED=YES", "COMPRESS=LZW"};
  if (id == "ESRI Shapefile") return {"ENCODING=UTF-8"};
  return {};
}

// " SHP " gives ESRI Shapefile, and an unknown word gives an empty string.
std::string AliasDriver(std::string_view alias) {
  auto it = AliasTable().find(strx::Lower(strx::TrimSpace(alias)));
  return it == AliasTable().end() ? "" : it->second;
}

}  // namespace mirelo::gdal
