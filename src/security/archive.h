// Zip archives in and out of a job's directories.
//
// ExtractZip unpacks an uploaded archive under limits, refusing unsafe entry
// paths, symbolic links and over-size archives before anything is written;
// ZipDirectory packs a result tree into an archive for download.
#ifndef MIRELO_SECURITY_ARCHIVE_H_
#define MIRELO_SECURITY_ARCHIVE_H_

#include <cstdint>
#include <string>

#include "encerr/result.h"

namespace mirelo::security {

struct ZipLimits {
  // Largest number of entries in the archive's directory (directory entries
  // included); zero or less: no limit.
  int max_files = 0;
  // Largest sum of the entries' recorded uncompressed sizes in bytes; zero
  // or less: no limit. An entry that turns out longer than it records is
  // refused while it is copied.
  int64_t max_uncompressed = 0;
};

// Unpacks the archive into dest (created with its parents, 0750). Files are
// written 0640; stored permissions, owners and times are ignored.
//
// Coded errors: "archive_invalid" (unreadable archive, symbolic link, entry
// data unreadable, short, over-long or failing its CRC), "archive_too_large"
// (too many entries, recorded sizes above the limit) and "path_traversal"
// (an entry name that would land outside dest). Count, size, link and path
// checks all run before the first entry is written; a failure while writing leaves
// what was extracted so far for the caller to discard.
Status ExtractZip(const std::string& archive, const std::string& dest,
                  const ZipLimits& limits);

// Writes every file under dir into a new archive (created or truncated,
// 0640): slash-separated relative names in lexical walk order, deflate, DOS
// date and time zero, no permissions, no entries for directories. A file
// whose real location lies outside dir fails with
// "refusing to zip path outside directory".
Status ZipDirectory(const std::string& dir, const std::string& archive);

}  // namespace mirelo::security

#endif  // MIRELO_SECURITY_ARCHIVE_H_
