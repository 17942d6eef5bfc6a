/*
 * Walks, copies and moves a job's files with POSIX calls that never follow a symbolic link at the
 * point of use. ListFiles hands off to a recursive Walk, which collects regular files in sorted
 * order and unlinks every entry that is neither a file nor a directory. CopyFile opens the source
 * with O_NOFOLLOW, removes whatever sits at the target and creates the target exclusively.
 * MoveFile tries rename first and falls back to CopyFile across file systems.
 */
#include "jobs/package.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "storage/fsutil.h"

namespace mirelo::jobs {
namespace {

// Names are gathered and sorted before any recursion, so the order is deterministic: entries c, a
// (a directory holding x) and b yield a/x, b, c. Because lstat classifies the entry itself, a link
// to a directory is removed rather than walked. On failure, files already appended stay in out.
Status Walk(const std::string& dir, std::vector<std::string>* out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(storage::PathError("open", dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string p = dir + "/" + n;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return Fail(storage::PathError("lstat", p, errno));
    if (S_ISDIR(st.st_mode)) {
      MIRELO_RETURN_IF_ERROR(Walk(p, out));
    } else if (S_ISREG(st.st_mode)) {
      out->push_back(p);
    } else if (::unlink(p.c_str()) != 0) {
      return Fail(storage::PathError("remove", p, errno));
    }
  }
  return Ok();
}

}  // namespace

Result<std::vector<std::string>> ListFiles(const std::string& dir) {
  std::vector<std::string> out;
  MIRELO_RETURN_IF_ERROR(Walk(dir, &out));
  return out;
}

Status CopyFile(const std::string& source, const std::string& target) {
  // O_NOFOLLOW makes this open fail when source is a link.
  int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return Fail(storage::PathError("open", source, errno));
  struct stat st {};
  // fstat checks the very file that will be read, and directories or other non-regular files are
  // refused with EINVAL.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return Fail(storage::PathError("open", source, EINVAL));
  }
  // Unlinking first removes a link at target, so the new file takes its place instead of being
  // written through it. ENOENT only means nothing was there.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    ::close(in);
    return Fail(storage::PathError("remove", target, err));
  }
  // O_EXCL makes the open fail if anything reappears at target between the unlink and here.
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Fail(storage::PathError("open", target, err));
  }
  char buf[1 << 16];
  Status status = Ok();
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = Fail(storage::PathError("read", source, errno));
      break;
    }
    if (n == 0) break;
    ssize_t off = 0;
    // Short writes loop until the whole chunk is out. EINTR retries without advancing off.
    while (off < n) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        status = Fail(storage::PathError("write", target, errno));
        break;
      }
      off += w;
    }
    if (!status) break;
  }
  ::close(in);
  ::close(out);
  return status;
}

Status MoveFile(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return Fail(storage::PathError("open", source, errno));
  if (!S_ISREG(st.st_mode)) return Fail(storage::PathError("open", source, EINVAL));
  // rename replaces the target entry itself, so a link there is replaced, not followed.
  if (::rename(source.c_str(), target.c_str()) == 0) {
    // The same mode as a copy gets.
    if (::chmod(target.c_str(), 0640) != 0) return Fail(storage::PathError("chmod", target, errno));
    return Ok();
  }
  // EXDEV, meaning a different file system, is the only rename failure that falls back to copy and
  // unlink.
  if (errno != EXDEV) return Fail(storage::PathError("rename", source, errno));
  MIRELO_RETURN_IF_ERROR(CopyFile(source, target));
  ::unlink(source.c_str());
  return Ok();
}

}  // namespace mirelo::jobs
