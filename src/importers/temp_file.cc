#include "importers/temp_file.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "storage/fsutil.h"

namespace mirelo::importers {

DownloadTempFile::~DownloadTempFile() {
  (void)Close();
  if (!path_.empty() && !kept_) ::unlink(path_.c_str());
}

Status DownloadTempFile::Create(const std::string& dir, std::string_view prefix) {
  std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX";
  fd_ = ::mkstemp(tmpl.data());
  if (fd_ < 0) return Fail(storage::PathError("create temp", tmpl, errno));
  path_ = tmpl;
  return Ok();
}

Status DownloadTempFile::Close() {
  if (fd_ < 0) return Ok();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Fail(storage::PathError("close", path_, errno));
  return Ok();
}

}  // namespace mirelo::importers
