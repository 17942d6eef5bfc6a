// The saved-Job service: the one object through which the API, the
// scheduler and the delete guards of saved sources and destinations work
// with saved Jobs and their Runs.
//
// Every operation takes the owner (the signed-in user's id) and sees only
// that owner's Jobs. The service is built once at start-up and shared by
// request threads, the scheduler thread and the run threads; it holds no
// lock of its own except the set of Jobs this process is running, whose
// insert-if-absent keeps two runs of one Job from overlapping even between
// the run table's check and the insert of the new Run.
//
// Runs execute on the thread that starts them: RunNow and Retry return the
// finished Run. Their steps run under a context of their own, detached from
// the request, so a client that goes away (or a proxy's time-out) does not
// cut a Run short and every Run reaches a stored final state.
#ifndef MIRELO_PIPELINES_SERVICE_H_
#define MIRELO_PIPELINES_SERVICE_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.h"
#include "encerr/result.h"
#include "pipelines/draft.h"
#include "pipelines/engine.h"
#include "pipelines/records.h"
#include "pipelines/store.h"
#include "timex/timex.h"

namespace mirelo::sources {
class Store;
struct Source;
}
namespace mirelo::destinations {
class Store;
}
namespace mirelo::recipes {
class Store;
}
namespace mirelo::storage {
class Root;
}
namespace mirelo::logx {
class Logger;
}

namespace mirelo::mail {
class Sender;
}  // namespace mirelo::mail
namespace mirelo::llm {
class Parser;
}
namespace mirelo::notifyhooks {
class Store;
}
namespace mirelo::sync {
class Engine;
struct Project;
struct ProjectInfo;
struct SyncRequest;
struct UserFile;
struct OpenedFile;
}  // namespace mirelo::sync
namespace mirelo::source {
struct ProjectResource;
}  // namespace mirelo::source

namespace mirelo::pipelines {

inline constexpr std::chrono::seconds kTickPeriod{15};
inline constexpr char kInterruptedMessage[] = "Mirelo restarted before this run finished.";

struct ServiceDeps {
  Store* store = nullptr;                       // required
  sources::Store* sources = nullptr;            // required
  destinations::Store* destinations = nullptr;  // required
  recipes::Store* recipes = nullptr;            // may be null
  Engine* engine = nullptr;                     // may be null: no Convert Job can run
  const storage::Root* files = nullptr;         // may be null
  const timex::Clock* clock = &timex::SystemClock();
  std::shared_ptr<logx::Logger> log;            // null: the process default
  // Sends the e-mail notices of finished Runs; null: every e-mail attempt
  // fails as not configured.
  std::shared_ptr<const mail::Sender> mail;
  // The language-model parser that drafts Jobs; null: drafting answers
  // "llm_disabled".
  std::shared_ptr<const llm::Parser> parser;
  // The owners' notification webhooks; null: a Job cannot name one and
  // every webhook attempt fails as unavailable.
  notifyhooks::Store* webhooks = nullptr;
  // Webhook notices may reach only public addresses (the strict guard of
  // data URLs) instead of the lighter guard of notification targets: on
  // for the shared service, whose users are strangers.
  bool webhooks_public_only = false;
  bool qfield_sync_enabled = true;
  bool mergin_sync_enabled = true;
  // Runs Sync Jobs and browses field-sync sources; null: those answer
  // "sync_not_configured".
  const sync::Engine* sync = nullptr;
};

class Service {
 public:
  // Everything in deps must outlive the service.
  explicit Service(ServiceDeps deps);
  // Waits for scheduled runs still in progress.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Result<std::vector<Job>> List(std::string_view owner);
  Result<Job> Get(std::string_view id, std::string_view owner);
  Result<Job> Create(std::string_view owner, const WriteInput& in);
  Result<Job> Update(std::string_view id, std::string_view owner, const WriteInput& in);
  Status Delete(std::string_view id, std::string_view owner);
  Result<Job> SetEnabled(std::string_view id, std::string_view owner, bool enabled);
  Result<std::vector<Run>> ListRuns(std::string_view id, std::string_view owner, int64_t limit);
  Result<Run> GetRun(std::string_view job_id, std::string_view run_id, std::string_view owner);
  Result<std::vector<Ref>> JobsUsingSource(std::string_view owner, std::string_view source_id);
  Result<std::vector<Ref>> JobsUsingDestination(std::string_view owner, std::string_view dest_id);
  Result<std::vector<Ref>> JobsUsingNotificationWebhook(std::string_view owner,
                                                        std::string_view webhook_id);

  // A convert Job drafted from a plain-language request (draft.h) in the
  // time zone given (blank: UTC). Stores nothing; may inspect the source
  // once, which leaves a conversion job of the owner behind.
  Result<GenerateResult> Generate(const ctx::Context& ctx, std::string_view owner,
                                  std::string_view prompt, std::string_view timezone);

  // Turns a submitted definition into a Job (without id and time stamps):
  // the definition checks, in order, the first refusal winning. existing is
  // the stored Job of an update (its enabled state applies when the input
  // has none), null when creating.
  Result<Job> BuildJob(std::string_view owner, timex::TimePoint now, const WriteInput& in,
                       const Job* existing);
  // The definition a new Run freezes, with the current names and types of
  // the saved source and destination (left empty when they cannot be read).
  Snapshot SnapshotFromJob(std::string_view owner, const Job& job);

  // Runs the Job now (trigger "manual"); the finished Run, failed or not.
  // Refused before any Run exists: "pipeline_not_found",
  // "job_already_running", "internal_error" "Job execution is unavailable.",
  // "sync_not_configured".
  Result<Run> RunNow(std::string_view id, std::string_view owner);
  // Runs the snapshot of a failed Run again as a new Run (trigger "retry").
  Result<Run> Retry(std::string_view job_id, std::string_view run_id, std::string_view owner);
  // The common start of every run. A busy Job with skip_if_busy gives a
  // stored "cancelled" Run; without it "job_already_running", nothing
  // stored.
  Result<Run> StartExecution(const ctx::Context& ctx, std::string_view owner,
                             std::string_view job_id, std::string_view trigger,
                             const Snapshot& snapshot, bool skip_if_busy);

  // Field sync. Browsing checks the saved source's kind and switch; the
  // file operations only read the Job's state directory; reset and
  // reinitialise refuse "job_already_running" while a run of the Job is
  // under way.
  Result<std::vector<sync::Project>> ListSourceProjects(const ctx::Context& ctx, std::string_view source_id,
                                                       std::string_view owner);
  Result<sync::ProjectInfo> InspectSourceProject(const ctx::Context& ctx, std::string_view source_id,
                                                 std::string_view owner,
                                                 const source::ProjectResource& selection);
  Result<std::vector<sync::UserFile>> ListSyncFiles(std::string_view id, std::string_view owner);
  // The caller closes the file by dropping the handle.
  Result<sync::OpenedFile> OpenSyncFile(std::string_view id, std::string_view file_id,
                                        std::string_view owner);
  Status ResetSync(std::string_view id, std::string_view owner);
  Status ReinitializeSync(const ctx::Context& ctx, std::string_view id, std::string_view owner);

  // Start-up recovery: every queued or running Run becomes failed
  // ("run_interrupted"), then every enabled Job of an active account gets
  // its next run time from now. A zero now means the clock.
  Result<int64_t> RecoverInterrupted(timex::TimePoint now);
  // One scheduler round at now: every due Job is advanced, then started on
  // a task of its own. Returns without waiting for the tasks.
  void Tick(const ctx::Context& ctx, timex::TimePoint now);
  // Tick at once, then every kTickPeriod until ctx ends.
  void RunScheduler(const ctx::Context& ctx);
  // Blocks until no scheduled run started by Tick is in progress.
  void WaitForScheduledRuns();

 private:
  Status ReloadSchedules(timex::TimePoint now);
  Job Decorate(Job job, std::string_view owner);
  bool TryLock(std::string_view job_id);
  void Unlock(std::string_view job_id);
  void Execute(const ctx::Context& ctx, Run& run);
  Status PinHubSnapshot(const jobs::Call& call, Run& run);
  Status RunConvert(const ctx::Context& ctx, Run& run);
  Status RunSync(const ctx::Context& ctx, Run& run);
  // The request of a sync run (and of a reinitialisation, with an empty
  // snapshot): snapshot values win over the Job's when not blank.
  Result<sync::SyncRequest> BuildSyncRequest(const Job& job, const Snapshot& snap);
  Result<sources::Source> ProjectSourceFor(std::string_view source_id, std::string_view owner,
                                           const char* refusal);
  bool SyncEnabled(std::string_view type) const;
  Result<bool> Busy(std::string_view job_id);
  // Sends the notices a finished Run asks for and records each attempt.
  void DispatchNotifications(const ctx::Context& ctx, Run& run);
  NotificationAttempt SendWebhookNotification(const ctx::Context& ctx, std::string_view event,
                                              const Job& job, const Run& run);
  timex::TimePoint Now() const { return deps_.clock->Now(); }
  logx::Logger& Log() const;

  ServiceDeps deps_;
  std::shared_ptr<logx::Logger> log_;

  std::mutex running_mu_;
  std::set<std::string, std::less<>> running_;  // guarded by running_mu_

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;  // guarded by tasks_mu_
};

}  // namespace mirelo::pipelines

#endif  // MIRELO_PIPELINES_SERVICE_H_
