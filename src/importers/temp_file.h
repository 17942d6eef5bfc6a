// A temporary download file in a job's input directory, removed on
// destruction unless kept (renamed into place).
#ifndef MIRELO_IMPORTERS_TEMP_FILE_H_
#define MIRELO_IMPORTERS_TEMP_FILE_H_

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "encerr/result.h"
#include "storage/fsutil.h"

namespace mirelo::importers {

class TempFile {
 public:
  TempFile() = default;
  ~TempFile() {
    // Only an early return leaves the file open, and then it is unlinked.
    (void)Close();
    if (!path_.empty() && !kept_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // dir/<prefix><random>, created 0600 and open for writing.
  Status Create(const std::string& dir, std::string_view prefix) {
    std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX";
    fd_ = ::mkstemp(tmpl.data());
    if (fd_ < 0) return Fail(storage::PathError("create temp", tmpl, errno));
    path_ = tmpl;
    return Ok();
  }
  Status Close() {
    if (fd_ < 0) return Ok();
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Fail(storage::PathError("close", path_, errno));
    return Ok();
  }
  void Keep() { kept_ = true; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
  bool kept_ = false;
};

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_TEMP_FILE_H_
