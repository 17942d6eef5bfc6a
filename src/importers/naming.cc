/*
 * Helpers that name and place files fetched by importers. SniffExt guesses an extension from a
 * file's first bytes and falls back to the Content-Type. ChooseFilename reads that prefix once,
 * then tries the Content-Disposition filename, then the URL's last path segment, and finally
 * "download". UniquePath picks a path in a directory that no existing entry takes. The remaining
 * functions classify URLs by path segment or query, compare hosts and give base names and sizes.
 */
#include "importers/naming.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "importers/media_type.h"
#include "security/filename.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

// A dot anywhere after the last slash counts, including a leading one.
bool HasExt(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return last.find('.') != std::string_view::npos;
}

// Go's path.Base: trailing slashes dropped, the text after the last "/";
// "." for an empty path and "/" for slashes only.
std::string_view PathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return p.empty() ? std::string_view("/") : p;
}

// Uses lstat, so a dangling symlink still counts as taken.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// An empty dir returns the name alone, and no slash is doubled when dir already ends with one.
std::string Join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace

// The path is lowercased but the segment is not, so callers must pass the segment in lowercase.
// For example, "/rest/services/X/FeatureServer/0" matches "featureserver". Outer slashes are
// stripped first, so an empty segment matches only an empty path.
bool HasPathSegment(std::string_view path, std::string_view segment) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string lower = strx::Lower(path);
  std::string_view rest = lower;
  while (true) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash) == segment) return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

// The checks come in priority order. A path with both "featureserver" and "wfs" segments is
// classed as "featureserver", and WFS is also recognised from "service=wfs" anywhere in the
// lowercased query.
std::string ServiceKind(const security::URL* url) {
  if (url == nullptr) return "";
  if (HasPathSegment(url->path, "featureserver")) return "featureserver";
  if (HasPathSegment(url->path, "mapserver")) return "mapserver";
  if (HasPathSegment(url->path, "wfs") ||
      strx::Lower(url->raw_query).find("service=wfs") != std::string::npos) {
    return "wfs";
  }
  return "";
}

// Only the parsed type is compared and parameters are ignored, so "text/csv; charset=utf-8" gives
// ".csv". An unparsable or unknown type gives "".
std::string ExtFromContentType(std::string_view content_type) {
  auto mt = ParseMediaType(content_type);
  if (!mt) return "";
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"text/csv", ".csv"},
      {"application/csv", ".csv"},
      {"image/tiff", ".tif"},
      {"image/geotiff", ".tif"},
      {"application/zip", ".zip"},
      {"application/x-zip-compressed", ".zip"},
      {"application/json", ".geojson"},
      {"application/geo+json", ".geojson"},
      {"application/gml+xml", ".gml"},
      {"application/flatgeobuf", ".fgb"},
      {"application/geopackage+sqlite3", ".gpkg"},
      {"application/vnd.google-earth.kmz", ".kmz"},
      {"application/vnd.google-earth.kml+xml", ".kml"},
  };
  for (const auto& [type, ext] : kTable) {
    if (mt->type == type) return std::string(ext);
  }
  return "";
}

// The magic bytes decide before the header does. Zip is checked first, then both TIFF byte orders,
// then the SQLite header; explicit lengths keep the embedded NULs. Any text whose first non-space
// byte is "{" or "[" becomes ".geojson", plain JSON arrays included.
std::string SniffExt(std::string_view prefix, std::string_view content_type) {
  if (prefix.size() >= 4 && prefix.substr(0, 4) == std::string_view("PK\x03\x04", 4)) {
    return ".zip";
  }
  if (prefix.size() >= 4 && (prefix.substr(0, 4) == std::string_view("II*\0", 4) ||
                             prefix.substr(0, 4) == std::string_view("MM\0*", 4))) {
    return ".tif";
  }
  // "SQLite format 3" is 15 characters, yet 16 bytes are required, covering the header's
  // terminating byte.
  if (prefix.size() >= 16 && prefix.starts_with("SQLite format 3")) return ".gpkg";
  size_t i = prefix.find_first_not_of(" \t\r\n\v\f");
  if (i != std::string_view::npos && (prefix[i] == '{' || prefix[i] == '[')) return ".geojson";
  return ExtFromContentType(content_type);
}

// Reads at most 64 bytes in a single read. An unopenable, empty or unreadable file gives "", which
// leaves SniffExt relying on the content type.
std::string ReadPrefix(const std::string& path) {
  if (path.empty()) return "";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// Quote characters are stripped from both ends before sanitising, and a result of "upload" counts
// as no name.
std::string FilenameFromDisposition(std::string_view disposition) {
  if (disposition.empty()) return "";
  auto mt = ParseMediaType(disposition);
  if (!mt) return "";
  auto it = mt->params.find("filename");
  if (it == mt->params.end()) return "";
  std::string_view name = it->second;
  while (!name.empty() && (name.front() == '"' || name.front() == '\'')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '"' || name.back() == '\'')) name.remove_suffix(1);
  std::string clean = security::SanitizeFilename(name);
  if (clean == "upload") return "";
  return clean;
}

// The Content-Disposition name wins when present. A URL name is used only if it already has an
// extension or one can be sniffed; otherwise naming falls through. For example, ".../data" with
// unrecognised bytes and no known type gives "download", not "data".
std::string ChooseFilename(std::string_view disposition, const security::URL* url,
                           std::string_view content_type, const std::string& path) {
  std::string prefix = ReadPrefix(path);
  if (std::string name = FilenameFromDisposition(disposition); !name.empty()) {
    if (HasExt(name)) return name;
    return name + SniffExt(prefix, content_type);
  }
  if (url != nullptr) {
    std::string escaped = url->EscapedPath();
    std::string_view base = PathBase(escaped);
    std::string decoded(base);
    // The segment is percent-decoded when it decodes cleanly. Otherwise the escaped text is
    // sanitised as it is.
    if (auto d = security::PathUnescape(base)) decoded = *d;
    std::string name = security::SanitizeFilename(decoded);
    if (!name.empty() && name != "upload") {
      if (HasExt(name)) return name;
      if (std::string ext = SniffExt(prefix, content_type); !ext.empty()) return name + ext;
    }
  }
  if (std::string ext = SniffExt(prefix, content_type); !ext.empty()) return "download" + ext;
  return "download" + ExtFromContentType(content_type);
}

// Tries the name itself, then stem-2 through stem-999, and finally a nanosecond timestamp suffix.
// The extension starts at the last dot after the last slash, so "a.tar.gz" becomes "a.tar-2.gz".
std::string UniquePath(const std::string& dir, std::string_view name) {
  std::string first = Join(dir, name);
  if (!Exists(first)) return first;
  std::string_view stem = name, ext;
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 2; n <= 999; ++n) {
    std::string candidate = Join(dir, std::string(stem) + "-" + std::to_string(n) + std::string(ext));
    if (!Exists(candidate)) return candidate;
  }
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return Join(dir, std::string(stem) + "-" + std::to_string(nanos) + std::string(ext));
}

std::string BaseName(std::string_view name) { return std::string(PathBase(name)); }

int64_t FileSize(const std::string& path) {
  struct stat st;
  // Uses stat, so a symlink's target size is reported, and any error reports 0.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

// Hostnames are compared without regard to case and ports exactly. A null on either side never
// matches.
bool SameHost(const security::URL* a, const security::URL* b) {
  if (a == nullptr || b == nullptr) return false;
  return strx::Lower(a->Hostname()) == strx::Lower(b->Hostname()) &&
         a->Port() == b->Port();
}

}  // namespace mirelo::importers
