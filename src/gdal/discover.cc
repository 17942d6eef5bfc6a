// Driver discovery: one run of an embedded Python script that dumps every
// driver's capabilities and the helper probes, with the --formats listings
// of ogrinfo and gdalinfo as the fallback.
#include <nlohmann/json.hpp>

#include "gdal/registry.h"
#include "gdal/tools.h"

namespace mirelo::gdal {
namespace {

// Fed to python3 on stdin, this script registers every GDAL driver and prints one compact JSON
// object. The object holds the release name, the driver count, a helpers map of booleans from
// probes for external programs and libraries, and a drivers array. Each driver entry has
// capability flags taken from its metadata, deduplicated lower-case extensions, MIME types, its
// connection prefix, and creation, open and layer-creation options parsed from its option XML.
// Option XML that fails to parse gives an empty list, and each probe reports false instead of
// raising.
constexpr char kDumpGDALDrivers[] = R"PY(
import ctypes
import ctypes.util
import glob
import json
import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

from osgeo import gdal

gdal.UseExceptions()
gdal.AllRegister()


def yes(md, key):
    return str(md.get(key, "")).upper() == "YES"


def split_exts(text):
    out = []
    for part in text.replace(",", " ").split():
        part = part.strip().lstrip(".").lower()
        if part and part not in out:
            out.append(part)
    return out


def split_mimes(text):
    out = []
    for part in text.replace(",", ";").split(";"):
        part = part.strip()
        if part and part not in out:
            out.append(part)
    return out


def options(text):
    if not text:
        return []
    try:
        root = ET.fromstring(text)
    except Exception:
        return []
    out = []
    for opt in root.iter("Option"):
        name = opt.get("name") or ""
        if not name:
            continue
        values = [v.text.strip() for v in opt.iter("Value") if v.text and v.text.strip()]
        out.append({
            "name": name,
            "type": opt.get("type") or "",
            "default": opt.get("default") or "",
            "description": opt.get("description") or "",
            "values": values,
        })
    return out


def load_first(candidates):
    seen = set()
    for name in candidates:
        if not name or name in seen:
            continue
        seen.add(name)
        try:
            return ctypes.CDLL(name)
        except OSError:
            continue
    return None


def duckdb_probe():
    lib = load_first([ctypes.util.find_library("duckdb"), "libduckdb.so",
                      "/usr/lib/x86_64-linux-gnu/libduckdb.so"])
    if lib is None:
        return False, False, False
    return True, hasattr(lib, "duckdb_adbc_init"), duckdb_spatial_probe(lib)


class _DuckResult(ctypes.Structure):
    _fields_ = [("column_count", ctypes.c_uint64), ("row_count", ctypes.c_uint64),
                ("rows_changed", ctypes.c_uint64), ("columns", ctypes.c_void_p),
                ("error_message", ctypes.c_char_p), ("internal_data", ctypes.c_void_p)]


# Whether the preinstalled spatial extension loads; nothing is installed.
def duckdb_spatial_probe(lib):
    db, con = ctypes.c_void_p(), ctypes.c_void_p()
    try:
        if lib.duckdb_open(None, ctypes.byref(db)) != 0:
            return False
        if lib.duckdb_connect(db, ctypes.byref(con)) != 0:
            lib.duckdb_close(ctypes.byref(db))
            return False
        ok = True
        for sql in (b"SET autoinstall_known_extensions=false",
                    b"SET extension_directory='/root/.duckdb/extensions'", b"LOAD spatial"):
            res = _DuckResult()
            state = lib.duckdb_query(con, sql, ctypes.byref(res))
            lib.duckdb_destroy_result(ctypes.byref(res))
            if state != 0:
                ok = False
                break
        lib.duckdb_disconnect(ctypes.byref(con))
        lib.duckdb_close(ctypes.byref(db))
        return ok
    except Exception:
        return False


def odbc18_probe():
    name = "ODBC Driver 18 for SQL Server"
    if shutil.which("odbcinst") is None:
        return False
    try:
        out = subprocess.run(["odbcinst", "-q", "-d"], capture_output=True,
                             text=True, timeout=20).stdout
    except Exception:
        return False
    names = [l.strip().strip("[]").strip() for l in out.splitlines() if l.strip()]
    if name not in names or not os.path.exists("/etc/odbcinst.ini"):
        return False
    section = None
    with open("/etc/odbcinst.ini", encoding="utf-8", errors="replace") as f:
        for line in f:
            s = line.strip()
            if s.startswith("[") and s.endswith("]"):
                section = s[1:-1].strip()
                continue
            if section == name and s.lower().startswith("driver="):
                return os.path.exists(s.split("=", 1)[1].strip())
    return False


def oracle_probe():
    candidates = [ctypes.util.find_library("clntsh")]
    for d in ("/opt/instantclient_19_23", "/opt/instantclient"):
        if os.path.isdir(d):
            candidates.extend(sorted(glob.glob(os.path.join(d, "libclntsh.so*"))))
    return load_first(candidates) is not None


drivers = []
for i in range(gdal.GetDriverCount()):
    drv = gdal.GetDriver(i)
    md = drv.GetMetadata() or {}
    exts = split_exts(md.get("DMD_EXTENSIONS", "") or md.get("DMD_EXTENSION", ""))
    mimes = split_mimes(md.get("DMD_MIMETYPE", ""))
    drivers.append({
        "short_name": drv.ShortName,
        "long_name": drv.LongName,
        "raster": yes(md, "DCAP_RASTER"),
        "vector": yes(md, "DCAP_VECTOR"),
        "multidim": yes(md, "DCAP_MULTIDIM_RASTER"),
        "open": yes(md, "DCAP_OPEN"),
        "create": yes(md, "DCAP_CREATE"),
        "createcopy": yes(md, "DCAP_CREATECOPY"),
        "virtualio": yes(md, "DCAP_VIRTUALIO"),
        "multiple_layers": yes(md, "DCAP_MULTIPLE_VECTOR_LAYERS"),
        "subdatasets": yes(md, "DMD_SUBDATASETS") or yes(md, "DCAP_SUBDATASETS"),
        "extensions": exts,
        "mime": mimes[0] if mimes else "",
        "mimes": mimes,
        "connection_prefix": md.get("DMD_CONNECTION_PREFIX", "") or "",
        "creation_options": options(md.get("DMD_CREATIONOPTIONLIST", "")),
        "open_options": options(md.get("DMD_OPENOPTIONLIST", "")),
        "layer_creation_options": options(md.get("DS_LAYER_CREATIONOPTIONLIST", "")
                                          or md.get("DMD_LAYERCREATIONOPTIONLIST", "")),
    })

libduckdb, adbc, duckdb_spatial = duckdb_probe()
print(json.dumps({
    "gdal_version": gdal.VersionInfo("RELEASE_NAME") or "",
    "driver_count": gdal.GetDriverCount(),
    "helpers": {
        "gpsbabel": shutil.which("gpsbabel") is not None,
        "libduckdb": libduckdb,
        "duckdb_adbc": adbc,
        "duckdb_spatial": duckdb_spatial,
        "duckdb": shutil.which("duckdb") is not None,
        "odbc_driver_18": odbc18_probe(),
        "oracle_instant_client": oracle_probe(),
    },
    "drivers": drivers,
}, separators=(",", ":")))
)PY";

// The drivers the --formats listings of ogrinfo and gdalinfo name, merged.
mirelo::Result<std::unique_ptr<Registry>> DiscoverFromFormats(
    const Tools& tools, const ctx::Context& ctx) {
  // Each tool whose run fails is skipped, so either listing alone is enough; an error is returned
  // only when neither yields any entry.
  std::vector<DumpDriver> parsed;
  for (const char* tool : {"ogrinfo", "gdalinfo"}) {
    ToolRun run = tools.Tool(ctx, "", tool, {"--formats"});
    if (!run.ok()) continue;
    auto entries = ParseFormatsText(run.result.stdout_text);
    parsed.insert(parsed.end(), entries.begin(), entries.end());
  }
  if (parsed.empty()) {
    return Fail(std::string("driver discovery produced no formats"));
  }
  // Merges entries by short name, keeping the first entry's fields and OR-ing the raster and
  // vector flags: a driver listed as vector by ogrinfo and as raster by gdalinfo ends up as both.
  // The map records each name's index in merged, so the first-seen order is kept.
  std::vector<DumpDriver> merged;
  std::map<std::string, size_t> at;
  for (const auto& e : parsed) {
    auto it = at.find(e.short_name);
    if (it == at.end()) {
      at[e.short_name] = merged.size();
      merged.push_back(e);
    } else {
      merged[it->second].raster = merged[it->second].raster || e.raster;
      merged[it->second].vector = merged[it->second].vector || e.vector;
    }
  }
  // The listings carry no probe results, so helpers are nullopt. The count is the number of
  // listing entries before merging, so a driver named by both tools counts twice.
  return std::make_unique<Registry>(
      BuildRegistry(merged, std::nullopt, static_cast<int64_t>(parsed.size())));
}

}  // namespace

// Runs the embedded script with an empty job directory. Truncated output, a failed run, or JSON
// that yields no usable driver list all fall back to the --formats listings.
mirelo::Result<std::unique_ptr<Registry>> DiscoverDrivers(
    const Tools& tools, const ctx::Context& ctx) {
  ToolRun run =
      tools.ToolWithInput(ctx, "", kDumpGDALDrivers, "python3", {"-"});
  if (run.ok() && !run.result.stdout_truncated) {
    const std::string part = ExtractJSON(run.result.stdout_text);
    // Parsing without exceptions gives a discarded value on bad input, which is neither an object
    // nor an array, so control reaches the fallback.
    nlohmann::json j = nlohmann::json::parse(part, nullptr, false);
    if (j.is_object()) {
      auto drivers = j.find("drivers");
      // An object whose drivers member is missing, not an array, or empty is not accepted and
      // falls through to the fallback.
      if (drivers != j.end() && drivers->is_array() && !drivers->empty()) {
        std::vector<DumpDriver> entries;
        for (const auto& e : *drivers) {
          DumpDriver d;
          // Entries that DumpDriverFromJSON rejects are dropped without error.
          if (DumpDriverFromJSON(e, &d)) entries.push_back(std::move(d));
        }
        std::optional<Helpers> helpers;
        if (auto h = j.find("helpers"); h != j.end() && h->is_object()) {
          Helpers m;
          for (auto it = h->begin(); it != h->end(); ++it) {
            // A helper whose value is not a boolean is recorded as false.
            m[it.key()] = it->is_boolean() && it->get<bool>();
          }
          helpers = std::move(m);
        }
        // Without an integer driver_count, the count passed on is 0.
        int64_t count = 0;
        if (auto c = j.find("driver_count");
            c != j.end() && c->is_number_integer()) {
          count = c->get<int64_t>();
        }
        return std::make_unique<Registry>(BuildRegistry(entries, helpers, count));
      }
    } else if (j.is_array() && !j.empty()) {
      std::vector<DumpDriver> entries;
      for (const auto& e : j) {
        DumpDriver d;
        if (DumpDriverFromJSON(e, &d)) entries.push_back(std::move(d));
      }
      return std::make_unique<Registry>(BuildRegistry(
          entries, std::nullopt, static_cast<int64_t>(j.size())));
    }
  }
  return DiscoverFromFormats(tools, ctx);
}

}  // namespace mirelo::gdal
