// Depth-first walk of a directory tree, the entries of each directory in
// byte-wise lexical order, never following symbolic links.
#ifndef MIRELO_SECURITY_ARCHIVE_WALK_H_
#define MIRELO_SECURITY_ARCHIVE_WALK_H_

#include <functional>
#include <string>
#include <sys/types.h>

#include "encerr/result.h"
#include "storage/fsutil.h"

namespace mirelo::security {

struct WalkEntry {
  std::string path;  // root joined with the entry's relative path
  std::string name;  // base name
  mode_t mode = 0;   // lstat mode: a link to a directory is a link
  bool IsDir() const;
  bool IsSymlink() const;
};

enum class WalkAction { kContinue, kSkipDir, kStop };

// Calls visit for root itself and then for every entry below it. kSkipDir
// on a directory skips its contents; kStop ends the walk successfully; an
// error from visit ends the walk and is returned. An entry that cannot be
// read (lstat or directory listing) ends the walk with an error such as
// "lstat /x: permission denied".
using WalkVisitor = std::function<Result<WalkAction>(const WalkEntry&)>;
Status WalkTree(const std::string& root, const WalkVisitor& visit);

// Path errors and directory creation come from the data-directory helpers.
using storage::MkdirAll;
using storage::PathError;

}  // namespace mirelo::security

#endif  // MIRELO_SECURITY_ARCHIVE_WALK_H_
