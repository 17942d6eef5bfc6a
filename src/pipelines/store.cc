/*
 * Reads and writes saved Jobs and their Runs in the "pipelines" and "pipeline_runs" tables through
 * one database handle. Writes go through JobArgs or RunArgs first, which turn a record's
 * structured members into JSON column text and stop with an error before any SQL runs if that
 * fails. Reads select the fixed column lists below and hand each row to ScanJob or ScanRun, which
 * read columns by position and fail the whole call on any damaged JSON. List and Get then fill
 * each Job's last-run summary with a second query; Due, Enabled and the Ref lookups skip that
 * step.
 */
#include "pipelines/store.h"

#include <map>

#include <nlohmann/json.hpp>

#include "appdb/sqlite.h"
#include "jsonx/marshal.h"
#include "strx/ascii.h"

namespace mirelo::pipelines {

using nlohmann::json;

namespace {

// Shared by every Job SELECT, and ScanJob reads columns by position in this order, so a column
// added here must also be read there at the same index and written by both InsertGuarded and
// Update.
constexpr char kJobColumns[] =
    "p.id, p.owner_user_id, p.name, p.description, p.enabled, p.kind, p.source_id, "
    "p.source_resource_json, p.transform_mode, p.recipe_id, p.recipe_name, p.operations_json, "
    "p.output_fields_json, p.transform_sql, p.output_format, p.target_crs, p.python_script, "
    "p.python_filename, p.destination_id, p.destination_target_json, p.schedule_json, "
    "p.notifications_json, p.next_run_at, p.created_at, p.updated_at, p.pipeline_json";

// The Run counterpart of kJobColumns, read by position in ScanRun.
constexpr char kRunColumns[] =
    "r.id, r.pipeline_id, r.owner_user_id, r.trigger, r.status, r.queued_at, r.started_at, "
    "r.finished_at, r.snapshot_json, r.result_json, r.error_json, r.notifications_json, "
    "r.workspace_id";

// Used for stored rows that cannot be decoded, so a damaged row is reported as an
// invalid_parameter error rather than a database failure.
encerr::Error Unreadable(const char* message) {
  return encerr::Error::New("invalid_parameter", message);
}

// Passes a success through unchanged and turns any database error into an internal error that
// keeps the cause.
Result<int64_t> Internal(Result<int64_t> r) {
  if (!r) return Fail(encerr::WrapInternal(r.error()));
  return r;
}

// The stored form of a raw JSON member.
Result<std::string> MarshalRaw(std::string_view raw) {
  // Blank text or a literal null is stored as an empty object; for example "  null " becomes "{}",
  // while " [1] " is checked and stored as "[1]". Valid text is kept as written, not
  // re-serialized, so key order and spacing survive.
  const std::string_view text = strx::TrimSpace(raw);
  if (text.empty() || text == "null") return std::string("{}");
  if (!json::accept(text)) {
    return Fail(encerr::Error::New("invalid_parameter", "Configuration is not valid JSON."));
  }
  return std::string(text);
}

std::optional<std::string> StampOrNull(const std::optional<timex::TimePoint>& t) {
  // A default-constructed time point counts as absent too, so the zero time is never written as a
  // stamp and reads back as nullopt.
  if (!t || *t == timex::TimePoint{}) return std::nullopt;
  return timex::Format(*t);
}

std::optional<timex::TimePoint> OptTime(const appdb::Row& row, size_t i) {
  if (row.IsNull(i)) return std::nullopt;
  Result<timex::TimePoint> t = timex::Parse(row.Text(i));
  // Text that does not parse reads as absent rather than failing the row.
  if (!t) return std::nullopt;
  return *t;
}

// A stored JSON column; nullopt for NULL, empty text or (where given) a
// text that means none.
std::optional<json> JSONColumn(const appdb::Row& row, size_t i, bool empty_object_is_none = false) {
  if (row.IsNull(i)) return std::nullopt;
  const std::string text = row.Text(i);
  if (strx::IsBlank(text)) return std::nullopt;
  if (empty_object_is_none && strx::TrimSpace(text) == "{}") return std::nullopt;
  // Parsing with exceptions off yields a discarded value on bad JSON instead of throwing; callers
  // must check is_discarded before trusting the result.
  return json::parse(text, nullptr, false);
}

// Serialized forms of a Job's structured members, built once and bound by both the insert and the
// update. The optional members stay empty when the Job has no value for them.
struct JobColumns {
  std::string source_resource, destination_target, operations;
  std::optional<std::string> output_fields, recipe_id, next_run_at;
  std::string schedule, notifications, pipeline, kind;
};

Result<JobColumns> JobArgs(const Job& job) {
  JobColumns c;
  MIRELO_ASSIGN_OR_RETURN(c.source_resource, MarshalRaw(job.source_resource));
  MIRELO_ASSIGN_OR_RETURN(c.destination_target, MarshalRaw(job.destination_target));
  json ops = transform::OperationsToJSON(job.operations);
  // Anything other than an array is stored as an empty array, so the column always holds an array
  // for ScanJob.
  if (!ops.is_array()) ops = json::array();
  std::optional<std::string> text = jsonx::Marshal(ops);
  if (!text) return Fail(encerr::WrapInternal());
  c.operations = *text;
  // An absent list leaves the column empty, while an empty list is stored as "[]"; ScanJob keeps
  // the two apart by checking for NULL.
  if (job.output_fields) {
    json fields = json::array();
    for (const std::string& f : *job.output_fields) fields.push_back(f);
    c.output_fields = jsonx::Marshal(fields);
    if (!c.output_fields) return Fail(encerr::WrapInternal());
  }
  std::optional<std::string> schedule = jsonx::Marshal(ScheduleToJSON(job.schedule));
  std::optional<std::string> notes = jsonx::Marshal(NotificationsToJSON(job.notifications));
  if (!schedule || !notes) return Fail(encerr::WrapInternal());
  c.schedule = *schedule;
  c.notifications = *notes;
  // A blank recipe id is left empty rather than stored as blank text.
  if (!strx::IsBlank(job.recipe_id)) c.recipe_id = job.recipe_id;
  // An empty pipeline is stored as "{}", which ScanJob treats as none. A serialization failure
  // here also falls back to "{}" instead of failing the write.
  c.pipeline = job.pipeline.Empty() ? "{}" : jsonx::Marshal(StagesToJSON(job.pipeline)).value_or("{}");
  c.kind = NormalizeKind(job.kind);
  c.next_run_at = StampOrNull(job.next_run_at);
  return c;
}

struct RunColumns {
  std::string snapshot;
  std::optional<std::string> result, error, notifications;
};

// A snapshot is always written; result, error and notification attempts get text only when the Run
// has them. An empty attempts list leaves that column without text.
Result<RunColumns> RunArgs(const Run& run) {
  RunColumns c;
  std::optional<std::string> snap = jsonx::Marshal(SnapshotToJSON(run.snapshot));
  if (!snap) return Fail(encerr::WrapInternal());
  c.snapshot = *snap;
  if (run.result) {
    c.result = jsonx::Marshal(ResultToJSON(*run.result));
    if (!c.result) return Fail(encerr::WrapInternal());
  }
  if (run.error) {
    c.error = jsonx::Marshal(encerr::ToJSON(*run.error));
    if (!c.error) return Fail(encerr::WrapInternal());
  }
  if (!run.notifications.empty()) {
    c.notifications = jsonx::Marshal(AttemptsToJSON(run.notifications));
    if (!c.notifications) return Fail(encerr::WrapInternal());
  }
  return c;
}

// For example, 0 or 201 becomes 50, while 1 and 200 are kept.
int64_t ClampLimit(int64_t limit) { return limit >= 1 && limit <= 200 ? limit : 50; }

}  // namespace

// Fills a Job from a row selected with kJobColumns. Plain text columns are copied as they are;
// JSON columns are decoded, and any undecodable one fails the whole row.
Result<Job> ScanJob(const appdb::Row& row) {
  Job job;
  job.id = row.Text(0);
  job.owner_user_id = row.Text(1);
  job.name = row.Text(2);
  job.description = row.Text(3);
  job.enabled = row.Int(4) != 0;
  job.kind = NormalizeKind(row.Text(5));
  job.source_id = row.Text(6);
  job.source_resource = row.Text(7);
  job.transform_mode = row.Text(8);
  job.recipe_id = row.Text(9);
  job.recipe_name = row.Text(10);
  {
    // A JSON null leaves the Job's default operations in place; unparseable text or an invalid
    // operation list fails the row.
    json ops = json::parse(row.Text(11), nullptr, false);
    if (ops.is_discarded()) return Fail(Unreadable("The saved Job could not be read."));
    if (!ops.is_null()) {
      Result<std::vector<transform::Operation>> list = transform::OperationsFromJSON(ops);
      if (!list) return Fail(Unreadable("The saved Job could not be read."));
      job.operations = std::move(*list);
    }
  }
  // NULL leaves output_fields unset. Otherwise the text must be an array of strings, so ["a", 1]
  // fails the row.
  if (!row.IsNull(12)) {
    json fields = json::parse(row.Text(12), nullptr, false);
    if (!fields.is_array()) return Fail(Unreadable("The saved Job could not be read."));
    std::vector<std::string> list;
    for (const json& f : fields) {
      if (!f.is_string()) return Fail(Unreadable("The saved Job could not be read."));
      list.push_back(f.get<std::string>());
    }
    job.output_fields = std::move(list);
  }
  job.transform_sql = row.Text(13);
  job.output_format = row.Text(14);
  job.target_crs = row.Text(15);
  job.python_script = row.Text(16);
  job.python_filename = row.Text(17);
  job.destination_id = row.Text(18);
  job.destination_target = row.Text(19);
  if (std::optional<json> s = JSONColumn(row, 20)) {
    Result<Schedule> schedule = ScheduleFromJSON(*s);
    // A discarded parse fails here even when the schedule decoder accepted it.
    if (s->is_discarded() || !schedule) return Fail(Unreadable("The saved Job schedule could not be read."));
    job.schedule = std::move(*schedule);
  }
  // "{}" counts as none, so the Job keeps its default notifications.
  if (std::optional<json> n = JSONColumn(row, 21, true)) {
    Result<Notifications> notes = NotificationsFromJSON(*n);
    if (n->is_discarded() || !notes) return Fail(Unreadable("The saved Job notifications could not be read."));
    job.notifications = std::move(*notes);
  }
  job.next_run_at = OptTime(row, 22);
  // Bad creation or update text reads as the zero time instead of failing the row.
  job.created_at = timex::ParseOrZero(row.Text(23));
  job.updated_at = timex::ParseOrZero(row.Text(24));
  // As with notifications, "{}" leaves the Job's default pipeline stages in place.
  if (std::optional<json> p = JSONColumn(row, 25, true)) {
    Result<PipelineStages> stages = StagesFromJSON(*p);
    if (p->is_discarded() || !stages) return Fail(Unreadable("The saved Job pipeline could not be read."));
    job.pipeline = *stages;
  }
  return job;
}

// Fills a Run from a row selected with kRunColumns. Any JSON column that is present but does not
// decode fails the row with one shared message.
Result<Run> ScanRun(const appdb::Row& row) {
  const auto bad = [] { return Fail(Unreadable("The saved Run could not be read.")); };
  Run run;
  run.id = row.Text(0);
  run.job_id = row.Text(1);
  run.owner_user_id = row.Text(2);
  run.trigger = row.Text(3);
  run.status = row.Text(4);
  run.queued_at = timex::ParseOrZero(row.Text(5));
  run.started_at = OptTime(row, 6);
  run.finished_at = OptTime(row, 7);
  // The duration is derived from the two times and is not stored.
  run.duration_ms = DurationMS(run.started_at, run.finished_at);
  if (std::optional<json> s = JSONColumn(row, 8)) {
    if (s->is_discarded()) return bad();
    Result<Snapshot> snap = SnapshotFromJSON(*s);
    if (!snap) return bad();
    run.snapshot = std::move(*snap);
  }
  if (std::optional<json> r = JSONColumn(row, 9)) {
    if (r->is_discarded()) return bad();
    Result<RunResult> result = ResultFromJSON(*r);
    if (!result) return bad();
    run.result = std::move(*result);
  }
  if (std::optional<json> e = JSONColumn(row, 10)) {
    if (e->is_discarded()) return bad();
    Result<encerr::Error> err = ErrorFromJSON(*e);
    if (!err) return bad();
    run.error = std::move(*err);
  }
  if (std::optional<json> n = JSONColumn(row, 11)) {
    if (n->is_discarded()) return bad();
    Result<std::vector<NotificationAttempt>> attempts = AttemptsFromJSON(*n);
    if (!attempts) return bad();
    run.notifications = std::move(*attempts);
  }
  run.workspace_id = row.Text(12);
  return run;
}

// A blank owner gives an empty list without querying. Raw stamp text breaks ties between equal
// stamp keys, and one unreadable row fails the whole list.
Result<std::vector<Job>> Store::List(std::string_view owner) {
  std::vector<Job> jobs;
  if (strx::IsBlank(owner)) return jobs;
  Result<appdb::Rows> rows = db_.Query(
      std::string("SELECT ") + kJobColumns +
          " FROM pipelines p WHERE p.owner_user_id = ? "
          "ORDER BY stamp_key(p.updated_at) DESC, p.updated_at DESC",
      owner);
  if (!rows) return Fail(encerr::WrapInternal(rows.error()));
  for (const appdb::Row& row : *rows) {
    MIRELO_ASSIGN_OR_RETURN(Job job, ScanJob(row));
    jobs.push_back(std::move(job));
  }
  // Last runs are attached with one further query for all the Jobs rather than one per Job.
  MIRELO_RETURN_IF_ERROR(AttachLastRuns(owner, jobs));
  return jobs;
}

Result<Job> Store::Get(std::string_view id, std::string_view owner) {
  // Malformed ids and blank owners report not-found without querying, so they look the same as a
  // missing Job.
  if (!ValidID(id) || strx::IsBlank(owner)) return Fail(JobNotFound());
  Result<std::optional<appdb::Row>> row = db_.QueryRow(
      std::string("SELECT ") + kJobColumns + " FROM pipelines p WHERE p.id = ? AND p.owner_user_id = ?",
      id, owner);
  if (!row) return Fail(encerr::WrapInternal(row.error()));
  if (!*row) return Fail(JobNotFound());
  MIRELO_ASSIGN_OR_RETURN(Job job, ScanJob(**row));
  // A failure to read the last Run fails the whole Get.
  MIRELO_ASSIGN_OR_RETURN(std::optional<Run> last, LastRun(job.id, owner));
  if (last) job.last_run = Summarize(*last);
  return job;
}

// JobArgs errors such as invalid source or target JSON come back as they are, before any database
// work; only failures inside the transaction are wrapped as internal.
Status Store::InsertGuarded(const Job& job) {
  MIRELO_ASSIGN_OR_RETURN(JobColumns c, JobArgs(job));
  Status st = db_.Transaction([&](appdb::Tx& tx) -> Status {
    Result<int64_t> n = tx.Exec(
        "INSERT INTO pipelines (id, owner_user_id, name, description, enabled, kind, source_id, "
        "source_resource_json, transform_mode, recipe_id, recipe_name, operations_json, "
        "output_fields_json, transform_sql, output_format, target_crs, python_script, "
        "python_filename, destination_id, destination_target_json, schedule_json, "
        "notifications_json, next_run_at, created_at, updated_at, pipeline_json) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        job.id, job.owner_user_id, job.name, job.description, job.enabled, c.kind, job.source_id,
        c.source_resource, job.transform_mode, c.recipe_id, job.recipe_name, c.operations,
        c.output_fields, job.transform_sql, job.output_format, job.target_crs, job.python_script,
        job.python_filename, job.destination_id, c.destination_target, c.schedule,
        c.notifications, c.next_run_at, timex::Format(job.created_at),
        timex::Format(job.updated_at), c.pipeline);
    // Returning the error from the callback makes the transaction give up instead of committing.
    if (!n) return Fail(n.error());
    return Ok();
  });
  if (!st) return Fail(encerr::WrapInternal(st.error()));
  return Ok();
}

Status Store::Update(const Job& job) {
  // Owner, id and created_at are only used to match the row and are never written, so a Job whose
  // owner differs from the stored one matches no row.
  MIRELO_ASSIGN_OR_RETURN(JobColumns c, JobArgs(job));
  MIRELO_ASSIGN_OR_RETURN(
      int64_t n,
      Internal(db_.Exec(
          "UPDATE pipelines SET name = ?, description = ?, enabled = ?, kind = ?, source_id = ?, "
          "source_resource_json = ?, transform_mode = ?, recipe_id = ?, recipe_name = ?, "
          "operations_json = ?, output_fields_json = ?, transform_sql = ?, output_format = ?, "
          "target_crs = ?, python_script = ?, python_filename = ?, destination_id = ?, "
          "destination_target_json = ?, schedule_json = ?, notifications_json = ?, "
          "next_run_at = ?, updated_at = ?, pipeline_json = ? WHERE id = ? AND owner_user_id = ?",
          job.name, job.description, job.enabled, c.kind, job.source_id, c.source_resource,
          job.transform_mode, c.recipe_id, job.recipe_name, c.operations, c.output_fields,
          job.transform_sql, job.output_format, job.target_crs, job.python_script,
          job.python_filename, job.destination_id, c.destination_target, c.schedule,
          c.notifications, c.next_run_at, timex::Format(job.updated_at), c.pipeline, job.id,
          job.owner_user_id)));
  // Zero changed rows means no row has this id for this owner, which is reported as not-found.
  if (n == 0) return Fail(JobNotFound());
  return Ok();
}

Result<Job> Store::SetEnabled(std::string_view id, std::string_view owner, bool enabled,
                              std::optional<timex::TimePoint> next, timex::TimePoint updated) {
  // Loading the Job first reports missing or foreign ids as not-found and supplies the record that
  // is returned.
  MIRELO_ASSIGN_OR_RETURN(Job job, Get(id, owner));
  MIRELO_ASSIGN_OR_RETURN(
      int64_t n, Internal(db_.Exec("UPDATE pipelines SET enabled = ?, next_run_at = ?, updated_at = ? "
                                   "WHERE id = ? AND owner_user_id = ?",
                                   enabled, StampOrNull(next), timex::Format(updated), id, owner)));
  if (n == 0) return Fail(JobNotFound());
  job.enabled = enabled;
  // Mirrors what was stored, so a zero-time next run is returned as absent, the same as a later
  // read would give.
  job.next_run_at = StampOrNull(next) ? next : std::nullopt;
  job.updated_at = updated;
  return job;
}

// Zero changed rows again means the id is missing or belongs to another owner.
Status Store::SetNextRunAt(std::string_view id, std::string_view owner,
                           std::optional<timex::TimePoint> next) {
  MIRELO_ASSIGN_OR_RETURN(
      int64_t n, Internal(db_.Exec("UPDATE pipelines SET next_run_at = ? WHERE id = ? AND owner_user_id = ?",
                                   StampOrNull(next), id, owner)));
  if (n == 0) return Fail(JobNotFound());
  return Ok();
}

Status Store::Delete(std::string_view id, std::string_view owner) {
  // The lookup gives a not-found error for a missing or foreign Job, since the delete alone would
  // succeed with zero rows.
  MIRELO_RETURN_IF_ERROR(Get(id, owner));
  MIRELO_RETURN_IF_ERROR(
      Internal(db_.Exec("DELETE FROM pipelines WHERE id = ? AND owner_user_id = ?", id, owner)));
  return Ok();
}

// column is spliced into the SQL text while the owner and value are bound. The three callers pass
// fixed column expressions. A blank owner or malformed id yields an empty list instead of an
// error.
Result<std::vector<Ref>> Store::JobsUsing(std::string_view owner, const char* column,
                                          std::string_view value) {
  std::vector<Ref> refs;
  if (strx::IsBlank(owner) || !ValidID(value)) return refs;
  Result<appdb::Rows> rows =
      db_.Query(std::string("SELECT id, name FROM pipelines WHERE owner_user_id = ? AND ") + column +
                    " = ? ORDER BY name",
                owner, value);
  if (!rows) return Fail(encerr::WrapInternal(rows.error()));
  // Only id and name come from the row; the third member of each Ref is left empty.
  for (const appdb::Row& row : *rows) refs.push_back(Ref{row.Text(0), row.Text(1), ""});
  return refs;
}

Result<std::vector<Ref>> Store::JobsUsingSource(std::string_view owner, std::string_view source_id) {
  return JobsUsing(owner, "source_id", source_id);
}

Result<std::vector<Ref>> Store::JobsUsingDestination(std::string_view owner, std::string_view dest_id) {
  return JobsUsing(owner, "destination_id", dest_id);
}

Result<std::vector<Ref>> Store::JobsUsingNotificationWebhook(std::string_view owner,
                                                            std::string_view webhook_id) {
  // Matches the webhook id stored at webhook.webhook_id inside the notifications JSON, using
  // SQLite's json_extract.
  return JobsUsing(owner, "json_extract(notifications_json, '$.webhook.webhook_id')", webhook_id);
}

// The owner's user and account are joined in so that Jobs of inactive accounts, or of users with a
// disabled mark, are never due. A disabled mark of NULL or empty text counts as enabled.
Result<std::vector<Job>> Store::Due(timex::TimePoint now) {
  Result<appdb::Rows> rows = db_.Query(
      std::string("SELECT ") + kJobColumns +
          " FROM pipelines p INNER JOIN users u ON u.id = p.owner_user_id "
          "INNER JOIN accounts a ON a.id = u.account_id "
          "WHERE p.enabled = 1 AND p.next_run_at IS NOT NULL "
          "AND stamp_key(p.next_run_at) <= stamp_key(?) AND a.status = 'active' "
          "AND (u.disabled_at IS NULL OR u.disabled_at = '') "
          "ORDER BY stamp_key(p.next_run_at) ASC",
      timex::Format(now));
  if (!rows) return Fail(encerr::WrapInternal(rows.error()));
  std::vector<Job> jobs;
  for (const appdb::Row& row : *rows) {
    MIRELO_ASSIGN_OR_RETURN(Job job, ScanJob(row));
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// The result has no set order.
Result<std::vector<Job>> Store::Enabled() {
  Result<appdb::Rows> rows = db_.Query(
      std::string("SELECT ") + kJobColumns +
      " FROM pipelines p INNER JOIN users u ON u.id = p.owner_user_id "
      "INNER JOIN accounts a ON a.id = u.account_id WHERE p.enabled = 1 AND a.status = 'active'");
  if (!rows) return Fail(encerr::WrapInternal(rows.error()));
  std::vector<Job> jobs;
  for (const appdb::Row& row : *rows) {
    MIRELO_ASSIGN_OR_RETURN(Job job, ScanJob(row));
    jobs.push_back(std::move(job));
  }
  return jobs;
}

Result<std::vector<Run>> Store::ListRuns(std::string_view job_id, std::string_view owner,
                                         int64_t limit) {
  // A malformed Job id or blank owner reports the Job as not found rather than returning an empty
  // list.
  if (!ValidID(job_id) || strx::IsBlank(owner)) return Fail(JobNotFound());
  Result<appdb::Rows> rows = db_.Query(
      std::string("SELECT ") + kRunColumns +
          " FROM pipeline_runs r WHERE r.pipeline_id = ? AND r.owner_user_id = ? "
          "ORDER BY stamp_key(r.queued_at) DESC, r.rowid DESC LIMIT ?",
      job_id, owner, ClampLimit(limit));
  if (!rows) return Fail(encerr::WrapInternal(rows.error()));
  std::vector<Run> runs;
  for (const appdb::Row& row : *rows) {
    MIRELO_ASSIGN_OR_RETURN(Run run, ScanRun(row));
    runs.push_back(std::move(run));
  }
  return runs;
}

Result<Run> Store::GetRun(std::string_view run_id, std::string_view owner) {
  // Malformed run ids and blank owners look the same as missing Runs.
  if (!ValidID(run_id) || strx::IsBlank(owner)) return Fail(RunNotFound());
  Result<std::optional<appdb::Row>> row = db_.QueryRow(
      std::string("SELECT ") + kRunColumns + " FROM pipeline_runs r WHERE r.id = ? AND r.owner_user_id = ?",
      run_id, owner);
  if (!row) return Fail(encerr::WrapInternal(row.error()));
  if (!*row) return Fail(RunNotFound());
  return ScanRun(**row);
}

Status Store::InsertRun(const Run& run) {
  MIRELO_ASSIGN_OR_RETURN(RunColumns c, RunArgs(run));
  // The queue time also becomes created_at, so both columns hold the same text on insert.
  const std::string queued = timex::Format(run.queued_at);
  MIRELO_RETURN_IF_ERROR(Internal(db_.Exec(
      "INSERT INTO pipeline_runs (id, pipeline_id, owner_user_id, trigger, status, queued_at, "
      "started_at, finished_at, snapshot_json, result_json, error_json, workspace_id, created_at, "
      "notifications_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      run.id, run.job_id, run.owner_user_id, run.trigger, run.status, queued,
      StampOrNull(run.started_at), StampOrNull(run.finished_at), c.snapshot, c.result, c.error,
      run.workspace_id, queued, c.notifications)));
  return Ok();
}

Status Store::UpdateRun(const Run& run) {
  // The Run's Job, trigger and queue time are never rewritten; id and owner only match the row,
  // and zero changed rows reports the Run as not found.
  MIRELO_ASSIGN_OR_RETURN(RunColumns c, RunArgs(run));
  MIRELO_ASSIGN_OR_RETURN(
      int64_t n,
      Internal(db_.Exec("UPDATE pipeline_runs SET status = ?, started_at = ?, finished_at = ?, "
                        "snapshot_json = ?, result_json = ?, error_json = ?, notifications_json = ?, "
                        "workspace_id = ? WHERE id = ? AND owner_user_id = ?",
                        run.status, StampOrNull(run.started_at), StampOrNull(run.finished_at),
                        c.snapshot, c.result, c.error, c.notifications, run.workspace_id, run.id,
                        run.owner_user_id)));
  if (n == 0) return Fail(RunNotFound());
  return Ok();
}

Result<bool> Store::HasActiveRun(std::string_view job_id) {
  // A malformed id answers false without querying instead of failing.
  if (!ValidID(job_id)) return false;
  Result<std::optional<appdb::Row>> row = db_.QueryRow(
      "SELECT COUNT(1) FROM pipeline_runs WHERE pipeline_id = ? AND status IN ('queued', 'running')",
      job_id);
  if (!row) return Fail(encerr::WrapInternal(row.error()));
  // COUNT returns a row in every case, so the check for a missing row is only a guard; any count
  // above zero means active.
  return *row && (*row)->Int(0) > 0;
}

Result<int64_t> Store::InterruptActive(timex::TimePoint now, std::string_view message) {
  const encerr::Error err = encerr::Error::New("run_interrupted", std::string(message));
  // If the error cannot be serialized, "{}" is stored as the error JSON.
  const std::string err_json = jsonx::Marshal(encerr::ToJSON(err)).value_or("{}");
  return Internal(db_.Exec(
      "UPDATE pipeline_runs SET status = 'failed', finished_at = ?, error_json = ? "
      "WHERE status IN ('queued', 'running')",
      timex::Format(now), err_json));
}

// Unlike the public lookups this does not check the id format; Get passes the id of a Job it has
// just read. Ties are broken as in ListRuns.
Result<std::optional<Run>> Store::LastRun(std::string_view job_id, std::string_view owner) {
  Result<std::optional<appdb::Row>> row = db_.QueryRow(
      std::string("SELECT ") + kRunColumns +
          " FROM pipeline_runs r WHERE r.pipeline_id = ? AND r.owner_user_id = ? "
          "ORDER BY stamp_key(r.queued_at) DESC, r.rowid DESC LIMIT 1",
      job_id, owner);
  if (!row) return Fail(encerr::WrapInternal(row.error()));
  if (!*row) return std::optional<Run>();
  MIRELO_ASSIGN_OR_RETURN(Run run, ScanRun(**row));
  return std::optional<Run>(std::move(run));
}

Status Store::AttachLastRuns(std::string_view owner, std::vector<Job>& jobs) {
  // An empty Job list skips the query entirely.
  if (jobs.empty()) return Ok();
  // One query for all: each Job's Runs whose queue time is the Job's
  // newest, compared as times.
  Result<appdb::Rows> rows = db_.Query(
      std::string("SELECT ") + kRunColumns +
          " FROM pipeline_runs r WHERE r.owner_user_id = ? AND stamp_key(r.queued_at) = "
          "(SELECT MAX(stamp_key(x.queued_at)) FROM pipeline_runs x WHERE x.pipeline_id = r.pipeline_id)",
      owner);
  if (!rows) return Fail(encerr::WrapInternal(rows.error()));
  std::map<std::string, RunSummary> newest;
  for (const appdb::Row& row : *rows) {
    MIRELO_ASSIGN_OR_RETURN(Run run, ScanRun(row));
    // When several Runs share the newest queue time, the row read last replaces the others; the
    // query sets no order.
    newest[run.job_id] = Summarize(run);
  }
  for (Job& job : jobs) {
    // Jobs with no matching Run keep whatever last_run they already held.
    if (auto it = newest.find(job.id); it != newest.end()) job.last_run = it->second;
  }
  return Ok();
}

}  // namespace mirelo::pipelines
