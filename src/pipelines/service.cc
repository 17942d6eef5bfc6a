/*
 * Handles the definition side of saved Jobs: listing, reading, creating, updating, deleting and
 * enabling them, and reading their Runs, always for one owner through the store. Create and Update
 * both turn the submitted WriteInput into a Job through BuildJob, then stamp the id and times
 * before they write. BuildJob checks each part against the owner's saved source, destination,
 * recipe and webhook, and normalises it. Every Job handed back passes through Decorate, which
 * attaches the current name and type of its source and destination and a review built from the
 * Job. SnapshotFromJob copies a Job's definition into the frozen form a Run records.
 */
#include "pipelines/service.h"

#include "pipelines/review.h"

#include <nlohmann/json.hpp>

#include "dataset/crs.h"
#include "destination/target.h"
#include "destinations/store.h"
#include "jobs/python_step.h"
#include "logx/logx.h"
#include "notifyhooks/store.h"
#include "pipelines/resource_checks.h"
#include "pipelines/schedule.h"
#include "recipes/store.h"
#include "source/parse.h"
#include "source/resource.h"
#include "sources/store.h"
#include "storage/root.h"
#include "strx/ascii.h"
#include "transform/model_ops.h"
#include "transform/user_sql.h"

namespace mirelo::pipelines {

namespace {


// Both fields are trimmed in place before they are measured, so surrounding spaces neither make a
// name non-blank nor count toward a limit. The limits count bytes, not characters: 41 three-byte
// characters are 123 bytes, which is over 120.
Status NormalizeMeta(std::string& name, std::string& description) {
  name = strx::Trim(name);
  description = strx::Trim(description);
  if (name.empty()) return Fail(InvalidParameter("A Job name is required."));
  if (name.size() > 120) return Fail(InvalidParameter("Job name is too long."));
  if (description.size() > 2000) return Fail(InvalidParameter("Job description is too long."));
  return Ok();
}

}  // namespace

// log_ is built from deps_.log after deps_ has taken the moved-in deps. This works because deps_
// is declared before log_, and members are initialised in declaration order. If that order were
// reversed, log_ would read a moved-from field.
Service::Service(ServiceDeps deps) : deps_(std::move(deps)), log_(logx::OrDefault(deps_.log)) {}

// Blocks until the scheduled runs started by Tick have finished, so those tasks do not keep using
// a destroyed service.
Service::~Service() { WaitForScheduledRuns(); }

logx::Logger& Service::Log() const { return *log_; }

// A failing store read returns its error. A failed source or destination lookup inside Decorate
// only leaves that reference empty and does not fail the list.
Result<std::vector<Job>> Service::List(std::string_view owner) {
  MIRELO_ASSIGN_OR_RETURN(std::vector<Job> jobs, deps_.store->List(owner));
  for (Job& job : jobs) job = Decorate(std::move(job), owner);
  return jobs;
}

Result<Job> Service::Get(std::string_view id, std::string_view owner) {
  MIRELO_ASSIGN_OR_RETURN(Job job, deps_.store->Get(id, owner));
  return Decorate(std::move(job), owner);
}

// A blank owner is refused before anything is read. BuildJob runs before an id is drawn, so a
// refused definition stores nothing. created_at and updated_at share one clock reading.
Result<Job> Service::Create(std::string_view owner, const WriteInput& in) {
  if (strx::IsBlank(owner)) return Fail(encerr::Error::New("unauthorized", "Sign in to continue."));
  const timex::TimePoint now = Now();
  MIRELO_ASSIGN_OR_RETURN(Job job, BuildJob(owner, now, in, nullptr));
  MIRELO_ASSIGN_OR_RETURN(job.id, NewID());
  job.created_at = now;
  job.updated_at = now;
  MIRELO_RETURN_IF_ERROR(deps_.store->InsertGuarded(job));
  return Decorate(std::move(job), owner);
}

// The stored Job is read first for two reasons: it checks ownership, and it supplies the enabled
// state that BuildJob falls back on. The id and created_at come from the stored Job, never from
// the input.
Result<Job> Service::Update(std::string_view id, std::string_view owner, const WriteInput& in) {
  MIRELO_ASSIGN_OR_RETURN(Job stored, deps_.store->Get(id, owner));
  const timex::TimePoint now = Now();
  MIRELO_ASSIGN_OR_RETURN(Job job, BuildJob(owner, now, in, &stored));
  job.id = stored.id;
  job.created_at = stored.created_at;
  job.updated_at = now;
  MIRELO_RETURN_IF_ERROR(deps_.store->Update(job));
  // BuildJob starts from an empty Job, so last_run is restored from the stored record. This
  // happens after the write, for the returned value only.
  job.last_run = stored.last_run;
  return Decorate(std::move(job), owner);
}

Status Service::Delete(std::string_view id, std::string_view owner) {
  MIRELO_RETURN_IF_ERROR(deps_.store->Delete(id, owner));
  // A Sync Job's state goes with it; a failure there does not undo the
  // deletion.
  if (deps_.files != nullptr) (void)deps_.files->RemoveSync(id);
  return Ok();
}

// Only enabling computes a next run time, from the stored schedule at the current clock. Disabling
// passes an empty optional, and the tests show the Job then comes back with no next run time.
Result<Job> Service::SetEnabled(std::string_view id, std::string_view owner, bool enabled) {
  MIRELO_ASSIGN_OR_RETURN(Job stored, deps_.store->Get(id, owner));
  const timex::TimePoint now = Now();
  std::optional<timex::TimePoint> next;
  if (enabled) {
    MIRELO_ASSIGN_OR_RETURN(next, Next(stored.schedule, now));
  }
  MIRELO_ASSIGN_OR_RETURN(Job job, deps_.store->SetEnabled(id, owner, enabled, next, now));
  return Decorate(std::move(job), owner);
}

// The Job read proves that the owner holds the Job, so another owner gets the Job's not-found
// error rather than an empty list. The limit is passed on unchanged, and the store applies its own
// rule to it.
Result<std::vector<Run>> Service::ListRuns(std::string_view id, std::string_view owner,
                                           int64_t limit) {
  MIRELO_RETURN_IF_ERROR(deps_.store->Get(id, owner));
  return deps_.store->ListRuns(id, owner, limit);
}

// The owner is checked through the Job first. Then the Run must belong to that Job, so a Run id
// taken from another Job of the same owner is reported as not found.
Result<Run> Service::GetRun(std::string_view job_id, std::string_view run_id,
                            std::string_view owner) {
  MIRELO_RETURN_IF_ERROR(deps_.store->Get(job_id, owner));
  MIRELO_ASSIGN_OR_RETURN(Run run, deps_.store->GetRun(run_id, owner));
  if (run.job_id != job_id) return Fail(RunNotFound());
  return run;
}

Result<std::vector<Ref>> Service::JobsUsingSource(std::string_view owner,
                                                  std::string_view source_id) {
  return deps_.store->JobsUsingSource(owner, source_id);
}

Result<std::vector<Ref>> Service::JobsUsingNotificationWebhook(std::string_view owner,
                                                              std::string_view webhook_id) {
  return deps_.store->JobsUsingNotificationWebhook(owner, webhook_id);
}

Result<std::vector<Ref>> Service::JobsUsingDestination(std::string_view owner,
                                                       std::string_view dest_id) {
  return deps_.store->JobsUsingDestination(owner, dest_id);
}

// Lookups that fail leave source and destination unset instead of failing. A Job whose saved
// source or destination is gone can therefore still be listed and read.
Job Service::Decorate(Job job, std::string_view owner) {
  if (Result<sources::Source> src = deps_.sources->Get(job.source_id, owner)) {
    job.source = Ref{src->id, src->name, src->type};
  }
  if (Result<destinations::Destination> dst = deps_.destinations->Get(job.destination_id, owner)) {
    job.destination = Ref{dst->id, dst->name, dst->type};
  }
  job.review = BuildReview(job);
  return job;
}

// A resource or target that is only an empty JSON object after trimming becomes an empty string;
// for example " {} " becomes "". Source and destination names stay empty when their lookups fail.
Snapshot Service::SnapshotFromJob(std::string_view owner, const Job& job) {
  Snapshot s;
  s.source_id = job.source_id;
  s.source_resource = strx::TrimSpace(job.source_resource) == "{}" ? "" : job.source_resource;
  s.kind = NormalizeKind(job.kind);
  s.transform_mode = job.transform_mode;
  s.recipe_id = job.recipe_id;
  s.recipe_name = job.recipe_name;
  s.operations = job.operations;
  s.output_fields = job.output_fields;
  s.transform_sql = job.transform_sql;
  s.python_script = job.python_script;
  s.python_filename = job.python_filename;
  s.output_format = job.output_format;
  s.target_crs = job.target_crs;
  s.pipeline = job.pipeline;
  s.destination_id = job.destination_id;
  s.destination_target = strx::TrimSpace(job.destination_target) == "{}" ? "" : job.destination_target;
  if (Result<sources::Source> src = deps_.sources->Get(job.source_id, owner)) {
    s.source_name = src->name;
    s.source_type = src->type;
  }
  if (Result<destinations::Destination> dst = deps_.destinations->Get(job.destination_id, owner)) {
    s.destination_name = dst->name;
    s.destination_type = dst->type;
  }
  return s;
}

// The steps run in the numbered order, and the first failing step returns its error. That order
// decides which error a definition with several faults receives.
Result<Job> Service::BuildJob(std::string_view owner, timex::TimePoint now, const WriteInput& in,
                              const Job* existing) {
  Job job;
  job.owner_user_id = std::string(owner);
  // 1. Name and description.
  job.name = in.name;
  job.description = in.description;
  MIRELO_RETURN_IF_ERROR(NormalizeMeta(job.name, job.description));
  // 2. Kind.
  job.kind = NormalizeKind(in.kind);
  const bool sync = job.kind == kKindSync;
  // 3. Saved source.
  Result<sources::Source> src = deps_.sources->Get(strx::TrimSpace(in.source_id), owner);
  if (!src) return Fail(src.error());
  job.source_id = src->id;
  // 4. Field sync switches.
  if (sync) {
    // Sync is allowed only for qfieldcloud and merginmaps sources, each behind its own switch. Any
    // other type, such as postgis, is refused as not enabled.
    const std::string type = strx::Lower(strx::TrimSpace(src->type));
    const bool on = (type == "qfieldcloud" && deps_.qfield_sync_enabled) ||
                    (type == "merginmaps" && deps_.mergin_sync_enabled);
    if (!on) {
      return Fail(encerr::Error::New("feature_disabled", "This Sync Source is not enabled.",
                                     {{"type", src->type}}));
    }
  }
  // 5. and 6. The selection, checked against the saved source.
  MIRELO_ASSIGN_OR_RETURN(job.source_resource,
                          SanitizeSourceResource(src->type, job.kind, in.source_resource));
  {
    // The selection is applied to a spec built from the source's public form, or to a bare spec
    // carrying only the type. A selection the source cannot take is refused here. The spec lives
    // only inside this block.
    std::optional<source::Spec> pub = source::Public(src->spec);
    source::Spec spec = pub ? *pub : source::Spec{.type = src->type, .source_id = "", .configuration = ""};
    spec.source_id = src->id;
    MIRELO_RETURN_IF_ERROR(source::ApplyResource(spec, job.source_resource));
  }
  // 7. to 10. Saved destination and its target.
  Result<destinations::Destination> dst =
      deps_.destinations->Get(strx::TrimSpace(in.destination_id), owner);
  if (!dst) return Fail(dst.error());
  job.destination_id = dst->id;
  // Download destinations are refused only after the lookup, so an unknown id still reports not
  // found first.
  if (dst->type == "download") {
    return Fail(encerr::Error::New("invalid_destination",
                                   "Download cannot be used as a scheduled Job destination."));
  }
  MIRELO_ASSIGN_OR_RETURN(job.destination_target,
                          SanitizeDestinationTarget(dst->type, job.kind, in.destination_target));
  {
    std::optional<destination::Spec> pub = destination::Public(&dst->spec);
    destination::Spec spec =
        pub ? *pub : destination::Spec{.type = dst->type, .destination_id = "", .configuration = ""};
    spec.destination_id = dst->id;
    // A Sync Job's target is applied as a schema target; a Convert Job's is applied as an ordinary
    // target. Either way the spec is discarded after the check.
    if (sync) {
      MIRELO_RETURN_IF_ERROR(destination::ApplySchemaTarget(&spec, job.destination_target));
    } else {
      MIRELO_RETURN_IF_ERROR(destination::ApplyTarget(&spec, job.destination_target));
    }
  }
  // 11. Transformation, output format and CRS (Convert Jobs only).
  job.transform_mode = "manual";
  if (!sync) {
    std::string mode = strx::Lower(strx::TrimSpace(in.transform_mode));
    if (mode.empty()) {
      // A blank mode is inferred, with a recipe id taking precedence over SQL. For example,
      // recipe_id and transform_sql both set gives recipe mode, and the SQL is never validated.
      mode = !strx::IsBlank(in.recipe_id) ? "recipe" : !strx::IsBlank(in.transform_sql) ? "sql" : "manual";
    }
    if (mode != "recipe" && mode != "manual" && mode != "sql") {
      return Fail(InvalidParameter("Transform must be recipe, manual, or sql."));
    }
    job.transform_mode = mode;
    if (mode == "sql") {
      MIRELO_ASSIGN_OR_RETURN(job.transform_sql, transform::ValidateUserSQL(in.transform_sql));
    } else if (mode == "recipe") {
      if (deps_.recipes == nullptr) {
        return Fail(encerr::Error::New("internal_error", "Recipe storage is unavailable."));
      }
      MIRELO_ASSIGN_OR_RETURN(recipes::Recipe recipe,
                              deps_.recipes->Get(strx::TrimSpace(in.recipe_id), owner));
      job.recipe_id = recipe.id;
      job.recipe_name = recipe.name;
      job.operations = recipe.operations;
      job.output_fields = recipe.output_fields;
    } else {
      MIRELO_ASSIGN_OR_RETURN(job.operations, PrepareJobOperations(in.operations));
      job.output_fields = transform::PrepareRecipeOutputFields(in.output_fields);
    }
    job.output_format = strx::Trim(in.output_format);
    // An empty format skips the check. Without an engine, no format is checked at all.
    if (!job.output_format.empty() && deps_.engine != nullptr) {
      MIRELO_RETURN_IF_ERROR(deps_.engine->CheckOutputFormat(job.output_format));
    }
    MIRELO_ASSIGN_OR_RETURN(job.target_crs, dataset::NormalizeCRS(in.target_crs));
  }
  // 12. Pre-processing script.
  if (!sync && !strx::IsBlank(in.python_script)) {
    MIRELO_ASSIGN_OR_RETURN(job.python_filename,
                            jobs::ValidatePythonScript(in.python_filename, in.python_script));
    job.python_script = in.python_script;
  }
  // 13. and 14. Schedule, and the kinds each Job kind may use.
  MIRELO_ASSIGN_OR_RETURN(job.schedule, NormalizeSchedule(in.schedule, now));
  // NormalizeSchedule runs first, so a malformed schedule reports its own error. After that,
  // Convert Jobs may not use interval schedules and Sync Jobs must use them.
  if (!sync && job.schedule.kind == "interval") {
    return Fail(InvalidParameter("Interval schedules are for Sync Jobs. Convert Jobs use hourly, daily, or weekly."));
  }
  if (sync && job.schedule.kind != "interval") {
    return Fail(encerr::Error::New("invalid_parameter", "Sync Jobs require an interval schedule in minutes.",
                                   {{"kind", job.schedule.kind}}));
  }
  // 15. and 16. Notifications; a webhook channel that is on must name one
  // of the owner's webhooks.
  MIRELO_ASSIGN_OR_RETURN(job.notifications, NormalizeNotifications(in.notifications));
  // The hook is read only to prove that it exists for this owner. Its secrets are cleared, and the
  // value goes out of scope unused.
  if (job.notifications.webhook.enabled) {
    if (deps_.webhooks == nullptr) {
      return Fail(encerr::Error::New("internal_error", "Notification webhooks are unavailable."));
    }
    MIRELO_ASSIGN_OR_RETURN(notifyhooks::Hook hook,
                            deps_.webhooks->Get(job.notifications.webhook.webhook_id, owner));
    hook.secrets.Clear();
  }
  // 17. Enabled.
  job.enabled = in.enabled ? *in.enabled : (existing == nullptr ? true : existing->enabled);
  // 18. Stage switches; the content of a switched-off stage was checked
  // above all the same.
  job.pipeline = sync ? PipelineStages{false, false, false} : in.pipeline;
  if (!job.pipeline.IncludesTransform()) {
    job.transform_mode = "manual";
    job.recipe_id.clear();
    job.recipe_name.clear();
    job.transform_sql.clear();
    job.operations.clear();
    job.output_fields.reset();
  }
  if (!job.pipeline.IncludesConvert()) {
    job.output_format.clear();
    job.target_crs.clear();
  }
  if (!job.pipeline.IncludesPython()) {
    job.python_script.clear();
    job.python_filename.clear();
  }
  // 19. Next run.
  if (job.enabled) {
    MIRELO_ASSIGN_OR_RETURN(timex::TimePoint next, Next(job.schedule, now));
    job.next_run_at = next;
  }
  return job;
}

}  // namespace mirelo::pipelines
