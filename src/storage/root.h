// The data directory's two working areas: jobs/<id>/ for conversion jobs
// (with input, extract, work and output) and sync/<id>/ for sync Jobs.
//
// Root holds only the directory as configured (neither cleaned nor made
// absolute) and takes no lock: every method may be called from any thread.
// Path methods only compute paths. Methods that touch the file system refuse
// an id that is not ValidID before touching anything, so an id such as ".."
// or "" can never name the jobs folder itself or something outside it.
#ifndef MIRELO_STORAGE_ROOT_H_
#define MIRELO_STORAGE_ROOT_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"
#include "timex/timex.h"

namespace mirelo::storage {

// True for the ids the services generate: 32 lower-case hexadecimal
// characters.
bool ValidID(std::string_view id);

// The result of an expiry sweep: the names removed, in byte order, and the
// failure that stopped the sweep, if any (the names before it are still
// reported).
struct ExpireResult {
  std::vector<std::string> removed;
  std::optional<encerr::Error> error;
};

// The file-system operations Root depends on, replaceable where a test
// must make them fail.
struct RootEnv {
  // Outlives the Root.
  const timex::Clock* clock = &timex::SystemClock();
  // Removes a folder and everything below it (RemoveAll by default).
  std::function<Status(const std::string& path)> remove_all;
};

class Root {
 public:
  // Creates <dir>/jobs and then <dir>/sync when missing (mode 0750, parents
  // too). Failures: "data dir: ..." and "sync dir: ...".
  static Result<Root> New(std::string dir, RootEnv env = {});

  const std::string& Dir() const { return dir_; }

  std::string JobsDir() const;
  std::string JobDir(std::string_view id) const;
  std::string SyncDir() const;
  std::string JobSyncDir(std::string_view id) const;

  // Creates input, extract, work and output under the job folder, in that
  // order; returns the job folder. The first failure stops it and the
  // folders made stay.
  Result<std::string> PrepareJob(std::string_view id) const;
  // Removes the job folder and everything below it; a missing folder is
  // success.
  Status RemoveJob(std::string_view id) const;
  Result<std::string> PrepareSync(std::string_view id) const;
  Status RemoveSync(std::string_view id) const;

  // Removes every directory directly in jobs whose modification time is
  // strictly before now - age. Plain files and symbolic links are never
  // removed; an entry whose time cannot be read is kept. A failure to read
  // jobs is returned as the error of the Result; a failed removal stops the
  // sweep and is returned in ExpireResult::error with the names removed so
  // far.
  Result<ExpireResult> ExpireOlderThan(std::chrono::nanoseconds age) const;

 private:
  Root(std::string dir, RootEnv env) : dir_(std::move(dir)), env_(std::move(env)) {}
  Status Remove(const std::string& path) const;
  std::string dir_;
  RootEnv env_;
};

}  // namespace mirelo::storage

#endif  // MIRELO_STORAGE_ROOT_H_
