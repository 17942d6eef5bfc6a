// Streaming multipart/form-data parsing: the body is read in chunks, file
// parts are written straight to files, other fields are kept in memory up
// to a cap. Nothing of an upload is held in memory whole.
#ifndef MIRELO_API_MULTIPART_H_
#define MIRELO_API_MULTIPART_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace mirelo::api {

struct MultipartOptions {
  // Where file parts are written; it must exist. The files are named
  // "upload-<n>", never after the client's file name.
  std::string dir;
  // Largest file part; a larger one fails with "multipart: request body too
  // large" (IsTooLarge). 0: no cap beyond the request's own.
  std::uint64_t max_file_bytes = 0;
  // Sum of all non-file field values kept in memory.
  std::size_t max_field_bytes = 1 << 20;
  // Headers of one part.
  std::size_t max_part_header_bytes = 16 * 1024;
};

struct UploadedFile {
  std::string field;         // the form field name
  std::string filename;      // the client's file name, directories removed
  std::string content_type;  // the part's Content-Type, may be empty
  std::string path;          // where it was written
  std::uint64_t size = 0;
};

struct MultipartForm {
  std::map<std::string, std::vector<std::string>> values;
  std::vector<UploadedFile> files;

  // The first value of a field, or "".
  std::string Value(std::string_view name) const;
  // The first file of a field, or nullptr.
  const UploadedFile* File(std::string_view name) const;
};

// The boundary of a multipart/form-data Content-Type; fails for any other
// media type or when the parameter is missing.
Result<std::string> MultipartBoundary(std::string_view content_type);

// Parses the body from `read` (returning 0 at its end). On failure the
// files written so far are removed.
Result<MultipartForm> ParseMultipartStream(
    std::string_view boundary, const MultipartOptions& options,
    const std::function<Result<std::size_t>(char*, std::size_t)>& read);

}  // namespace mirelo::api

#endif  // MIRELO_API_MULTIPART_H_
