// A temporary download file in a job's input directory, removed on
// destruction unless kept (renamed into place).
#ifndef MIRELO_IMPORTERS_TEMP_FILE_H_
#define MIRELO_IMPORTERS_TEMP_FILE_H_

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "encerr/error.h"
#include "encerr/result.h"
#include "importers/naming.h"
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

// Where a download landed in a job's input directory.
struct Landed {
  std::string path;
  std::string name;
};

// Downloads into <job_dir>/input: fetch writes the body to a fresh temporary
// file (<prefix><random>) and its failure comes back as it is; once the file
// is closed, name chooses the file name from the temporary path (content
// sniffing) and the file moves to a unique path of that name. Failures of
// the file system are internal errors.
inline mirelo::Result<Landed> DownloadIntoInput(const std::string& job_dir, std::string_view prefix,
                                        const std::function<Status(int fd)>& fetch,
                                        const std::function<std::string(const std::string&)>& name) {
  const std::string input = job_dir + "/input";
  if (auto made = storage::MkdirAll(input, 0750); !made) {
    return Fail(encerr::WrapInternal(made.error()));
  }
  TempFile tmp;
  if (auto made = tmp.Create(input, prefix); !made) {
    return Fail(encerr::WrapInternal(made.error()));
  }
  MIRELO_RETURN_IF_ERROR(fetch(tmp.fd()));
  if (auto closed = tmp.Close(); !closed) return Fail(encerr::WrapInternal(closed.error()));
  Landed out;
  out.name = name(tmp.path());
  out.path = UniquePath(input, out.name);
  if (std::rename(tmp.path().c_str(), out.path.c_str()) != 0) {
    return Fail(encerr::WrapInternal(storage::PathError("rename", tmp.path(), errno)));
  }
  tmp.Keep();
  return out;
}

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_TEMP_FILE_H_
