/*
 * Walks a directory tree depth-first using lstat, so symbolic links are reported but never
 * followed. WalkTree visits the root first and hands a directory to WalkDir. WalkDir lists a
 * directory completely, sorts the names, and for each child calls visit before recursing into it.
 * A kSkipDir answer stops descent into that one directory, while kStop unwinds every level. Errors
 * from listing, lstat or visit end the walk at once.
 */
#include "security/archive_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace mirelo::security {

bool WalkEntry::IsDir() const { return S_ISDIR(mode); }
bool WalkEntry::IsSymlink() const { return S_ISLNK(mode); }

namespace {

// All names are read and the handle is closed before any child is visited, so no directory stays
// open during recursion. Children follow byte-wise sorted order whatever order readdir used.
Result<WalkAction> WalkDir(const WalkEntry& dir, const WalkVisitor& visit) {
  DIR* d = ::opendir(dir.path.c_str());
  if (d == nullptr) return Fail(PathError("open", dir.path, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error. Clearing errno before each call is the
  // only way to tell the two apart afterwards.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("readdirent", dir.path, err));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    WalkEntry child;
    // The special case avoids "//x" when the walk starts at "/".
    child.path = dir.path == "/" ? "/" + name : dir.path + "/" + name;
    child.name = name;
    struct stat st;
    if (::lstat(child.path.c_str(), &st) != 0) {
      return Fail(PathError("lstat", child.path, errno));
    }
    child.mode = st.st_mode;
    MIRELO_ASSIGN_OR_RETURN(WalkAction action, visit(child));
    if (action == WalkAction::kStop) return action;
    // The mode comes from lstat, so a link to a directory is visited but not descended.
    if (child.IsDir() && action != WalkAction::kSkipDir) {
      MIRELO_ASSIGN_OR_RETURN(WalkAction inner, WalkDir(child, visit));
      if (inner == WalkAction::kStop) return inner;
    }
  }
  // A kSkipDir from a child affects only that child; its parent carries on with the next name.
  return WalkAction::kContinue;
}

}  // namespace

Status WalkTree(const std::string& root, const WalkVisitor& visit) {
  WalkEntry entry;
  entry.path = root;
  // For "/a/b/" the trailing slashes are trimmed to "/a/b" and the name is "b". "///" becomes "/"
  // with name "/". "dir" has no slash and keeps "dir" as its name.
  size_t slash = root.find_last_not_of('/');
  std::string trimmed = slash == std::string::npos ? "/" : root.substr(0, slash + 1);
  size_t base = trimmed.rfind('/');
  entry.name = base == std::string::npos || trimmed == "/"
                   ? trimmed
                   : trimmed.substr(base + 1);
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    return Fail(PathError("lstat", root, errno));
  }
  entry.mode = st.st_mode;
  MIRELO_ASSIGN_OR_RETURN(WalkAction action, visit(entry));
  // On the root, kSkipDir and kStop both end the walk with Ok. A root that is not a directory is
  // visited alone.
  if (action != WalkAction::kContinue || !entry.IsDir()) return Ok();
  // Only an error matters here; a kStop inside the tree is still success.
  MIRELO_RETURN_IF_ERROR(WalkDir(entry, visit));
  return Ok();
}

}  // namespace mirelo::security
