// The job store: the in-memory map of shared job records over their
// workspaces and job.json files, with the lifetime check, the expiry sweep,
// ownership, the state changes every other part makes through it, and the
// recovery of jobs a stopped server left mid-operation.
//
// Every method may be called from any thread. The map is guarded by mu_;
// a record's fields by its own mu; an operation on one job holds the job's
// op_mu, taken after the ownership check and never while mu_ is held.
#ifndef MIRELO_JOBS_JOB_STORE_H_
#define MIRELO_JOBS_JOB_STORE_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "appdb/job_index.h"
#include "ctx/context.h"
#include "encerr/error.h"
#include "encerr/result.h"
#include "jobs/atomic_file.h"
#include "jobs/identity.h"
#include "jobs/job.h"
#include "storage/root.h"
#include "timex/timex.h"

namespace mirelo::logx {
class Logger;
}

namespace mirelo::jobs {

using SharedJob = std::shared_ptr<Job>;
using OwnerIndex = appdb::OwnerIndex;

// A job together with the error of the operation. The job is set whenever
// one exists (a failed job comes back with the error that failed it).
struct JobOutcome {
  SharedJob job;
  std::optional<encerr::Error> error;
  bool ok() const { return !error.has_value(); }
};

// An open result file; the descriptor is closed with the object.
class ResultFile {
 public:
  ResultFile() = default;
  ResultFile(SharedJob job, int fd, int64_t size) : job_(std::move(job)), fd_(fd), size_(size) {}
  ResultFile(ResultFile&& o) noexcept { *this = std::move(o); }
  ResultFile& operator=(ResultFile&& o) noexcept;
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;
  ~ResultFile();
  const SharedJob& job() const { return job_; }
  int fd() const { return fd_; }
  int64_t size() const { return size_; }

 private:
  SharedJob job_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// The coded form a failure is stored in: a coded error of the chain as it
// is, anything else "internal_error".
encerr::Error ToEncErr(const encerr::Error& err);

// What a job reloaded in the middle of an operation fails with: the server
// stopped while it ran, and nothing will finish it.
encerr::Error InterruptedError();

struct StoreOptions {
  std::chrono::nanoseconds job_ttl{std::chrono::hours(1)};
  const timex::Clock* clock = &timex::SystemClock();  // outlives the store
  FileFault job_file_fault;                           // called by every job.json write
};

class JobStore {
 public:
  // root is the data directory; a null log means the process default.
  JobStore(storage::Root root, std::shared_ptr<logx::Logger> log, StoreOptions opts);
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  // May be null; set before serving.
  void SetOwnerIndex(OwnerIndex* index) { index_ = index; }

  const storage::Root& root() const { return root_; }
  timex::TimePoint Now() const { return opts_.clock->Now(); }

  // A fresh job id, or "internal_error" when the random source fails.
  Result<std::string> NewID() const;
  // The job with the lifetime check: "job_not_found" / "job_expired".
  Result<SharedJob> Get(std::string_view id);
  // Get plus the ownership check: another owner's job is "job_not_found".
  Result<SharedJob> GetForRequest(const Call& call, std::string_view id);
  // Opens the result of a completed job for download. The file is never
  // followed through a symbolic link.
  Result<ResultFile> OpenResult(const Call& call, std::string_view id);

  // One expiry pass: removes workspaces older than the lifetime (by
  // directory modification time) and forgets their jobs.
  void ExpireOnce();
  // Runs ExpireOnce now and every 60 s until ctx ends.
  void ExpireLoop(const ctx::Context& ctx);
  // Hands an anonymous visitor's jobs to the user; returns the count.
  int TransferAnonymousJobs(std::string_view anon_hash, std::string_view user_id);
  // Reads every job.json under the jobs folder once, so that the jobs a
  // stopped server left inspecting or processing are failed now (see
  // Load); returns how many were.
  int RecoverInterrupted();

  // A consistent copy of the record, taken under its lock.
  static Job Snapshot(const Job& job);

  // Stamps the caller as owner of a job that has none, stores and writes
  // it.
  void FinishCreate(const Call& call, const SharedJob& job);
  // Writes job.json (and the owner index); never fails the operation: a
  // failed write is logged and the record in memory stays authoritative.
  void Persist(Job& job);
  // The same with job.mu already held.
  void PersistLocked(Job& job);
  void SetStatus(Job& job, std::string_view status);
  // Status "failed" with the coded form of err.
  void FailJob(Job& job, const encerr::Error& err);

 private:
  void Put(const SharedJob& job);
  // The record from job.json, or null. A record found inspecting or
  // processing is failed with InterruptedError and its partial files
  // removed: with one server process nothing can still be running it.
  SharedJob Load(std::string_view id, bool* interrupted = nullptr);
  void RecoverLoaded(Job& job);
  void IndexJob(const Job& job);
  Status Authorize(const Call& call, const Job& job) const;

  const storage::Root root_;
  const std::shared_ptr<logx::Logger> log_;
  const StoreOptions opts_;
  OwnerIndex* index_ = nullptr;

  std::mutex load_mu_;  // taken before mu_, never while mu_ is held
  std::mutex mu_;
  std::map<std::string, SharedJob, std::less<>> jobs_;  // guarded by mu_
};

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_JOB_STORE_H_
