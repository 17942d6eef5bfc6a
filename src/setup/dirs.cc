#include "setup/dirs.h"

#include "setup/errors.h"
#include "storage/fsutil.h"

namespace mirelo::setup {
namespace {

constexpr char kComponent[] = "Required directories";

encerr::Error Wrapped(const std::string& what, const encerr::Error& cause) {
  return ComponentError(kComponent, encerr::Error::Wrap(what, cause));
}

// The service user writes inside the data directory, so any name there may
// have been replaced by a link to a system file; root never follows one.
// The data directory itself lies in a root-owned parent and may be a link
// an operator made on purpose.
Status RefuseLink(Host& host, const std::string& path) {
  Result<FileInfo> info = host.Lstat(path);
  if (info && info->is_link) {
    return Fail(ComponentError(
        kComponent, path + " is a symbolic link; refusing to follow it"));
  }
  return {};
}

}  // namespace

std::vector<std::string> RuntimeDataDirs(const Paths& paths) {
  return {paths.data_dir, storage::CleanJoin({paths.data_dir, "jobs"}),
          storage::CleanJoin({paths.data_dir, "sync"})};
}

std::vector<OwnedRuntimeFile> RuntimeOwnedFiles(const Paths& paths) {
  return {{paths.SecretFile(), 0600}, {paths.DBFile(), 0640}};
}

Status EnsureDirs(Host& host, const Paths& paths) {
  if (!paths.user.empty() && !host.UserExists(paths.user)) {
    return Fail(ComponentError(
        kComponent,
        "user " + paths.user + " not found; run deploy/install.sh first"));
  }
  Status s = host.MkdirAll(paths.config_dir, 0750);
  if (!s) return Fail(ComponentError(kComponent, s.error()));
  (void)host.Chmod(paths.config_dir, 0750);
  std::vector<std::string> dirs = RuntimeDataDirs(paths);
  for (size_t i = 0; i < dirs.size(); ++i) {
    const std::string& dir = dirs[i];
    std::string target = dir;
    if (i == 0) {
      if (Result<FileInfo> info = host.Lstat(dir); info && info->is_link) {
        // Owner and mode go to the directory the operator's link names.
        target = dir + "/.";
      }
    } else {
      Status link = RefuseLink(host, dir);
      if (!link) return link;
    }
    s = host.MkdirAll(dir, 0750);
    if (!s) return Fail(ComponentError(kComponent, s.error()));
    (void)host.Chmod(target, 0750);
    s = host.Chown(target, paths.user, paths.group);
    if (!s) return Fail(Wrapped("chown " + dir, s.error()));
  }
  return {};
}

Status EnsureRuntimeDataOwnership(Host& host, const Paths& paths) {
  Status s = EnsureDirs(host, paths);
  if (!s) return s;
  for (const OwnedRuntimeFile& f : RuntimeOwnedFiles(paths)) {
    Result<FileInfo> info = host.Lstat(f.path);
    if (!info || info->is_dir) continue;
    Status link = RefuseLink(host, f.path);
    if (!link) return link;
    s = host.Chmod(f.path, f.mode);
    if (!s) return Fail(Wrapped("chmod " + f.path, s.error()));
    s = host.Chown(f.path, paths.user, paths.group);
    if (!s) return Fail(Wrapped("chown " + f.path, s.error()));
  }
  return {};
}

}  // namespace mirelo::setup
