/*
 * Sorts STAC assets into likely data files and the rest, using roles first, then media type, then
 * file extension. IsNonDataAsset rules out previews, documents and most XML by role or media type.
 * LikelyDataAsset runs that check first, then accepts a data role, a data media type, or a data
 * extension. The extension is read from the filename, else the href's last path segment, else the
 * asset key. ClassifyAsset copies the asset's public fields, fills in filename and title fallbacks
 * and stores the likely_data result.
 */
#include "stac/assets.h"

#include "security/url.h"
#include "strx/ascii.h"

namespace mirelo::stac {
namespace {

// Each role is trimmed and lowercased before an exact match, so " Data " counts as "data".
bool RoleIn(const Asset& a, std::initializer_list<std::string_view> table) {
  for (const auto& r : a.roles) {
    std::string role = strx::Lower(strx::TrimSpace(r));
    for (std::string_view t : table) {
      if (role == t) return true;
    }
  }
  return false;
}

bool NonDataRole(const Asset& a) {
  return RoleIn(a, {"thumbnail", "overview", "metadata", "info", "documentation",
                    "rendered-preview", "visual-overview", "thumbnail-off", "unittests"});
}

bool DataRole(const Asset& a) { return RoleIn(a, {"data", "visual", "reflectance", "radiance"}); }

// Drops parameters after ';': "Image/TIFF; application=geotiff" becomes "image/tiff".
std::string ShortType(std::string_view text) {
  std::string_view t = strx::TrimSpace(text);
  t = strx::TrimSpace(t.substr(0, t.find(';')));
  return strx::Lower(t);
}

bool DataMediaType(std::string_view text) {
  static constexpr std::string_view kData[] = {
      "text/csv", "application/csv", "image/tiff", "image/geotiff", "image/vnd.stac.geotiff",
      "application/geo+json", "application/vnd.geo+json", "application/gml+xml",
      "application/netcdf", "application/x-netcdf", "application/x-parquet",
      "application/vnd.apache.parquet", "application/vnd.apache.geoparquet",
      "application/flatgeobuf", "application/geopackage+sqlite3",
      "application/vnd.google-earth.kml+xml", "application/vnd.google-earth.kmz"};
  std::string type = ShortType(text);
  // The full lowercased text keeps its parameters, so hints such as a geotiff profile still count
  // below.
  std::string whole = strx::Lower(strx::TrimSpace(text));
  for (std::string_view d : kData) {
    if (type == d) return true;
  }
  auto has = [&](std::string_view w) { return whole.find(w) != std::string::npos; };
  // Plain JSON counts only when the full text mentions geo+json or geopackage.
  if (type == "application/json") return has("geo+json") || has("geopackage");
  // Octet-stream and an empty type prove nothing here, so the caller falls back to the extension.
  if (type == "application/octet-stream" || type.empty()) return false;
  return has("geotiff") || has("cloud-optimized") || has("cog") || has("geoparquet") ||
         has("geopackage");
}

bool DataExtension(std::string_view name) {
  std::string n = strx::Lower(strx::TrimSpace(name));
  if (n.ends_with(".ovr") || n.ends_with(".aux.xml")) return false;
  std::string_view last = n;
  // Only the last path segment is checked, so a dot in a folder name such as "v1.2/readme" is not
  // taken as an extension.
  if (size_t slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = last.substr(dot);
  for (std::string_view e : {".tif", ".tiff", ".cog", ".nc", ".csv", ".json", ".geojson", ".gpkg",
                             ".fgb", ".gml", ".kml", ".kmz", ".shp", ".zip", ".parquet"}) {
    if (ext == e) return true;
  }
  return false;
}

}  // namespace

std::string FilenameFromHref(std::string_view href) {
  auto parsed = security::ParseURL(strx::TrimSpace(href));
  if (!parsed) return "";
  std::string path = parsed->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Trailing slashes are stripped first, so ".../scene.tif/" yields "scene.tif".
  std::string seg = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (auto decoded = security::PathUnescape(seg)) seg = *decoded;
  seg = strx::Trim(seg);
  if (seg == "." || seg == "/") return "";
  return seg;
}

bool IsNonDataAsset(const Asset& a) {
  if (NonDataRole(a)) return true;
  std::string type = ShortType(a.media_type);
  for (std::string_view t : {"image/png", "image/gif", "image/jpg", "image/jpeg", "image/webp",
                             "text/html", "text/plain", "application/pdf"}) {
    if (type == t) return true;
  }
  // XML types count as non-data unless a data role says otherwise. application/gml+xml is also in
  // DataMediaType's list, but this check runs first.
  if (type == "text/xml" || type == "application/xml" || type == "application/gml+xml") {
    return !DataRole(a);
  }
  return false;
}

bool LikelyDataAsset(const Asset& a) {
  if (IsNonDataAsset(a)) return false;
  if (DataRole(a)) return true;
  if (DataMediaType(a.media_type)) return true;
  std::string name = strx::Trim(a.filename);
  // Filename, then the href's last segment, then the asset key, is the order used to find an
  // extension.
  if (name.empty()) name = FilenameFromHref(a.href);
  if (name.empty()) name = strx::Trim(a.key);
  return DataExtension(name);
}

AssetInfo ClassifyAsset(const Asset& a) {
  AssetInfo out;
  out.key = a.key;
  out.media_type = a.media_type;
  out.roles = a.roles;
  out.filename = a.filename.empty() ? FilenameFromHref(a.href) : a.filename;
  // Title falls back to the filename, then to the key.
  out.title = !a.title.empty() ? a.title : !out.filename.empty() ? out.filename : a.key;
  out.likely_data = LikelyDataAsset(a);
  return out;
}

}  // namespace mirelo::stac
