/*
 * Implements the data-directory file-system helpers on POSIX calls: recursive directory creation,
 * recursive removal through directory descriptors, lexical path joining, and the error wording
 * they share. MkdirAll recurses up the parent chain and RemoveAt down the tree. Both report
 * failures through PathError, so not-exist and exist cases carry tags. CleanJoin does not touch
 * the file system.
 */
#include "storage/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace mirelo::storage {

encerr::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // Only the first letter is lower-cased, and only when the second is not also a capital, so
  // "Permission denied" becomes "permission denied" while a message that starts with an acronym
  // keeps its case.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  std::string text = std::string(op) + " " + std::string(path) + ": " + reason;
  if (err == ENOENT) return encerr::Error::Tagged(std::string(kNotExist), text);
  if (err == EEXIST) return encerr::Error::Tagged(std::string(kExist), text);
  return encerr::Error(text);
}

Status MkdirAll(const std::string& path, unsigned mode) {
  // An empty path is reported as not existing, tagged kNotExist.
  if (path.empty()) return Fail(PathError("mkdir", path, ENOENT));
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as an existing directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Create the parent first, then this element.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // Trailing slashes are skipped before the parent is found: "/a/b/" yields the parent "/a". A
  // slash at index 0 means the parent is the root, which is not created. No slash means a single
  // relative element with no parent to create.
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    MIRELO_RETURN_IF_ERROR(MkdirAll(path.substr(0, slash), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // errno is saved before lstat can overwrite it, so the error reports the mkdir failure.
    const int err = errno;
    // A racing creator, or a trailing "." element, may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, err));
  }
  return Ok();
}

namespace {

// Tries name, relative to dirfd, as a non-directory first. On EISDIR or EPERM it opens name as a
// directory, removes its entries by recursion through that directory's own descriptor, then
// removes the emptied directory. shown is used only in error text.
Status RemoveAt(int dirfd, const std::string& name, const std::string& shown) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return Ok();
  int err = errno;
  // An entry that is already gone counts as removed.
  if (err == ENOENT) return Ok();
  if (err != EISDIR && err != EPERM) return Fail(PathError("unlinkat", shown, err));
  int fd = ::openat(dirfd, name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    if (err == ENOENT) return Ok();
    return Fail(PathError("open", shown, err));
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    err = errno;
    ::close(fd);
    return Fail(PathError("open", shown, err));
  }
  // Names are collected before any removal, so the listing is not read while entries are being
  // deleted.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  Status st = Ok();
  for (const auto& n : names) {
    // Each entry is resolved against this directory's descriptor, never by the full path from the
    // top.
    st = RemoveAt(::dirfd(dir), n, shown + "/" + n);
    if (!st) break;
  }
  ::closedir(dir);
  if (!st) return st;
  // ENOENT here means the directory vanished meanwhile, which counts as success.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(PathError("unlinkat", shown, errno));
  }
  return Ok();
}

}  // namespace

Status RemoveAll(const std::string& path) {
  // An empty path is treated as nothing to remove.
  if (path.empty()) return Ok();
  // AT_FDCWD resolves a relative path from the current working directory.
  return RemoveAt(AT_FDCWD, path, path);
}

// Empty elements are skipped before joining, so {"", "a"} gives "a", not "/a".
std::string CleanJoin(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return ".";
  const bool rooted = joined[0] == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // ".." pops the previous element. With nothing to pop it is kept on a relative path and
    // dropped on a rooted one: "/../a" becomes "/a", and "a/../../b" gives "../b".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  // A rooted path whose parts all cancel gives "/"; a relative one gives "." below.
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace mirelo::storage
