/*
 * Keeps each job as a shared record in a map guarded by mu_, backed by a job.json file in the
 * job's workspace. Get looks in the map first and falls back to Load, which reads and parses the
 * file, then applies the lifetime check; GetForRequest adds the ownership check, and OpenResult
 * builds on that. State changes lock the record's own mu and go through PersistLocked, which
 * strips destination credentials, writes job.json atomically and updates the owner index when one
 * is set, logging failures instead of returning them. Load runs one reload at a time and turns a
 * record found inspecting or processing into a failed one before it enters the map. ExpireOnce and
 * TransferAnonymousJobs act on both the map and the index.
 */
#include "jobs/job_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "logx/logx.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"

namespace mirelo::jobs {
namespace {

using json = nlohmann::json;
using encerr::Error;

// The same error answers a missing job and a job the caller may not see (Authorize), so the two
// cases look identical; details carry only the requested id.
Error NotFound(std::string_view id) {
  return Error::New("job_not_found", "Job not found.", json{{"id", std::string(id)}});
}

// Removes what lies inside dir but keeps dir itself, so that the job
// folder's modification time, by which the sweep ages it, stays as it was.
bool EmptyDirectory(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> entries;
  // Entries are collected first and removed afterwards, so the iterator never walks a directory
  // that is changing under it; an error ends the scan.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path().string());
  }
  // A missing directory counts as already empty. Any other listing error returns false before
  // anything is removed.
  if (ec && ec != std::errc::no_such_file_or_directory) return false;
  bool ok = true;
  // RemoveAll is evaluated before && ok, so one failure does not short-circuit the remaining
  // removals; ok ends false if any entry failed.
  for (const auto& path : entries) ok = storage::RemoveAll(path).has_value() && ok;
  return ok;
}

}  // namespace

Error ToEncErr(const Error& err) { return encerr::WrapInternal(err); }

Error InterruptedError() {
  return Error::New("job_interrupted", "Mirelo restarted before this job finished.");
}

// Closes any descriptor this object already holds before taking o's. It sets o's descriptor to -1
// so only one destructor closes it. Self-move changes nothing.
ResultFile& ResultFile::operator=(ResultFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    job_ = std::move(o.job_);
    fd_ = o.fd_;
    size_ = o.size_;
    o.fd_ = -1;
  }
  return *this;
}

ResultFile::~ResultFile() {
  if (fd_ >= 0) ::close(fd_);
}

JobStore::JobStore(storage::Root root, std::shared_ptr<logx::Logger> log, StoreOptions opts)
    : root_(std::move(root)), log_(logx::OrDefault(std::move(log))), opts_(std::move(opts)) {}

// A failure of the random source comes back wrapped as an internal error, never as an empty id.
Result<std::string> JobStore::NewID() const {
  auto id = codec::RandomHex(16);
  if (!id) return Fail(encerr::WrapInternal(id.error()));
  return *id;
}

void JobStore::Put(const SharedJob& job) {
  std::lock_guard l(mu_);
  // Replaces any record already under the id, so the map holds one shared pointer per id.
  jobs_[job->id] = job;
}

Job JobStore::Snapshot(const Job& job) {
  std::lock_guard l(*job.mu);
  // The copy is taken while mu is held, so fields a writer changes together are seen together.
  Job copy = job;
  return copy;
}

void JobStore::Persist(Job& job) {
  std::lock_guard l(*job.mu);
  PersistLocked(job);
}

void JobStore::PersistLocked(Job& job) {
  // A record with no workspace directory is neither written nor indexed.
  if (job.dir.empty()) return;
  // Credentials never reach the disk or later readers of the record.
  if (job.destination) job.destination = destination::Public(&*job.destination);
  if (job.request && job.request->destination) {
    job.request->destination = destination::Public(&*job.request->destination);
  }
  std::string text;
  // A serialization error is logged and the write skipped. The in-memory record keeps its changes,
  // including the credentials already stripped above.
  try {
    text = JobFileText(job);
  } catch (const std::exception& e) {
    log_->Error("job marshal failed", {{"id", job.id}, {"error", std::string(e.what())}});
    return;
  }
  // job.json is replaced as a whole with mode 0640. The fault hook lets tests fail a single step
  // and check that the old file survives.
  auto written = WriteFileAtomic(job.dir + "/job.json", text, 0640, opts_.job_file_fault);
  if (!written) {
    log_->Error("job persist failed", {{"id", job.id}, {"error", written.error()}});
    return;
  }
  // The index is updated only after a successful write, so a failed write leaves the index as it
  // was too.
  IndexJob(job);
}

void JobStore::IndexJob(const Job& job) {
  // Without an index, ownership and transfer rely on the map and the files alone. An index error
  // is only logged.
  if (index_ == nullptr) return;
  auto indexed = index_->UpsertJob(job.id, job.owner_user_id, job.anon_session_hash, job.created_at);
  if (!indexed) log_->Error("job index update failed", {{"id", job.id}, {"error", indexed.error()}});
}

void JobStore::SetStatus(Job& job, std::string_view status) {
  std::lock_guard l(*job.mu);
  job.status = std::string(status);
  // updated_at comes from the store's clock, so a fake clock in StoreOptions governs it.
  job.updated_at = Now();
  PersistLocked(job);
}

void JobStore::FailJob(Job& job, const Error& err) {
  std::lock_guard l(*job.mu);
  job.status = kStatusFailed;
  // Status, time and error change under one hold of the lock, so a snapshot sees all three or
  // none; any earlier error is overwritten.
  job.updated_at = Now();
  job.error = ToEncErr(err);
  PersistLocked(job);
}

void JobStore::FinishCreate(const Call& call, const SharedJob& job) {
  {
    std::lock_guard l(*job->mu);
    // An owner already set, by user id or anonymous hash, is kept. Only a job with neither takes
    // the caller's identity, which may itself be empty and leave the job ownerless.
    if (job->owner_user_id.empty() && job->anon_session_hash.empty()) {
      job->owner_user_id = call.identity().user_id;
      job->anon_session_hash = call.identity().anon_hash;
    }
  }
  // Put comes before Persist, so the job can be found in the map even if the write fails.
  Put(job);
  Persist(*job);
}

SharedJob JobStore::Load(std::string_view id, bool* interrupted) {
  // One reload at a time, and none of a job already in the map: a job is
  // recovered before anyone else can see it, so no operation on it can run
  // while its partial files are removed.
  std::lock_guard load(load_mu_);
  {
    std::lock_guard l(mu_);
    // A job already in the map is returned as it is and never re-read, so the copy in memory stays
    // authoritative.
    if (auto it = jobs_.find(id); it != jobs_.end()) return it->second;
  }
  const std::string path = root_.JobDir(id) + "/job.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream buf;
  buf << in.rdbuf();
  // Parsing does not throw: damaged JSON yields null, which Get reports as job_not_found.
  json j = json::parse(buf.str(), nullptr, false);
  if (j.is_discarded()) return nullptr;
  auto parsed = JobFromJSON(j);
  // A record whose stored id differs from the requested id is refused like a missing one.
  if (!parsed || parsed->id != id) return nullptr;
  auto job = std::make_shared<Job>(std::move(*parsed));
  // Credentials are stripped on reading as well as on writing, so no record in memory carries
  // them.
  if (job->destination) job->destination = destination::Public(&*job->destination);
  if (job->request && job->request->destination) {
    job->request->destination = destination::Public(&*job->request->destination);
  }
  // Nothing runs on a job that is only on disk: one found mid-operation was
  // cut off by a stop of the server and will never finish.
  const bool cut_off = job->status == kStatusInspecting || job->status == kStatusProcessing;
  if (cut_off) RecoverLoaded(*job);
  // The flag is set for a healthy record too (false). A job already in the map returns above
  // without touching it.
  if (interrupted != nullptr) *interrupted = cut_off;
  Put(job);
  return job;
}

void JobStore::RecoverLoaded(Job& job) {
  {
    std::lock_guard l(*job.mu);
    // Whatever the cut-off run left in output/ is half-written; the record
    // stops pointing at it.
    job.output_path.clear();
    job.output.reset();
    job.delivery.reset();
  }
  // The folders are emptied rather than removed, which keeps the workspace's modification time for
  // the sweep. The input upload is left untouched.
  if (!job.dir.empty()) {
    for (const char* area : {"/work", "/output"}) {
      if (!EmptyDirectory(job.dir + area)) {
        log_->Error("interrupted job cleanup failed", {{"id", job.id}, {"dir", job.dir + area}});
      }
    }
  }
  // FailJob persists the failed status, so a later pass reads a failed record and does not count
  // it again.
  FailJob(job, InterruptedError());
  log_->Info("interrupted job marked failed", {{"id", job.id}});
}

int JobStore::RecoverInterrupted() {
  std::vector<std::string> ids;
  {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root_.JobsDir(), ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      // Only names that pass ValidID are loaded; other entries in the jobs folder are skipped.
      if (storage::ValidID(name)) ids.push_back(std::move(name));
    }
    // A scan error is logged, and the ids found before it are still loaded.
    if (ec) log_->Error("interrupted job scan failed", {{"error", ec.message()}});
  }
  int count = 0;
  for (const auto& id : ids) {
    bool interrupted = false;
    // Load leaves interrupted false for a job already in the map, so jobs recovered by an earlier
    // pass or lookup are not counted again.
    if (Load(id, &interrupted) && interrupted) ++count;
  }
  return count;
}

Result<SharedJob> JobStore::Get(std::string_view id) {
  // A malformed id is refused before any file path is built from it.
  if (!storage::ValidID(id)) return Fail(NotFound(id));
  SharedJob job;
  {
    std::lock_guard l(mu_);
    if (auto it = jobs_.find(id); it != jobs_.end()) job = it->second;
  }
  if (!job) job = Load(id);
  if (!job) return Fail(NotFound(id));
  // The lifetime is inclusive: a job exactly job_ttl old is still returned, and one nanosecond
  // later it expires.
  if (Now() - job->created_at <= opts_.job_ttl) return job;
  // A workspace left behind is removed by the next sweep.
  (void)root_.RemoveJob(id);
  if (index_ != nullptr) {
    if (auto deleted = index_->DeleteJob(id); !deleted) {
      log_->Error("job index delete failed", {{"id", std::string(id)}, {"error", deleted.error()}});
    }
  }
  {
    std::lock_guard l(mu_);
    // The record is erased only if the map still holds this same pointer, so a record put under
    // the id in the meantime is not dropped.
    if (auto it = jobs_.find(id); it != jobs_.end() && it->second == job) jobs_.erase(it);
  }
  return Fail(Error::New("job_expired", "This job has expired.", json{{"id", std::string(id)}}));
}

Status JobStore::Authorize(const Call& call, const Job& job) const {
  const Identity& who = call.identity();
  std::string owner, hash;
  {
    std::lock_guard l(*job.mu);
    owner = job.owner_user_id;
    hash = job.anon_session_hash;
  }
  bool allowed;
  // A user owner admits only the same user id, an anonymous hash only the same hash, and an
  // ownerless job only a caller with no identity. For example, user u1 asking for a job of hash h1
  // is refused.
  if (!owner.empty()) {
    allowed = !who.Empty() && who.user_id == owner;
  } else if (!hash.empty()) {
    allowed = !who.Empty() && who.anon_hash == hash;
  } else {
    allowed = who.Empty();
  }
  // A refusal is reported as not found, so the job's existence is not revealed.
  if (!allowed) return Fail(NotFound(job.id));
  return Ok();
}

Result<SharedJob> JobStore::GetForRequest(const Call& call, std::string_view id) {
  MIRELO_ASSIGN_OR_RETURN(SharedJob job, Get(id));
  MIRELO_RETURN_IF_ERROR(Authorize(call, *job));
  return job;
}

Result<ResultFile> JobStore::OpenResult(const Call& call, std::string_view id) {
  MIRELO_ASSIGN_OR_RETURN(SharedJob job, GetForRequest(call, id));
  std::string status, path;
  {
    std::lock_guard l(*job->mu);
    status = job->status;
    path = job->output_path;
  }
  // The check works on copies taken under the lock, so the file is opened without holding it.
  if (status != kStatusCompleted || path.empty()) {
    return Fail(Error::New("job_not_ready", "The result is not ready for download."));
  }
  const Error gone = Error::New("job_not_ready", "The result file is no longer available.");
  // A link planted at the result path is refused rather than followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(gone);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(gone);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The ResultFile owns the descriptor and holds the job, so the record stays alive while the
  // download runs. The size comes from fstat.
  return ResultFile(job, fd, st.st_size);
}

void JobStore::ExpireOnce() {
  // The root removes workspaces by directory age and reports the names it removed. An error from
  // the call or from inside the sweep skips forgetting them in the map and index.
  auto swept = root_.ExpireOlderThan(opts_.job_ttl);
  if (!swept) {
    log_->Error("job expiry failed", {{"error", swept.error()}});
    return;
  }
  if (swept->error) {
    log_->Error("job expiry failed", {{"error", *swept->error}});
    return;
  }
  if (swept->removed.empty()) return;
  {
    std::lock_guard l(mu_);
    for (const auto& name : swept->removed) {
      // Each removed name is dropped from the index, when one is set, and from the map; erasing a
      // name the map never held does nothing.
      if (index_ != nullptr && !name.empty()) {
        if (auto deleted = index_->DeleteJob(name); !deleted) {
          log_->Error("job index delete failed", {{"id", name}, {"error", deleted.error()}});
        }
      }
      jobs_.erase(name);
    }
  }
  log_->Info("expired jobs", {{"count", static_cast<int64_t>(swept->removed.size())}});
}

void JobStore::ExpireLoop(const ctx::Context& ctx) {
  ExpireOnce();
  while (!ctx.WaitFor(std::chrono::seconds(60))) ExpireOnce();
}

int JobStore::TransferAnonymousJobs(std::string_view anon_hash, std::string_view user_id) {
  const std::string hash(strx::TrimSpace(anon_hash));
  const std::string user(strx::TrimSpace(user_id));
  // Input that is blank after trimming changes nothing. For example, hash " " with user "u1"
  // returns 0.
  if (hash.empty() || user.empty()) return 0;
  std::vector<std::string> ids;
  std::set<std::string> seen;
  // Candidates come from the index and from the map. seen keeps each id once, so a job listed by
  // both is handled once.
  if (index_ != nullptr) {
    if (auto listed = index_->JobsByAnonHash(hash)) {
      for (auto& id : *listed) {
        if (seen.insert(id).second) ids.push_back(id);
      }
    }
  }
  {
    std::lock_guard l(mu_);
    for (const auto& [id, job] : jobs_) {
      // mu_ is held while each record's mu is taken, in that order.
      std::lock_guard jl(*job->mu);
      if (job->anon_session_hash == hash && seen.insert(id).second) ids.push_back(id);
    }
  }
  int count = 0;
  for (const auto& id : ids) {
    // Each candidate goes through Get, which loads jobs that exist only on disk and drops expired
    // ones.
    auto job = Get(id);
    if (!job) continue;
    std::lock_guard l(*(*job)->mu);
    // Checked again under the record's lock. A job that is already owned, or whose hash has
    // changed, is skipped, so a repeated transfer returns 0.
    if ((*job)->anon_session_hash != hash || !(*job)->owner_user_id.empty()) continue;
    (*job)->owner_user_id = user;
    (*job)->anon_session_hash.clear();
    // A failed write is only logged. The change in memory still counts, and the previous job.json
    // stays whole.
    PersistLocked(**job);
    ++count;
  }
  return count;
}

}  // namespace mirelo::jobs
