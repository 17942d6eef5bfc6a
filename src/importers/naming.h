// How a fetched file is named in a job's input directory, and how service
// addresses that must not be downloaded as files are recognised.
#ifndef MIRELO_IMPORTERS_NAMING_H_
#define MIRELO_IMPORTERS_NAMING_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "security/url.h"

namespace mirelo::importers {

// "featureserver", "mapserver" or "wfs" for an ArcGIS or WFS/OGC service
// address (by path segment in any case, or "service=wfs" in the query);
// empty otherwise and for a null address.
std::string ServiceKind(const security::URL* url);
// True when one "/"-separated piece of the path, lower-cased, equals segment.
bool HasPathSegment(std::string_view path, std::string_view segment);

// The file name for a download: the Content-Disposition name, else the last
// segment of the address path, else "download"; an extension is added from
// the first bytes of the file at path (may be empty) or the Content-Type
// when the name has none. Never "upload".
std::string ChooseFilename(std::string_view disposition, const security::URL* url,
                           std::string_view content_type, const std::string& path);
// The sanitised filename (or filename*) parameter, or empty.
std::string FilenameFromDisposition(std::string_view disposition);
// Up to the first 64 bytes of a file; empty when it cannot be read.
std::string ReadPrefix(const std::string& path);
// ".zip", ".tif", ".gpkg" or ".geojson" by magic bytes, else the
// Content-Type's extension, else empty.
std::string SniffExt(std::string_view prefix, std::string_view content_type);
// The extension for a known geodata media type, or empty.
std::string ExtFromContentType(std::string_view content_type);
// dir/name when free, else dir/stem-N.ext for the first free N in 2..999,
// else dir/stem-<nanoseconds>.ext (not tested). Not atomic: create or rename
// the file right after.
std::string UniquePath(const std::string& dir, std::string_view name);
// The last element of a slash-separated name ("." for an empty one), as
// file names are reported.
std::string BaseName(std::string_view name);
// The file's size, 0 when it cannot be examined.
int64_t FileSize(const std::string& path);
// Same host (any case, IPv6 brackets ignored) and the same explicit port
// text; false when either is null.
bool SameHost(const security::URL* a, const security::URL* b);

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_NAMING_H_
