// Replacing a small file so that a reader, or a restart after a crash, sees
// either the old contents or the new ones, never a mix.
#ifndef MIRELO_JOBS_ATOMIC_FILE_H_
#define MIRELO_JOBS_ATOMIC_FILE_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::jobs {

// A seam for tests: called before each step ("write", "fsync", "rename",
// "dirsync"); an error returned stops the write there as if the step had
// failed (a crash before the rename looks the same on disk).
using FileFault = std::function<Status(std::string_view step)>;

// Writes data to a temporary file beside path, sets mode (not reduced by
// the umask), syncs it, renames it over path and syncs the directory. The
// directory's modification time is put back as it was, because the expiry
// sweep ages job directories by it. On any failure path is untouched and
// the temporary file is removed.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       const FileFault& fault = nullptr);

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_ATOMIC_FILE_H_
