// The temporary file a remote download is written into, in the job's
// input directory: created from a name prefix ("s3-", "azure-") with a
// random suffix, closed and unlinked on destruction unless kept.
#ifndef MIRELO_IMPORTERS_TEMP_FILE_H_
#define MIRELO_IMPORTERS_TEMP_FILE_H_

#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::importers {

class DownloadTempFile {
 public:
  DownloadTempFile() = default;
  ~DownloadTempFile();
  DownloadTempFile(const DownloadTempFile&) = delete;
  DownloadTempFile& operator=(const DownloadTempFile&) = delete;

  // Creates dir/<prefix>XXXXXX open for writing.
  Status Create(const std::string& dir, std::string_view prefix);
  Status Close();
  // The file stays (it was moved into place).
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
