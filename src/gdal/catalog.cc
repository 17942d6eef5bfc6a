/*
 * Builds the driver views the server exposes from a GDAL Registry. These cover the public format
 * catalog and JSON forms, plus driver lookup by id or alias with output checks. It also checks
 * whether the MSSQLSpatial, MySQL, OCI and DuckDB drivers can be used, from driver read and create
 * flags and from helper entries. Ordered supplies the list order for PublicCatalog and
 * WritableFor: preferred drivers first, then the rest by lower-cased display name. The Require
 * functions turn the support checks into a Status. A null runtime fails as runtime_unavailable,
 * and a runtime without a registry passes.
 */
#include "gdal/catalog.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <unicode/uchar.h>
#include <nlohmann/json.hpp>

#include "duckdb/duckdb.h"
#include "encerr/quote.h"
#include "gdal/runtime.h"
#include "mssql/mssql.h"
#include "mysql/mysql.h"
#include "oci/oci.h"
#include "strx/ascii.h"

namespace mirelo::gdal {
namespace {

using json = nlohmann::json;

// Only non-empty fields are written besides the name.
json OptionJSON(const DriverOption& o) {
  json j = {{"name", o.name}};
  if (!o.type.empty()) j["type"] = o.type;
  if (!o.default_value.empty()) j["default"] = o.default_value;
  if (!o.description.empty()) j["description"] = o.description;
  if (!o.values.empty()) j["values"] = o.values;
  return j;
}

// Drivers in preferred order first, then the rest by display name.
template <class Keep>
std::vector<Driver> Ordered(const std::vector<Driver>& drivers,
                            const std::vector<std::string>& preferred, Keep keep) {
  std::vector<Driver> out;
  std::set<std::string> taken;
  // For each preferred name, the first matching kept driver is taken, compared in lower case;
  // taken stops a name listed twice from adding two drivers.
  for (const auto& name : preferred) {
    const std::string id = strx::Lower(name);
    for (const auto& d : drivers) {
      if (strx::Lower(d.id) == id && keep(d) && !taken.contains(id)) {
        out.push_back(d);
        taken.insert(id);
        break;
      }
    }
  }
  std::vector<Driver> rest;
  for (const auto& d : drivers) {
    // Any driver whose lower-cased id was already taken is left out, including a second driver
    // with the same id.
    if (keep(d) && !taken.contains(strx::Lower(d.id))) rest.push_back(d);
  }
  // stable_sort keeps registry order among drivers whose names differ only in case.
  std::stable_sort(rest.begin(), rest.end(), [](const Driver& a, const Driver& b) {
    return strx::Lower(a.name) < strx::Lower(b.name);
  });
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::vector<PublicFormat> PublicList(const std::vector<Driver>& drivers,
                                     const std::vector<std::string>& preferred) {
  std::vector<PublicFormat> out;
  for (const auto& d : Ordered(drivers, preferred, [](const Driver&) { return true; })) {
    out.push_back(Public(d));
  }
  return out;
}

bool HelperTrue(const Registry* r, const char* name) { return r != nullptr && r->Helper(name); }

// Writing also needs create or create_copy. r must not be null; the callers check it first.
bool DBReads(const Registry* r, const char* id, bool write) {
  const Driver* d = r->DatabaseDriver(id);
  if (d == nullptr || !d->read) return false;
  return !write || d->create || d->create_copy;
}

// ADBC counts as readable through either the database-driver table or the regular registry entry.
bool ReadableADBC(const Registry* r) {
  const Driver* hidden = r->DatabaseDriver("ADBC");
  if (hidden != nullptr && hidden->read) return true;
  const Driver* reg = r->ByID("ADBC");
  return reg != nullptr && reg->read;
}

}  // namespace

bool Writable(const Driver& d) { return d.create || d.create_copy; }

std::string DownloadExt(const Driver& d) {
  // Multi-file and directory formats download as a zip; otherwise the first extension is used,
  // e.g. extensions {"gpkg"} give ".gpkg".
  if (d.multi_file || d.directory) return ".zip";
  if (d.extensions.empty()) return "";
  return "." + d.extensions.front();
}

std::string Label(const Driver& d) {
  // A driver with an empty name shows its id. For example, name "GeoPackage" with extension gpkg
  // gives "GeoPackage (.gpkg)".
  std::string name = d.name.empty() ? d.id : d.name;
  std::string ext = DownloadExt(d);
  if (ext.empty()) return name;
  return name + " (" + ext + ")";
}

PublicFormat Public(const Driver& d) {
  // The driver id fills both the id and driver fields.
  return {d.id,           d.name,     d.extensions, d.read, Writable(d), d.id,
          d.common,       d.multi_file, d.directory, Label(d)};
}

json ToJSON(const Driver& d) {
  json j = {{"id", d.id}, {"name", d.name}, {"kind", d.kind}, {"read", d.read},
            {"create", d.create}, {"createcopy", d.create_copy}};
  if (d.multidimensional) j["multidimensional"] = true;
  if (d.virtual_io) j["virtualio"] = true;
  // Empty extensions are written as null here, whereas the PublicFormat JSON always writes an
  // array.
  j["extensions"] = d.extensions.empty() ? json(nullptr) : json(d.extensions);
  if (!d.mime.empty()) j["mime"] = d.mime;
  if (d.common) j["common"] = true;
  if (d.multi_file) j["multi_file"] = true;
  if (d.multi_layer) j["multi_layer"] = true;
  if (d.directory) j["directory"] = true;
  j["label"] = Label(d);
  (void)OptionJSON;
  return j;
}

json ToJSON(const PublicFormat& f) {
  json j = {{"id", f.id}, {"name", f.name}, {"extensions", json::array()},
            {"read", f.read}, {"write", f.write}, {"driver", f.driver}};
  for (const auto& e : f.extensions) j["extensions"].push_back(e);
  if (f.common) j["common"] = true;
  if (f.multi_file) j["multi_file"] = true;
  if (f.directory) j["directory"] = true;
  j["label"] = f.label;
  return j;
}

json ToJSON(const FormatCatalog& c) {
  auto list = [](const std::vector<PublicFormat>& l) {
    json a = json::array();
    for (const auto& f : l) a.push_back(ToJSON(f));
    return a;
  };
  return {{"vector", {{"input", list(c.vector.input)}, {"output", list(c.vector.output)}}},
          {"raster", {{"input", list(c.raster.input)}, {"output", list(c.raster.output)}}}};
}

const Driver* Lookup(const Registry* r, std::string_view name) {
  if (r == nullptr) return nullptr;
  // The trimmed, lower-cased name is tried as an id first, then through its alias.
  const std::string n = strx::Lower(strx::TrimSpace(name));
  if (const Driver* d = r->ByID(n)) return d;
  std::string alias = AliasDriver(n);
  if (alias.empty()) return nullptr;
  return r->ByID(alias);
}

Result<Driver> LookupOutput(const Registry* r, std::string_view name,
                            std::string_view kind) {
  // A name that is neither a safe id nor a known alias is refused without consulting the registry.
  const bool accepted = IsSafeDriverID(name) || !AliasDriver(strx::Lower(strx::TrimSpace(name))).empty();
  if (accepted) {
    const Driver* d = Lookup(r, name);
    if (d != nullptr && Writable(*d)) {
      // An empty kind or a "both" driver passes; a raster-only driver asked for kind "vector" gets
      // the dataset-type error.
      if (!kind.empty() && d->kind != "both" && d->kind != kind) {
        return Fail(encerr::Error::New(
            "unsupported_format", "The output format is not valid for this dataset type.",
            json{{"output_format", std::string(name)}, {"dataset_type", std::string(kind)}}));
      }
      return *d;
    }
  }
  // A missing or non-writable driver gets the general unsupported error.
  return Fail(encerr::Error::New("unsupported_format", "The output format is not supported.",
                                 json{{"output_format", std::string(name)}}));
}

bool MSSQLSpatialSupported(const Registry* r, bool write) {
  return r != nullptr && HelperTrue(r, "odbc_driver_18") && DBReads(r, "MSSQLSpatial", write);
}

bool MySQLSupported(const Registry* r, bool write) {
  return r != nullptr && DBReads(r, "MySQL", write);
}

bool OCISupported(const Registry* r, bool write) {
  return r != nullptr && HelperTrue(r, "oracle_instant_client") && DBReads(r, "OCI", write);
}

bool DuckDBSupported(const Registry* r, bool write) {
  if (r == nullptr) return false;
  const bool lib = HelperTrue(r, "libduckdb") || HelperTrue(r, "duckdb");
  if (write) {
    // Every write loads the spatial extension; a library without it would
    // pass the connection test and then fail each delivery.
    if (lib && r->helpers && r->helpers->contains("duckdb_spatial")) {
      return HelperTrue(r, "duckdb_spatial");
    }
    // With no duckdb_spatial entry in the helper map, the library helper alone decides.
    return lib;
  }
  // Reads need a readable ADBC driver and a library. An explicit duckdb_adbc entry decides;
  // without one, only the libduckdb helper counts, not the duckdb helper.
  if (!ReadableADBC(r) || !lib) return false;
  if (r->helpers && r->helpers->contains("duckdb_adbc")) return HelperTrue(r, "duckdb_adbc");
  return HelperTrue(r, "libduckdb");
}

std::string DuckDBReadDriver(const Registry* r) {
  // The native DuckDB driver is chosen only when ADBC is not readable and DuckDB is; a null
  // registry gives "ADBC".
  if (r != nullptr && !ReadableADBC(r)) {
    const Driver* hidden = r->DatabaseDriver("DuckDB");
    const Driver* reg = r->ByID("DuckDB");
    if ((hidden != nullptr && hidden->read) || (reg != nullptr && reg->read)) return "DuckDB";
  }
  return "ADBC";
}

std::vector<Driver> ExposedVector(const Registry& r) {
  std::vector<Driver> out;
  for (const auto& d : r.vector) {
    if (d.read || Writable(d)) out.push_back(d);
  }
  return out;
}

std::vector<Driver> ExposedRaster(const Registry& r) {
  std::vector<Driver> out;
  for (const auto& d : r.raster) {
    if (d.read || Writable(d)) out.push_back(d);
  }
  return out;
}

FormatCatalog PublicCatalog(const Registry* r) {
  FormatCatalog c;
  if (r == nullptr) return c;
  // Input lists have no preferred names, so they are ordered by display name alone.
  c.vector.input = PublicList(r->vector_input, {});
  c.vector.output = PublicList(r->vector_output, CommonVectorList());
  c.raster.input = PublicList(r->raster_input, {});
  c.raster.output = PublicList(r->raster_output, CommonRasterList());
  return c;
}

std::vector<Driver> WritableFor(const Registry& r, std::string_view kind) {
  const bool raster = kind == "raster";
  const auto& source = raster ? r.raster_output : r.vector_output;
  const auto& common = raster ? CommonRasterList() : CommonVectorList();
  const std::string k(kind);
  // An empty kind or "both" keeps every writable driver; otherwise a driver must match the kind or
  // be "both".
  return Ordered(source, common, [&](const Driver& d) {
    return k.empty() || k == "both" || d.kind == "both" || d.kind == k;
  });
}

std::map<std::string, std::vector<std::string>> FilteredByCategory(const Registry* r) {
  std::map<std::string, std::vector<std::string>> out;
  if (r == nullptr) return out;
  // Ids are grouped by reason and sorted, and std::map keeps the reasons themselves in order.
  for (const auto& f : r->filtered) out[f.reason].push_back(f.id);
  for (auto& [reason, ids] : out) std::sort(ids.begin(), ids.end());
  return out;
}

bool IsSafeDriverID(std::string_view name) {
  const std::string n(strx::TrimSpace(name));
  // After trimming, the name must be 1 to 64 bytes and must not start with a dash, so "-of" is
  // refused.
  if (n.empty() || n.size() > 64 || n.front() == '-') return false;
  size_t pos = 0;
  while (pos < n.size()) {
    auto [rune, width] = encerr::DecodeRune(n, pos);
    // A byte that fails to decode rejects the name.
    if (rune == 0xFFFD && width <= 1) return false;
    pos += width;
    if (rune == ' ' || rune == '_' || rune == '-' || rune == '+' || rune == '.') continue;
    // ICU classes are used, so non-ASCII letters and digits are accepted.
    if (u_isalpha(static_cast<UChar32>(rune)) || u_isdigit(static_cast<UChar32>(rune))) {
      continue;
    }
    return false;
  }
  return true;
}

namespace {
Status Require(const Runtime* rt, bool write, bool (*supported)(const Registry*, bool),
               encerr::Error (*unavailable)(bool)) {
  if (rt == nullptr) return Fail(encerr::RuntimeDown());
  // Without a registry, nothing can be checked, so the driver is assumed available.
  if (rt->registry() == nullptr) return Ok();
  if (supported(rt->registry(), write)) return Ok();
  return Fail(unavailable(write));
}
}  // namespace

// Each wrapper pairs one support check with its driver's own unavailable error.
Status RequireMSSQLSpatial(const Runtime* rt, bool write) {
  return Require(rt, write, MSSQLSpatialSupported, mssql::Unavailable);
}
Status RequireMySQL(const Runtime* rt, bool write) {
  return Require(rt, write, MySQLSupported, mysql::Unavailable);
}
Status RequireOCI(const Runtime* rt, bool write) {
  return Require(rt, write, OCISupported, oci::Unavailable);
}
Status RequireDuckDB(const Runtime* rt, bool write) {
  return Require(rt, write, DuckDBSupported, duckdb::Unavailable);
}

}  // namespace mirelo::gdal
