/*
 * Reads the resource list of a CKAN package and decides, for each resource, whether it probably
 * holds data, which file name and format to show, and whether to fetch its link directly or use
 * the datastore dump. ParseResources builds Resource values with a filename hint. ClassifyResource
 * adds the display format and likely_data, and LooksDownloadable and UseDatastoreDump choose the
 * fetch path. Formats pass through NormFormat and media types through MediaType, so case, spaces
 * and parameters do not change a verdict.
 */
#include "ckan/resources.h"

#include <algorithm>
#include <set>

#include "ckan/values.h"
#include "security/filename.h"
#include "security/url.h"
#include "strx/ascii.h"

namespace mirelo::ckan {
namespace {

// Names are lowercase without a dot, the form NormFormat and extension checks compare against. The
// set is built once on first call and never freed.
const std::set<std::string>& DataFormats() {
  static const auto* s = new std::set<std::string>{
      "csv", "tsv", "geojson", "json", "gpkg", "geopackage", "shp", "shapefile", "zip", "kml",
      "kmz", "gml", "tif", "tiff", "geotiff", "geotif", "cog", "parquet", "geoparquet", "fgb",
      "flatgeobuf", "nc", "netcdf", "sqlite", "spatialite", "gpx", "osm", "pbf", "las", "laz",
      "xyz", "asc", "img", "jp2", "hdf", "hdf5", "dwg", "dxf", "gdb", "filegdb", "fgdb", "wkt",
      "wkb", "tab", "mif", "mid"};
  return *s;
}

// "xml" is listed here, so a resource whose format is XML is always treated as non-data.
const std::set<std::string>& NonDataFormats() {
  static const auto* s = new std::set<std::string>{
      "pdf", "html", "htm", "png", "jpg", "jpeg", "gif", "webp", "svg", "doc", "docx", "ppt",
      "pptx", "txt", "rdf", "rss", "ics", "xml", "iso", "iso19139", "fgdc"};
  return *s;
}

const std::set<std::string>& DataMediaTypes() {
  static const auto* s = new std::set<std::string>{
      "text/csv", "application/csv", "text/tab-separated-values", "application/geo+json",
      "application/vnd.geo+json", "application/geopackage+sqlite3", "application/x-sqlite3",
      "image/tiff", "image/geotiff", "image/vnd.stac.geotiff", "application/x-parquet",
      "application/vnd.apache.parquet", "application/vnd.apache.geoparquet",
      "application/flatgeobuf", "application/vnd.google-earth.kml+xml",
      "application/vnd.google-earth.kmz", "application/gml+xml", "application/x-netcdf",
      "application/netcdf", "application/zip", "application/x-zip-compressed",
      "application/x-shapefile"};
  return *s;
}

// Lowers the text, trims it, removes every space and a leading dot, then folds aliases: "Esri
// Shapefile" becomes "esrishapefile" and then "shp", ".GeoJSON" becomes "geojson".
std::string NormFormat(std::string_view text) {
  std::string f = strx::Lower(strx::TrimSpace(text));
  std::erase(f, ' ');
  if (f.starts_with('.')) f.erase(0, 1);
  if (f == "shape" || f == "shp.zip" || f == "esrishapefile") return "shp";
  if (f == "geotif" || f == "geotiff") return "geotiff";
  if (f == "geopackage") return "gpkg";
  return f;
}

// Keeps the trimmed, lowered part before any ";": "text/html; charset=utf-8" becomes "text/html".
std::string MediaType(std::string_view text) {
  std::string_view t = strx::TrimSpace(text);
  return strx::Lower(strx::TrimSpace(t.substr(0, t.find(';'))));
}

bool DataFormat(std::string_view f) { return DataFormats().contains(NormFormat(f)); }
bool NonDataFormat(std::string_view f) { return NonDataFormats().contains(NormFormat(f)); }

// First an exact match on the bare type, then a search for a few substrings anywhere in the whole
// lowered text, parameters included.
bool DataMediaType(std::string_view text) {
  if (DataMediaTypes().contains(MediaType(text))) return true;
  std::string whole = strx::Lower(strx::TrimSpace(text));
  for (std::string_view w : {"geotiff", "geo+json", "geopackage", "geoparquet", "cloud-optimized"}) {
    if (whole.find(w) != std::string::npos) return true;
  }
  return false;
}

// The extension of a name's last "/" element, dot included.
std::string Extension(std::string_view name) {
  // A last element with no dot gives "", and a trailing dot gives just ".".
  std::string_view last = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(last.substr(dot));
}

// The size check rejects a bare trailing dot, and the lookup drops the dot, so "roads.CSV" matches
// "csv".
bool DataExtension(std::string_view name) {
  std::string ext = Extension(strx::Lower(strx::TrimSpace(name)));
  return ext.size() > 1 && DataFormats().contains(ext.substr(1));
}

// A resource is non-data when its type, format or media type says so. An XML media type counts as
// non-data only when the format is not a data format, which keeps "GML" with application/xml as
// data.
bool IsNonDataResource(const Resource& r) {
  static const std::set<std::string> kTypes = {"documentation", "docs", "metadata",
                                               "visualization", "image", "thumbnail", "example"};
  if (kTypes.contains(strx::Lower(strx::TrimSpace(r.resource_type)))) return true;
  if (NonDataFormat(r.format)) return true;
  static const std::set<std::string> kMedia = {
      "text/html", "text/plain", "image/png", "image/gif", "image/jpg", "image/jpeg", "image/webp",
      "image/svg+xml", "application/pdf", "application/msword",
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document"};
  std::string mt = MediaType(r.media_type);
  if (kMedia.contains(mt)) return true;
  return (mt == "text/xml" || mt == "application/xml") && !DataFormat(r.format);
}

// The non-data verdict is checked first, then positive evidence (datastore, format, media type).
// Failing both, the extension decides: the filename hint's when one is set, else the link's last
// element.
bool LikelyDataResource(const Resource& r) {
  if (IsNonDataResource(r)) return false;
  if (r.datastore_active || DataFormat(r.format) || DataMediaType(r.media_type)) return true;
  if (!strx::IsBlank(r.filename)) return DataExtension(r.filename);
  return DataExtension(FilenameFromHref(r.url));
}

// Uses the trimmed format as typed, else the media type unless it is octet-stream, else the
// filename's lowered extension without its dot.
std::string DisplayFormat(const Resource& r) {
  if (!strx::IsBlank(r.format)) return strx::Trim(r.format);
  std::string mt = MediaType(r.media_type);
  if (!mt.empty() && mt != "application/octet-stream") return mt;
  std::string ext = Extension(strx::Lower(r.filename));
  return ext.empty() ? "" : ext.substr(1);
}

// An empty name and "upload" both count as having no real name.
bool Usable(const std::string& name) { return !name.empty() && name != "upload"; }

// True when the resource type is "api" or the format is one of api, wms, wfs or wcs.
bool IsServiceLike(const Resource& r) {
  std::string f = strx::Lower(strx::TrimSpace(r.format));
  return strx::Lower(strx::TrimSpace(r.resource_type)) == "api" || f == "api" || f == "wms" ||
         f == "wfs" || f == "wcs";
}

}  // namespace

// Takes the link's last path element, drops trailing slashes, decodes it when percent-decoding
// succeeds, and sanitizes the result. A blank or unparsable link gives "". A link with no path
// hands "." to the sanitizer, and a bare "/" hands "/".
std::string FilenameFromHref(std::string_view link) {
  std::string_view t = strx::TrimSpace(link);
  if (t.empty()) return "";
  auto parsed = security::ParseURL(t);
  if (!parsed) return "";
  std::string path = parsed->path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string last;
  if (path.empty()) {
    last = ".";
  } else if (path == "/") {
    last = "/";
  } else {
    last = path.substr(path.rfind('/') + 1);
  }
  if (auto decoded = security::PathUnescape(last)) last = *decoded;
  return security::SanitizeFilename(last);
}

// Backslashes in the name count as separators. Choices in order: the name's last element when it
// is usable and has an extension, then the link's element with an extension, then the name plus
// the format's extension, then the link's element plus it. A blank link element gives "". "roads"
// with "Esri Shapefile" gives "roads.zip".
std::string FilenameHint(std::string_view name, std::string_view format, std::string_view link) {
  std::string n = strx::Trim(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  std::string a = security::SanitizeFilename(n.substr(n.rfind('/') == std::string::npos ? 0 : n.rfind('/') + 1));
  std::string ext = ExtForFormat(format);
  if (Usable(a) && !Extension(a).empty()) return a;
  std::string b = FilenameFromHref(link);
  if (!b.empty() && !Extension(b).empty() && Usable(b)) return b;
  if (Usable(a)) return a + ext;
  if (strx::IsBlank(b)) return "";
  return b + ext;
}

// json and geojson both map to ".geojson". Any format not listed, such as "xlsx", gives "".
std::string ExtForFormat(std::string_view format) {
  std::string f = NormFormat(format);
  if (f == "csv") return ".csv";
  if (f == "tsv") return ".tsv";
  if (f == "gml") return ".gml";
  if (f == "kml") return ".kml";
  if (f == "kmz") return ".kmz";
  if (f == "zip" || f == "shp" || f == "shapefile") return ".zip";
  if (f == "tif" || f == "tiff" || f == "geotiff" || f == "cog") return ".tif";
  if (f == "gpkg") return ".gpkg";
  if (f == "json" || f == "geojson") return ".geojson";
  if (f == "parquet" || f == "geoparquet") return ".parquet";
  return "";
}

// The name falls back to title, the media type to mimetype_inner and last_modified to created.
// Entries without an id are skipped.
std::vector<Resource> ParseResources(const nlohmann::json& value) {
  std::vector<Resource> out;
  if (!value.is_array()) return out;
  size_t n = 0;
  for (const auto& e : value) {
    // n counts every element before filtering, so non-objects and blank ids still use up part of
    // the 200.
    if (n++ >= 200) break;
    if (!e.is_object()) continue;
    Resource r;
    r.id = AsString(Member(e, "id"));
    if (r.id.empty()) continue;
    r.name = AsString(Member(e, "name"));
    if (r.name.empty()) r.name = AsString(Member(e, "title"));
    r.description = ClipDescription(AsString(Member(e, "description")));
    r.format = AsString(Member(e, "format"));
    r.media_type = AsString(Member(e, "mimetype"));
    if (r.media_type.empty()) r.media_type = AsString(Member(e, "mimetype_inner"));
    r.size = AsInt64(Member(e, "size"));
    r.last_modified = AsString(Member(e, "last_modified"));
    if (r.last_modified.empty()) r.last_modified = AsString(Member(e, "created"));
    r.resource_type = AsString(Member(e, "resource_type"));
    r.url = AsString(Member(e, "url"));
    r.url_type = AsString(Member(e, "url_type"));
    r.datastore_active = AsBool(Member(e, "datastore_active"));
    r.filename = FilenameHint(r.name, r.format, r.url);
    out.push_back(std::move(r));
  }
  return out;
}

// The name falls back to the filename hint, then to the id.
ResourceInfo ClassifyResource(const Resource& r) {
  ResourceInfo i;
  i.id = r.id;
  i.name = !r.name.empty() ? r.name : !r.filename.empty() ? r.filename : r.id;
  i.description = r.description;
  i.format = DisplayFormat(r);
  i.media_type = r.media_type;
  i.size = r.size;
  i.last_modified = r.last_modified;
  i.resource_type = r.resource_type;
  i.datastore_active = r.datastore_active;
  i.filename = r.filename;
  i.likely_data = LikelyDataResource(r);
  return i;
}

// Only http or https links with a host qualify, and non-data resources are refused. A data
// extension in the link's file name accepts. Otherwise an extensionless "/resource/" page or
// extensionless datastore link is refused, a data format or media type accepts, and a service-like
// resource is refused. Anything left is accepted. A WMS linking "roads.csv" is accepted at the
// extension check, before the service check is reached.
bool LooksDownloadable(const Resource& r) {
  auto parsed = security::ParseURL(strx::TrimSpace(r.url));
  if (strx::IsBlank(r.url) || !parsed || parsed->scheme.empty() || parsed->host.empty() ||
      (parsed->scheme != "http" && parsed->scheme != "https")) {
    return false;
  }
  if (NonDataFormat(r.format) || IsNonDataResource(r)) return false;
  if (DataExtension(strx::Lower(FilenameFromHref(r.url)))) return true;
  std::string p = strx::Lower(parsed->path);
  bool no_ext = Extension(p).empty();
  if (p.find("/resource/") != std::string::npos && no_ext) return false;
  if (r.datastore_active && no_ext) return false;
  if (DataFormat(r.format) || DataMediaType(r.media_type)) return true;
  if (IsServiceLike(r)) return false;
  return true;
}

// The dump is used only for a datastore resource whose link is not a direct file, such as
// "/dataset/x/resource/abc".
bool UseDatastoreDump(const Resource& r) { return r.datastore_active && !LooksDownloadable(r); }

}  // namespace mirelo::ckan
