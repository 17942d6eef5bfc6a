/*
 * Finds the one spatial dataset in an upload and describes it as an Info. A .zip is extracted and
 * its tree walked for candidates: dataset directories, Shapefiles by their .shp, and any other
 * file the catalog (or, without one, the built-in extension table) identifies, with companion
 * files skipped; exactly one candidate must remain. A .shp, whether uploaded or found in an
 * archive, must have its .shx and .dbf beside it, which ValidateShapefileSet checks. Any other
 * upload is identified by the extension of the name the user gave.
 */
#include "dataset/location.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "security/archive_walk.h"
#include "strx/ascii.h"

namespace mirelo::dataset {
namespace {

using encerr::Error;

struct DriverKind {
  std::string_view driver;
  std::string_view kind;
};

// Identification when no driver registry is at hand.
const std::unordered_map<std::string_view, DriverKind>& FallbackTable() {
  // Keys are lower-case extensions with their dot, matching what FallbackIdentify builds from Ext;
  // the table is built once and never freed.
  static const auto* table = new std::unordered_map<std::string_view, DriverKind>{
      {".arrow", {"Arrow", "vector"}},
      {".asc", {"AAIGrid", "raster"}},
      {".csv", {"CSV", "vector"}},
      {".dxf", {"DXF", "vector"}},
      {".fgb", {"FlatGeobuf", "vector"}},
      {".gdb", {"OpenFileGDB", "vector"}},
      {".geojson", {"GeoJSON", "vector"}},
      {".gml", {"GML", "vector"}},
      {".gpkg", {"GPKG", "both"}},
      {".gpx", {"GPX", "vector"}},
      {".grd", {"AAIGrid", "raster"}},
      {".h5", {"HDF5", "raster"}},
      {".hdf5", {"HDF5", "raster"}},
      {".he5", {"HDF5", "raster"}},
      {".img", {"HFA", "raster"}},
      {".j2k", {"JP2OpenJPEG", "raster"}},
      {".jp2", {"JP2OpenJPEG", "raster"}},
      {".jpeg", {"JPEG", "raster"}},
      {".jpg", {"JPEG", "raster"}},
      {".json", {"GeoJSON", "vector"}},
      {".kml", {"KML", "vector"}},
      {".kmz", {"KML", "vector"}},
      {".mbtiles", {"MBTiles", "raster"}},
      {".mif", {"MapInfo File", "vector"}},
      {".nc", {"netCDF", "raster"}},
      {".ods", {"ODS", "vector"}},
      {".parquet", {"Parquet", "vector"}},
      {".png", {"PNG", "raster"}},
      {".shp", {"ESRI Shapefile", "vector"}},
      {".sqlite", {"SQLite", "vector"}},
      {".tab", {"MapInfo File", "vector"}},
      {".tif", {"GTiff", "raster"}},
      {".tiff", {"GTiff", "raster"}},
      {".vrt", {"VRT", "raster"}},
      {".webp", {"WEBP", "raster"}},
      {".xlsx", {"XLSX", "vector"}},
  };
  return *table;
}

constexpr std::array<std::string_view, 3> kRequiredShapefileExts = {
    ".shp", ".shx", ".dbf"};
constexpr std::array<std::string_view, 2> kOptionalShapefileExts = {".prj",
                                                                    ".cpg"};

const std::set<std::string_view>& ShapefileCompanionExts() {
  // A file with any of these extensions counts as a companion wherever it sits, whether or not a
  // matching .shp exists; .xml is among them.
  static const auto* exts = new std::set<std::string_view>{
      ".shx", ".dbf", ".prj", ".cpg", ".qpj", ".sbn", ".sbx", ".fbn",
      ".fbx", ".ain", ".aih", ".ixs", ".mxs", ".atx", ".xml", ".qix"};
  return *exts;
}

const std::set<std::string_view>& OtherCompanionExts() {
  static const auto* exts = new std::set<std::string_view>{
      ".tfw", ".tifw", ".jgw", ".pgw", ".wld", ".ovr", ".rrd", ".aux"};
  return *exts;
}

// From the last dot after the last slash to the end; empty without a dot.
std::string_view Ext(std::string_view path) {
  // The backward scan stops at the first slash, so "a.d/file" has no extension and "x.tar.gz"
  // gives ".gz".
  for (size_t i = path.size(); i > 0; --i) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

// The last slash-separated element, trailing slashes ignored.
std::string Base(std::string_view path) {
  // For example, "a/b/" gives "b", "" gives "." and "///" gives "/".
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Dir(std::string_view path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare name such as "roads.shp" has an empty parent, which maps to the current directory.
  if (parent.empty()) return ".";
  return parent.lexically_normal().string();
}

bool EqualFold(std::string_view a, std::string_view b) {
  icu::UnicodeString ua = icu::UnicodeString::fromUTF8(
      icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
  icu::UnicodeString ub = icu::UnicodeString::fromUTF8(
      icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
  // Uses ICU default case folding on UTF-8, so stems that differ only in the case of non-ASCII
  // letters still match.
  return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

bool Exists(const std::string& path) {
  struct stat st;
  // Uses lstat, so a symbolic link counts as existing even when its target does not.
  return ::lstat(path.c_str(), &st) == 0;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  // stat follows links, and a path it cannot read reports size 0 instead of failing.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

Identification FallbackIdentify(std::string_view name) {
  auto it = FallbackTable().find(strx::Lower(Ext(name)));
  if (it == FallbackTable().end()) return {};
  return {std::string(it->second.driver), std::string(it->second.kind), true};
}

Identification Identify(const Catalog* catalog, std::string_view name) {
  // A catalog's answer is final even when it finds nothing; the table is used only when there is
  // no catalog.
  if (catalog != nullptr) return catalog->IdentifyFile(name);
  return FallbackIdentify(name);
}

bool IsSidecarName(const std::string& path, const Catalog* catalog) {
  std::string base = Base(path);
  if (catalog != nullptr && catalog->IsSidecar(base)) return true;
  std::string ext = strx::Lower(Ext(path));
  if (ShapefileCompanionExts().contains(ext)) return true;
  if (ext == ".map" || ext == ".id" || ext == ".ind" || ext == ".mid") {
    return true;
  }
  // A .dat counts as a companion only when a MapInfo .tab with the same stem and an all-lower or
  // all-upper extension sits beside it; otherwise it goes on to identification.
  if (ext == ".dat") {
    std::string stem = path.substr(0, path.size() - ext.size());
    return Exists(stem + ".tab") || Exists(stem + ".TAB");
  }
  std::string lower_base = strx::Lower(base);
  if (lower_base.ends_with(".shp.xml") || lower_base.ends_with(".aux.xml")) {
    return true;
  }
  return OtherCompanionExts().contains(ext);
}

// path is as the walk reported it; rel is the same path relative to the walk's root and is used in
// the ambiguous_dataset details.
struct Candidate {
  std::string path;
  std::string rel;
  std::string driver;
  std::string kind;
};

Result<std::vector<Candidate>> FindCandidates(const std::string& root,
                                              const Catalog* catalog) {
  const std::string root_base = Base(root);
  const std::filesystem::path root_path(root);
  std::vector<Candidate> out;
  // Holds lower-cased paths without their extension, so "Roads.SHP" and "roads.shp" in one
  // directory count as one Shapefile.
  std::set<std::string> shp_keys;
  MIRELO_RETURN_IF_ERROR(security::WalkTree(
      root, [&](const security::WalkEntry& e) -> Result<security::WalkAction> {
        std::string rel = std::filesystem::path(e.path)
                              .lexically_relative(root_path)
                              .string();
        if (e.IsDir()) {
          bool dataset_dir =
              (catalog != nullptr && catalog->IsDatasetDir(e.name)) ||
              strx::Lower(e.name).ends_with(".gdb");
          // A dataset directory named like the root's base name is walked into instead of being
          // taken as a candidate.
          if (dataset_dir && e.name != root_base) {
            // Every dataset directory is recorded with the OpenFileGDB driver, including
            // directories the catalog recognised.
            out.push_back({e.path, rel, "OpenFileGDB", "vector"});
            // Skipping the directory keeps the files inside it from becoming candidates of their
            // own.
            return security::WalkAction::kSkipDir;
          }
          // A directory that holds hdr.adf is taken as one raster coverage for the AIG driver.
          if (Exists(e.path + "/hdr.adf")) {
            out.push_back({e.path, rel, "AIG", "raster"});
            return security::WalkAction::kSkipDir;
          }
          return security::WalkAction::kContinue;
        }
        std::string ext = strx::Lower(Ext(e.path));
        // A .shp is handled before the companion check, so its .shx, .dbf and other companions are
        // skipped there while the .shp itself becomes the candidate.
        if (ext == ".shp") {
          std::string key =
              strx::Lower(e.path.substr(0, e.path.size() - ext.size()));
          if (shp_keys.insert(key).second) {
            out.push_back({e.path, rel, "ESRI Shapefile", "vector"});
          }
          return security::WalkAction::kContinue;
        }
        if (IsSidecarName(e.path, catalog)) {
          return security::WalkAction::kContinue;
        }
        Identification id = Identify(catalog, e.path);
        if (id.found) out.push_back({e.path, rel, id.driver, id.kind});
        return security::WalkAction::kContinue;
      }));
  return out;
}

Info MakeInfo(std::string driver, std::string kind, std::string source_path,
              int64_t size, std::string filename) {
  Info info;
  info.format = driver;
  info.display_name = driver;
  info.gdal_driver = std::move(driver);
  info.kind = std::move(kind);
  info.source_path = std::move(source_path);
  info.size = size;
  info.filename = std::move(filename);
  return info;
}

Result<Info> LocateExtracted(const std::string& dir,
                             const std::string& archive_name,
                             int64_t archive_size, const Catalog* catalog) {
  MIRELO_ASSIGN_OR_RETURN(std::vector<Candidate> candidates,
                          FindCandidates(dir, catalog));
  // Zero candidates and more than one are both failures; for more than one, the details list the
  // relative paths in walk order.
  if (candidates.empty()) {
    return Fail(Error::New(
        "unsupported_format",
        "The archive does not contain a supported spatial dataset."));
  }
  if (candidates.size() > 1) {
    nlohmann::json rels = nlohmann::json::array();
    for (const Candidate& c : candidates) rels.push_back(c.rel);
    return Fail(Error::New("ambiguous_dataset",
                           "The archive contains more than one spatial dataset.",
                           {{"datasets", rels}}));
  }
  const Candidate& c = candidates.front();
  // A Shapefile found in the archive must have its required companions too; the candidate's
  // directory is read for them.
  if (strx::Lower(Ext(c.path)) == ".shp") {
    MIRELO_RETURN_IF_ERROR(ValidateShapefileSet(c.path));
  }
  // Size and filename are the archive's, while source_path points at the extracted dataset.
  return MakeInfo(c.driver, c.kind, c.path, archive_size, archive_name);
}

}  // namespace

Result<ShapefileSet> ValidateShapefileSet(const std::string& shp,
                                          ShapefileSet* incomplete) {
  ShapefileSet set;
  set.shp = shp;
  set.dir = Dir(shp);
  std::string base = Base(shp);
  // The stem is the base name without its last extension; for example, "Roads.SHP" gives "Roads".
  set.stem = base.substr(0, base.size() - Ext(base).size());

  DIR* d = ::opendir(set.dir.c_str());
  if (d == nullptr) {
    return Fail(Error::New("unreadable_dataset",
                           "The Shapefile directory could not be read."));
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  // Sorting fixes which name wins when two differ only in the case of their extension: by_ext
  // keeps the later one, so of "a.SHP" and "a.shp" the entry is "a.shp".
  std::sort(names.begin(), names.end());

  std::map<std::string, std::string> by_ext;
  for (const std::string& name : names) {
    struct stat st;
    std::string path = set.dir + "/" + name;
    // Entries are judged by lstat, so only real directories are skipped and a symbolic link to a
    // directory is treated like a file.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    std::string_view ext = Ext(name);
    // A name whose part before the last extension case-folds to the stem belongs to the set, so
    // "ROADS.DBF" matches the stem "roads".
    if (!EqualFold(std::string_view(name).substr(0, name.size() - ext.size()),
                   set.stem)) {
      continue;
    }
    set.present.push_back(name);
    by_ext[strx::Lower(ext)] = name;
  }
  for (std::string_view ext : kRequiredShapefileExts) {
    if (!by_ext.contains(std::string(ext))) {
      // Missing names are built from the .shp's own stem and the lower-case extension; for
      // example, stem "roads" with no .shx gives "roads.shx".
      set.missing.push_back(set.stem + std::string(ext));
    }
  }
  for (std::string_view ext : kOptionalShapefileExts) {
    if (auto it = by_ext.find(std::string(ext)); it != by_ext.end()) {
      set.optional.push_back(it->second);
    }
  }
  // incomplete is filled only on failure, so a caller can still see which files were present and
  // which were missing.
  if (set.missing.empty()) return set;
  Error err = Error::New("incomplete_shapefile", "The Shapefile is incomplete.",
                         {{"missing", set.missing}});
  if (incomplete != nullptr) *incomplete = std::move(set);
  return Fail(err);
}

Result<Info> LocateAfterUpload(const std::string& stored,
                               const std::string& extract_dir,
                               std::string_view filename,
                               const security::ZipLimits& limits,
                               const Catalog* catalog) {
  // The extension and base name come from the filename the user gave, not from the stored path.
  const std::string ext = strx::Lower(Ext(filename));
  const int64_t size = FileSize(stored);
  const std::string base = Base(filename);
  if (ext == ".zip") {
    // The archive is extracted under the given limits before any walking starts; an extraction
    // error is returned unchanged.
    MIRELO_RETURN_IF_ERROR(security::ExtractZip(stored, extract_dir, limits));
    return LocateExtracted(extract_dir, base, size, catalog);
  }
  if (ext == ".shp") {
    // A .shp upload is checked for companions in the stored file's directory and does not go
    // through the catalog.
    MIRELO_RETURN_IF_ERROR(ValidateShapefileSet(stored));
    return MakeInfo("ESRI Shapefile", "vector", stored, size, base);
  }
  Identification id = Identify(catalog, filename);
  if (!id.found) {
    // The details carry only the base name, not the stored path.
    return Fail(Error::New("unsupported_format",
                           "This file format is not supported.",
                           {{"filename", base}}));
  }
  return MakeInfo(id.driver, id.kind, stored, size, base);
}

}  // namespace mirelo::dataset
