// The downloadable files of a Sync Job's state directory: the current and
// previous GeoPackage and the project's own files, offered by opaque ids
// from an allow-list, never by a path from outside, and confined to the
// state directory through symbolic links too.
//
// Nothing is kept between calls: every listing walks the directory afresh.
#ifndef MIRELO_SYNC_FILES_H_
#define MIRELO_SYNC_FILES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "encerr/result.h"
#include "source/project.h"
#include "timex/timex.h"

namespace mirelo::sync {

struct UserFile {
  std::string id;        // "current", "previous" or "p" and 16 hex digits
  std::string name;      // sanitised
  std::string category;  // "current", "previous" or "project"
  int64_t size = 0;
  timex::TimePoint modified_at{};
  std::string media_type;
  std::string path;  // resolved, never shown
};

nlohmann::json UserFileToJSON(const UserFile& file);

// An open file descriptor, closed with the handle.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct OpenedFile {
  UserFile file;
  std::shared_ptr<FileHandle> handle;
};

std::vector<UserFile> ListUserFiles(const std::string& state_dir, const source::ProjectResource& res);
// Refusals are all "sync_file_not_found" "That file is not available.".
Result<UserFile> ResolveUserFile(const std::string& state_dir, std::string_view id,
                                 const source::ProjectResource& res);
Result<OpenedFile> OpenUserFile(const std::string& state_dir, std::string_view id,
                                const source::ProjectResource& res);

std::string SanitizeDownloadName(std::string_view name);
std::string ContentDisposition(std::string_view name);
std::string MediaTypeForName(std::string_view name);

encerr::Error FileNotAvailable();

}  // namespace mirelo::sync

#endif  // MIRELO_SYNC_FILES_H_
