/*
 * Replaces a file by writing into a uniquely named sibling, syncing it, renaming it over the
 * target and then syncing the parent directory. Every failure before the rename goes through one
 * cleanup path that closes and unlinks the sibling. The parent's access and modification times are
 * read first and put back after the rename or after any cleanup. The optional fault callback runs
 * before the write, fsync, rename and directory-sync steps.
 */
#include "jobs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "storage/fsutil.h"

namespace mirelo::jobs {
namespace {

// Gives the parent for both the temporary name and the final sync: "a/b" gives "a", "/x" gives
// "/", and a bare "x" gives ".".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       const FileFault& fault) {
  const std::string dir = DirOf(path);
  struct stat dir_st {};
  // This runs before the temporary file exists, so it holds the times from before this call; if
  // the stat fails, restore_times does nothing.
  const bool have_times = ::stat(dir.c_str(), &dir_st) == 0;
  auto restore_times = [&] {
    if (!have_times) return;
    struct timespec ts[2] = {dir_st.st_atim, dir_st.st_mtim};
    ::utimensat(AT_FDCWD, dir.c_str(), ts, 0);
  };
  auto step = [&](std::string_view name) -> Status {
    if (fault) return fault(name);
    return Ok();
  };

  // mkostemp rewrites the trailing six X's in place, so the template must be a writable
  // NUL-terminated copy: "/d/f" becomes "/d/f.tmp-" followed by six generated characters.
  std::vector<char> tmpl(path.begin(), path.end());
  const std::string suffix = ".tmp-XXXXXX";
  tmpl.insert(tmpl.end(), suffix.begin(), suffix.end());
  tmpl.push_back('\0');
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(storage::PathError("open", path, errno));
  const std::string tmp(tmpl.data());
  auto abandon = [&](encerr::Error err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    restore_times();
    return Fail(std::move(err));
  };

  if (auto s = step("write"); !s) return abandon(s.error());
  size_t off = 0;
  while (off < data.size()) {
    // A short write advances off and loops again; an interrupted one retries at the same offset.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(storage::PathError("write", tmp, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return abandon(storage::PathError("chmod", tmp, errno));
  if (auto s = step("fsync"); !s) return abandon(s.error());
  if (::fsync(fd) != 0) return abandon(storage::PathError("fsync", tmp, errno));
  if (::close(fd) != 0) {
    // fd is cleared before abandon so that cleanup does not call close on it a second time.
    fd = -1;
    return abandon(storage::PathError("close", tmp, errno));
  }
  fd = -1;
  if (auto s = step("rename"); !s) return abandon(s.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return abandon(storage::PathError("rename", path, errno));
  }
  restore_times();
  // The new name is in place; a failing directory sync only weakens
  // durability and is still reported.
  MIRELO_RETURN_IF_ERROR(step("dirsync"));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(storage::PathError("open", dir, errno));
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return Fail(storage::PathError("fsync", dir, err));
  return Ok();
}

}  // namespace mirelo::jobs
