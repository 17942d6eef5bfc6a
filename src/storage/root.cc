/*
 * Manages the data directory's jobs and sync areas. New creates both top folders, and the path
 * methods build folder names with CleanJoin. The Prepare and Remove methods create or delete one
 * id's folder only after CheckID accepts the id. Removal goes through the RootEnv hook when one is
 * set and through RemoveAll otherwise. ExpireOlderThan uses the same removal path to delete job
 * folders older than a cutoff read from the RootEnv clock.
 */
#include "storage/root.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "storage/fsutil.h"

namespace mirelo::storage {
namespace {

constexpr const char* kWorkFolders[] = {"input", "extract", "work", "output"};

// kind starts the message, so it reads "Job id must be ...", and the refused id is attached under
// "id" in the details.
Status CheckID(std::string_view kind, std::string_view id) {
  if (ValidID(id)) return Ok();
  return Fail(encerr::Error::New(
      "invalid_parameter",
      std::string(kind) + " id must be 32 lower-case hexadecimal characters.",
      nlohmann::json{{"id", std::string(id)}}));
}

}  // namespace

bool ValidID(std::string_view id) {
  // Only digits and a-f pass, so upper-case hex is refused. The length check alone already rules
  // out "" and "..".
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<Root> Root::New(std::string dir, RootEnv env) {
  Root root(std::move(dir), std::move(env));
  if (auto st = MkdirAll(root.JobsDir()); !st) {
    return Fail(encerr::Error::Wrap("data dir", st.error()));
  }
  if (auto st = MkdirAll(root.SyncDir()); !st) {
    return Fail(encerr::Error::Wrap("sync dir", st.error()));
  }
  return root;
}

std::string Root::JobsDir() const { return CleanJoin({dir_, "jobs"}); }
std::string Root::JobDir(std::string_view id) const {
  return CleanJoin({dir_, "jobs", id});
}
std::string Root::SyncDir() const { return CleanJoin({dir_, "sync"}); }
std::string Root::JobSyncDir(std::string_view id) const {
  return CleanJoin({dir_, "sync", id});
}

Status Root::Remove(const std::string& path) const {
  // A default RootEnv leaves remove_all empty, which falls back to RemoveAll.
  return env_.remove_all ? env_.remove_all(path) : RemoveAll(path);
}

Result<std::string> Root::PrepareJob(std::string_view id) const {
  MIRELO_RETURN_IF_ERROR(CheckID("Job", id));
  const std::string job = JobDir(id);
  // MkdirAll creates the job folder, and jobs itself if missing, on the first pass.
  for (const char* sub : kWorkFolders) {
    MIRELO_RETURN_IF_ERROR(MkdirAll(CleanJoin({job, sub})));
  }
  return job;
}

Status Root::RemoveJob(std::string_view id) const {
  MIRELO_RETURN_IF_ERROR(CheckID("Job", id));
  return Remove(JobDir(id));
}

Result<std::string> Root::PrepareSync(std::string_view id) const {
  MIRELO_RETURN_IF_ERROR(CheckID("Sync", id));
  const std::string dir = JobSyncDir(id);
  MIRELO_RETURN_IF_ERROR(MkdirAll(dir));
  return dir;
}

Status Root::RemoveSync(std::string_view id) const {
  MIRELO_RETURN_IF_ERROR(CheckID("Sync", id));
  return Remove(JobSyncDir(id));
}

Result<ExpireResult> Root::ExpireOlderThan(std::chrono::nanoseconds age) const {
  const std::string jobs = JobsDir();
  // opendir follows a symbolic link at jobs itself; only the entries inside are checked with
  // lstat.
  DIR* dir = ::opendir(jobs.c_str());
  if (dir == nullptr) return Fail(PathError("open", jobs, errno));
  std::vector<std::string> names;
  // errno is zeroed because readdir returns null both at the end and on error; only a changed
  // errno tells the two apart.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  const int read_err = errno;
  ::closedir(dir);
  if (read_err != 0) return Fail(PathError("readdirent", jobs, read_err));
  // Sorting makes the removal order, and ExpireResult::removed, follow byte order.
  std::sort(names.begin(), names.end());

  // Example: now at 1000 s with an age of 600 s gives a cutoff of 400 s in nanoseconds. A folder
  // last modified at 399 s is removed; one at 400 s is kept.
  const int64_t cutoff = timex::UnixNanos(env_.clock->Now()) - age.count();
  ExpireResult out;
  for (const auto& name : names) {
    const std::string path = CleanJoin({jobs, name});
    struct stat st;
    // lstat: a symbolic link is judged as itself and never followed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Seconds and nanoseconds are combined into one Unix-nanosecond count to compare with cutoff.
    const int64_t mtime =
        int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (mtime >= cutoff) continue;
    // The first failed removal returns at once with the names removed so far, and the remaining
    // names are not tried.
    if (auto rm = Remove(path); !rm) {
      out.error = rm.error();
      return out;
    }
    out.removed.push_back(name);
  }
  return out;
}

}  // namespace mirelo::storage
