// The saved-Job store: Jobs and their Runs in the tables "pipelines" and
// "pipeline_runs" of the application database.
//
// Every lookup is scoped to an owner; another owner's Job or Run is
// reported exactly like a missing one ("pipeline_not_found",
// "run_not_found"), and ids that are not 32 lower-case hex characters are
// refused before any query. Stored stamps are compared and ordered through
// stamp_key, since their text (trailing fraction zeros dropped) does not
// sort as time. Each write is one statement (the insert of a Job one
// transaction); the store holds no state but the handle, so any thread may
// call it. Database failures come back as "internal_error".
#ifndef MIRELO_PIPELINES_STORE_H_
#define MIRELO_PIPELINES_STORE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"
#include "pipelines/records.h"
#include "timex/timex.h"

namespace mirelo::appdb {
class Conn;
class Row;
}  // namespace mirelo::appdb

namespace mirelo::pipelines {

class Store {
 public:
  // db must outlive the store.
  explicit Store(appdb::Conn& db) : db_(db) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The owner's Jobs, most recently updated first, with their last runs.
  Result<std::vector<Job>> List(std::string_view owner);
  // One Job with its last run.
  Result<Job> Get(std::string_view id, std::string_view owner);
  Status InsertGuarded(const Job& job);
  // Replaces the definition of the owner's Job (not its id, owner or
  // creation time).
  Status Update(const Job& job);
  Result<Job> SetEnabled(std::string_view id, std::string_view owner, bool enabled,
                         std::optional<timex::TimePoint> next, timex::TimePoint updated);
  // Does not touch updated_at.
  Status SetNextRunAt(std::string_view id, std::string_view owner,
                      std::optional<timex::TimePoint> next);
  // The Job and, by the cascade, its Runs.
  Status Delete(std::string_view id, std::string_view owner);

  // The owner's Jobs naming the saved source / destination, by name; only
  // id and name are set.
  Result<std::vector<Ref>> JobsUsingSource(std::string_view owner, std::string_view source_id);
  Result<std::vector<Ref>> JobsUsingDestination(std::string_view owner, std::string_view dest_id);
  // The owner's Jobs whose notification settings name the webhook, by name.
  Result<std::vector<Ref>> JobsUsingNotificationWebhook(std::string_view owner,
                                                        std::string_view webhook_id);

  // Enabled Jobs of active accounts and enabled users whose next run time
  // is at or before now, oldest next run time first. No last runs.
  Result<std::vector<Job>> Due(timex::TimePoint now);
  // Enabled Jobs of active accounts (the user's own disabled mark is not
  // looked at). No last runs.
  Result<std::vector<Job>> Enabled();

  // Newest first; a limit outside 1..200 means 50.
  Result<std::vector<Run>> ListRuns(std::string_view job_id, std::string_view owner, int64_t limit);
  Result<Run> GetRun(std::string_view run_id, std::string_view owner);
  Status InsertRun(const Run& run);
  // Writes status, times, snapshot, result, error, attempts and workspace.
  Status UpdateRun(const Run& run);
  // Whether any Run of the Job, of any owner, is queued or running.
  Result<bool> HasActiveRun(std::string_view job_id);
  // Every queued or running Run of every owner becomes failed with
  // "run_interrupted" and the message; returns how many.
  Result<int64_t> InterruptActive(timex::TimePoint now, std::string_view message);

 private:
  Result<std::vector<Ref>> JobsUsing(std::string_view owner, const char* column,
                                     std::string_view value);
  Status AttachLastRuns(std::string_view owner, std::vector<Job>& jobs);
  Result<std::optional<Run>> LastRun(std::string_view job_id, std::string_view owner);

  appdb::Conn& db_;
};

// Reading a stored row; exposed for the tests of damaged rows.
Result<Job> ScanJob(const appdb::Row& row);
Result<Run> ScanRun(const appdb::Row& row);

}  // namespace mirelo::pipelines

#endif  // MIRELO_PIPELINES_STORE_H_
