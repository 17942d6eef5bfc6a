// Depth-first walk of a directory tree, the entries of each directory in
// byte-wise lexical order, never following symbolic links.
#ifndef MIRELO_SECURITY_ARCHIVE_WALK_H_
#define MIRELO_SECURITY_ARCHIVE_WALK_H_

#include <functional>
#include <string>
#include <sys/types.h>

#include "encerr/result.h"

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

// An error for a failed system call, worded "<op> <path>: <reason>", tagged
// "not_exist" when the path is missing.
encerr::Error PathError(std::string_view op, const std::string& path, int err);

// Creates dir and its missing parents with the given mode; an existing
// directory (or a link to one) is fine.
Status MkdirAll(const std::string& dir, mode_t mode);

}  // namespace mirelo::security

#endif  // MIRELO_SECURITY_ARCHIVE_WALK_H_
