/*
 * Asks GDAL itself, through an embedded Python script run as python3 in the tool environment,
 * which files and directories under an unpacked tree it recognises, then picks the single dataset
 * they stand for. IdentifyTree maps the host directory to its /workspace path, feeds the script on
 * standard input, parses its JSON list and maps the reported paths back to host paths.
 * InfoFromIdentified then filters those entries by the registry, keeps only the outermost ones,
 * and builds dataset::Info from the one left or fails as unsupported or ambiguous.
 */
#include "gdal/identify.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "dataset/info.h"
#include "gdal/catalog.h"
#include "gdal/registry.h"
#include "gdal/tools.h"
#include "strx/ascii.h"

namespace mirelo::gdal {
namespace {

namespace fs = std::filesystem;

// The script walks root top-down and records *.gdb directories as one dataset without descending
// into them. It records a directory GDAL identifies unless its driver is ESRI Shapefile or MapInfo
// File, and records every identified file. Paths are deduplicated by absolute path, identify
// errors on a path are skipped, and one compact JSON array is printed.
constexpr char kIdentifyTree[] = R"PY(
import json
import os
import sys

from osgeo import gdal

gdal.UseExceptions()
gdal.AllRegister()

root = sys.argv[1]
seen = set()
out = []


def record(path, drv):
    if drv is None:
        return
    path = os.path.abspath(path)
    if path in seen:
        return
    seen.add(path)
    md = drv.GetMetadata() or {}
    out.append({"path": path, "driver": drv.ShortName,
                "vector": md.get("DCAP_VECTOR") == "YES",
                "raster": md.get("DCAP_RASTER") == "YES"})


for dirpath, dirnames, filenames in os.walk(root, topdown=True):
    keep = []
    for d in dirnames:
        if d.lower().endswith(".gdb"):
            record(os.path.join(dirpath, d), gdal.IdentifyDriver(os.path.join(dirpath, d)))
        else:
            keep.append(d)
    dirnames[:] = keep
    # A folder of Shapefiles or MapInfo tables is opened by GDAL as one
    # dataset; its files are recorded one by one instead, so that a folder
    # holding several datasets is not taken for a single one.
    try:
        drv = gdal.IdentifyDriver(dirpath)
        if drv is not None and drv.ShortName not in ("ESRI Shapefile", "MapInfo File"):
            record(dirpath, drv)
    except Exception:
        pass
    for f in filenames:
        try:
            record(os.path.join(dirpath, f), gdal.IdentifyDriver(os.path.join(dirpath, f)))
        except Exception:
            pass

print(json.dumps(out, separators=(",", ":")))
)PY";

// Shared failure for an upload with no usable dataset, also used when there is no registry.
encerr::Error NoDataset() {
  return encerr::Error::New("unsupported_format",
                            "The archive does not contain a supported spatial dataset.");
}

}  // namespace

mirelo::Result<std::vector<IdentifiedPath>> IdentifyTree(
    const Tools& tools, const ctx::Context& ctx, const std::string& job_dir,
    const std::string& dir) {
  // Fails with internal_error for a dir outside job_dir, before any tool runs.
  MIRELO_ASSIGN_OR_RETURN(std::string cdir, WorkspacePath(job_dir, dir));
  // The "-" makes python3 read the script from standard input, and cdir becomes the script's
  // sys.argv[1].
  ToolRun run =
      tools.ToolWithInput(ctx, job_dir, kIdentifyTree, "python3", {"-", cdir});
  if (!run.ok()) return Fail(*run.error);
  auto unreadable = [] {
    return encerr::Error::New("unreadable_dataset",
                              "The archive contents could not be identified.");
  };
  // A listing cut at the stdout cap would be partial JSON, so it is rejected here rather than
  // parsed.
  if (run.result.stdout_truncated) return Fail(unreadable());
  // Parsing without exceptions yields a discarded value on bad JSON, which the array check turns
  // into unreadable_dataset.
  nlohmann::json j = nlohmann::json::parse(run.result.stdout_text, nullptr, false);
  if (!j.is_array()) return Fail(unreadable());
  const fs::path job = fs::absolute(job_dir).lexically_normal();
  std::vector<IdentifiedPath> out;
  for (const auto& e : j) {
    if (!e.is_object()) return Fail(unreadable());
    IdentifiedPath p;
    std::string path = e.value("path", "");
    p.driver = e.value("driver", "");
    p.vector = e.value("vector", false);
    p.raster = e.value("raster", false);
    // Container paths go back to host paths. "/workspace" itself is the job dir, and
    // "/workspace/extract/a.shp" drops its 11-character "/workspace/" prefix to become
    // <job>/extract/a.shp. Anything else is kept as reported.
    if (path == "/workspace") {
      p.path = job.string();
    } else if (path.starts_with("/workspace/")) {
      p.path = (job / path.substr(11)).string();
    } else {
      p.path = path;
    }
    out.push_back(std::move(p));
  }
  return out;
}

mirelo::Result<dataset::Info> InfoFromIdentified(
    const Registry* reg, const std::string& root, const std::string& filename,
    int64_t size, const std::vector<IdentifiedPath>& entries) {
  if (reg == nullptr) return Fail(NoDataset());
  std::vector<IdentifiedPath> usable;
  for (const auto& e : entries) {
    const Driver* d = Lookup(reg, e.driver);
    // Unknown drivers, drivers the registry does not mark readable, and sidecar file names
    // (checked lower-cased) are not candidate datasets.
    if (d == nullptr || !d->read) continue;
    if (reg->IsSidecar(strx::Lower(fs::path(e.path).filename().string())))
      continue;
    usable.push_back(e);
  }
  // The outermost dataset wins: a dataset directory hides what GDAL
  // recognised inside it.
  std::vector<IdentifiedPath> kept;
  // The result does not depend on order. An entry under a kept one is skipped, and a later outer
  // entry removes the kept entries beneath it: city.gdb/a.gdbtable followed by city.gdb keeps only
  // city.gdb. The "/" suffix keeps /x/ab from counting as inside /x/a, and equal paths collapse to
  // one.
  for (const auto& e : usable) {
    bool covered = false;
    for (const auto& k : kept) {
      if (k.path == e.path || e.path.starts_with(k.path + "/")) {
        covered = true;
        break;
      }
    }
    if (covered) continue;
    std::erase_if(kept, [&](const IdentifiedPath& k) {
      return k.path.starts_with(e.path + "/");
    });
    kept.push_back(e);
  }
  if (kept.empty()) return Fail(NoDataset());
  // Each dataset is listed relative to root, e.g. <root>/sub/a.shp as "sub/a.shp". A path that
  // cannot be related to root, or lies above it, falls back to its file name.
  if (kept.size() > 1) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& k : kept) {
      fs::path rel = fs::path(k.path).lexically_relative(fs::path(root));
      std::string r = rel.generic_string();
      if (r.empty() || r == ".." || r.starts_with("../")) {
        r = fs::path(k.path).filename().string();
      }
      list.push_back(r);
    }
    return Fail(encerr::Error::New("ambiguous_dataset",
                                   "The archive contains more than one spatial dataset.",
                                   nlohmann::json{{"datasets", list}}));
  }
  const IdentifiedPath& one = kept.front();
  const Driver* d = Lookup(reg, one.driver);
  if (d == nullptr) return Fail(NoDataset());
  dataset::Info info;
  info.format = d->id;
  info.gdal_driver = d->id;
  info.kind = d->kind;
  // A driver of kind both is narrowed by what GDAL reported: vector only gives vector, raster only
  // gives raster, and both or neither leave kind empty.
  if (d->kind == "both") {
    info.kind = one.vector && !one.raster ? "vector"
                : one.raster && !one.vector ? "raster"
                                            : "";
  }
  info.display_name = d->name;
  info.source_path = one.path;
  // size and filename describe the upload as given by the caller, not the chosen dataset.
  info.size = size;
  info.filename = filename;
  return info;
}

}  // namespace mirelo::gdal
