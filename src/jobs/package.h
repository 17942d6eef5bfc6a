// Listing and packaging a conversion's files without following symbolic
// links: only regular files are results.
#ifndef MIRELO_JOBS_PACKAGE_H_
#define MIRELO_JOBS_PACKAGE_H_

#include <string>
#include <vector>

#include "encerr/result.h"

namespace mirelo::jobs {

// The regular files under dir, in lexical walk order. Entries that are
// neither regular files nor directories (symbolic links above all) are
// removed, never followed, so that a later archive of dir holds only what
// the tool wrote.
Result<std::vector<std::string>> ListFiles(const std::string& dir);

// Copies a regular file's bytes to target, created anew with mode 0640.
// Neither end is followed through a symbolic link: a link at source is
// refused and one at target is replaced.
Status CopyFile(const std::string& source, const std::string& target);
// Moves a regular file (never a link) to target, replacing what is there
// without writing through a link; copies when the two are on different
// file systems.
Status MoveFile(const std::string& source, const std::string& target);

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_PACKAGE_H_
