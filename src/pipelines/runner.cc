// Run execution: the overlap guard, the Run's life from queued to its
// final state, and the three calls a convert Run makes of the engine.
#include <nlohmann/json.hpp>

#include "hubclient/base_url.h"
#include "hubclient/client.h"
#include "jsonx/marshal.h"
#include "logx/logx.h"
#include "pipelines/service.h"
#include "source/hub.h"
#include "strx/ascii.h"

namespace mirelo::pipelines {

namespace {

// The error a refused manual start returns; a skipped scheduled start stores the same code with
// its own message.
encerr::Error AlreadyRunning() {
  return encerr::Error::New("job_already_running", "This Job is already running.");
}

// A run error as stored: a coded error found in the chain keeps its code,
// anything else becomes the generic internal error.
encerr::Error RunError(const encerr::Error& err) { return encerr::WrapInternal(err); }

}  // namespace

// emplace reports false when the id is already present, so for each Job id only one caller holds
// the entry until Unlock removes it.
bool Service::TryLock(std::string_view job_id) {
  std::lock_guard<std::mutex> lock(running_mu_);
  return running_.emplace(job_id).second;
}

void Service::Unlock(std::string_view job_id) {
  std::lock_guard<std::mutex> lock(running_mu_);
  if (auto it = running_.find(job_id); it != running_.end()) running_.erase(it);
}

// The snapshot is taken from the Job as it is now, and with skip_if_busy false an overlapping
// start is refused with an error.
Result<Run> Service::RunNow(std::string_view id, std::string_view owner) {
  MIRELO_ASSIGN_OR_RETURN(Job job, deps_.store->Get(id, owner));
  const Snapshot snap = SnapshotFromJob(owner, job);
  return StartExecution(ctx::Context::Background(), owner, job.id, kTriggerManual, snap, false);
}

// Only a failed Run is retried, and it reruns that Run's stored snapshot under its Job id, not the
// Job's current definition.
Result<Run> Service::Retry(std::string_view job_id, std::string_view run_id,
                           std::string_view owner) {
  MIRELO_ASSIGN_OR_RETURN(Run failed, GetRun(job_id, run_id, owner));
  if (failed.status != kRunFailed) {
    return Fail(encerr::Error::New("run_not_failed", "Only a failed Run can be retried."));
  }
  return StartExecution(ctx::Context::Background(), owner, failed.job_id, kTriggerRetry,
                        failed.snapshot, false);
}

// Runs the whole Run on the calling thread and returns it in its final state; an error comes back
// only when no Run could be started or stored.
Result<Run> Service::StartExecution(const ctx::Context& ctx, std::string_view owner,
                                    std::string_view job_id, std::string_view trigger,
                                    const Snapshot& snapshot, bool skip_if_busy) {
  const bool sync = NormalizeKind(snapshot.kind) == kKindSync;
  // The runtime for the snapshot's kind is checked before anything is stored, so a missing engine
  // leaves no Run behind.
  if (sync && deps_.sync == nullptr) {
    return Fail(encerr::Error::New("sync_not_configured", "Synchronization runtime is unavailable."));
  }
  if (!sync && deps_.engine == nullptr) {
    return Fail(encerr::Error::New("internal_error", "Job execution is unavailable."));
  }
  MIRELO_ASSIGN_OR_RETURN(bool active, deps_.store->HasActiveRun(job_id));
  // The table check alone leaves a window before the new Run is stored;
  // the in-process set closes it and is held for the whole run.
  const bool busy = active || !TryLock(job_id);
  // When the table already shows an active Run, TryLock is not called, so a busy start never holds
  // an entry it would have to remove.
  if (busy) {
    if (!skip_if_busy) return Fail(AlreadyRunning());
    // With skip_if_busy, the overlap is recorded as a cancelled Run whose three timestamps are
    // equal and whose duration is zero.
    const timex::TimePoint now = Now();
    Run skipped;
    MIRELO_ASSIGN_OR_RETURN(skipped.id, NewID());
    skipped.job_id = std::string(job_id);
    skipped.owner_user_id = std::string(owner);
    skipped.trigger = std::string(trigger);
    skipped.status = kRunCancelled;
    skipped.queued_at = now;
    skipped.started_at = now;
    skipped.finished_at = now;
    skipped.duration_ms = 0;
    skipped.snapshot = snapshot;
    skipped.error = encerr::Error::New("job_already_running",
                                       "Skipped because another run of this Job is already in progress.");
    MIRELO_RETURN_IF_ERROR(deps_.store->InsertRun(skipped));
    Log().Info("job overlapping run skipped",
               {{"job_id", skipped.job_id}, {"run_id", skipped.id}, {"trigger", skipped.trigger}});
    return skipped;
  }
  Run run;
  Result<std::string> id = NewID();
  // Each return after a successful TryLock must call Unlock first; a leftover entry would refuse
  // every later start of this Job.
  if (!id) {
    Unlock(job_id);
    return Fail(id.error());
  }
  run.id = *id;
  run.job_id = std::string(job_id);
  run.owner_user_id = std::string(owner);
  run.trigger = std::string(trigger);
  run.status = kRunQueued;
  run.queued_at = Now();
  run.snapshot = snapshot;
  if (Status st = deps_.store->InsertRun(run); !st) {
    Unlock(job_id);
    return Fail(st.error());
  }
  // Execute changes run in place, so the returned copy carries the final status; the entry is
  // removed only afterwards, which keeps it held for the whole run.
  Execute(ctx, run);
  Unlock(job_id);
  return run;
}

void Service::Execute(const ctx::Context& ctx, Run& run) {
  run.status = kRunRunning;
  run.started_at = Now();
  // A failed store write is only logged: the Run still executes, and its outcome is still returned
  // to the caller.
  if (Status st = deps_.store->UpdateRun(run); !st) {
    Log().Error("run start persist", {{"error", st.error()}, {"run_id", run.id}});
  }
  Status outcome = NormalizeKind(run.snapshot.kind) == kKindSync ? RunSync(ctx, run) : RunConvert(ctx, run);
  run.finished_at = Now();
  run.duration_ms = DurationMS(run.started_at, run.finished_at);
  if (!outcome) {
    run.status = kRunFailed;
    run.error = RunError(outcome.error());
  } else {
    run.status = kRunSucceeded;
    // A success clears any error the Run carried in.
    run.error.reset();
  }
  if (Status st = deps_.store->UpdateRun(run); !st) {
    Log().Error("run finish persist", {{"error", st.error()}, {"run_id", run.id}});
  }
  // Notifications go out after the final write, for failed and successful Runs alike.
  DispatchNotifications(ctx, run);
}

// A hub source asking for "latest" runs the version that is latest when
// the Run starts: the snapshot is rewritten and stored at once, so every
// later step and a retry of this Run read the same version.
Status Service::PinHubSnapshot(const jobs::Call& call, Run& run) {
  Snapshot& snap = run.snapshot;
  // Non-hub sources and hub resources naming an explicit version pass through unchanged.
  if (snap.source_type != "hub") return Ok();
  MIRELO_ASSIGN_OR_RETURN(source::HubResource selected, source::ParseHubResource(snap.source_resource));
  if (!hubclient::IsLatest(selected.version)) return Ok();
  const source::Spec spec{.type = "hub", .source_id = snap.source_id,
                          .configuration = snap.source_resource};
  auto pinned = deps_.engine->PinHubLatest(call, spec);
  // An empty answer leaves the snapshot as it is and the Run goes on; an error inside the answer
  // fails the Run.
  if (!pinned) return Ok();
  if (!*pinned) return Fail(pinned->error());
  const std::string version = hubclient::NormalizeVersion((*pinned)->version);
  // Only a non-empty all-digit version is accepted: "7" passes, while "Latest" or an empty version
  // fail with hub_not_found before any import.
  const bool whole = !version.empty() && version.find_first_not_of("0123456789") == std::string::npos;
  if (hubclient::IsLatest(version) || !whole) {
    return Fail(encerr::Error::New("hub_not_found", "Hub dataset or version was not found."));
  }
  // The rewritten resource holds only folder, dataset and version; any other key of the stored
  // resource is dropped.
  snap.source_resource = nlohmann::json{{"folder", (*pinned)->folder},
                                        {"dataset", (*pinned)->dataset},
                                        {"version", version}}.dump();
  return deps_.store->UpdateRun(run);
}

// Calls the engine in order: InspectSaved, then Preprocess when a script is set, then Convert.
// Each call's job id becomes the workspace of the next, and workspace_id tracks the latest one.
Status Service::RunConvert(const ctx::Context& ctx, Run& run) {
  const Snapshot& snap = run.snapshot;
  const jobs::Call call = jobs::WithRunID(jobs::WithOwnerUserID(jobs::Call(ctx), run.owner_user_id), run.id);

  MIRELO_RETURN_IF_ERROR(PinHubSnapshot(call, run));

  // The source, imported and inspected into a conversion job of the owner.
  const source::Spec spec{.type = snap.source_type,
                          .source_id = snap.source_id,
                          .configuration = snap.source_resource};
  jobs::JobOutcome imported = deps_.engine->InspectSaved(call, spec);
  if (imported.error) return Fail(*imported.error);
  if (!imported.job) {
    return Fail(encerr::Error::New("internal_error", "The source could not be imported."));
  }
  // Recorded on the Run at once, so the final store write keeps it even when a later step fails.
  std::string workspace = imported.job->id;
  run.workspace_id = workspace;

  if (!strx::IsBlank(snap.python_script)) {
    jobs::JobOutcome pre = deps_.engine->Preprocess(call, workspace, snap.python_script, snap.python_filename);
    if (pre.error) return Fail(*pre.error);
    if (pre.job) {
      workspace = pre.job->id;
      run.workspace_id = workspace;
    }
  }

  jobs::ConvertRequest req;
  req.output_format = snap.output_format;
  req.target_crs = snap.target_crs;
  req.keep_columns = snap.output_fields;
  if (!snap.operations.empty()) {
    req.operations = jsonx::Marshal(transform::OperationsToJSON(snap.operations)).value_or("");
  }
  req.destination = destination::Spec{.type = snap.destination_type,
                                      .destination_id = snap.destination_id,
                                      .configuration = snap.destination_target};
  if (!snap.pipeline.IncludesConvert()) {
    req.output_format.clear();
    req.target_crs.clear();
  }
  if (!snap.pipeline.IncludesTransform()) {
    req.operations.clear();
    req.keep_columns.reset();
  }
  // Non-blank SQL, with the transform stage on, replaces the operations and the field selection;
  // it is chosen by the trimmed text alone.
  if (const std::string_view sql = strx::TrimSpace(snap.transform_sql);
      !sql.empty() && snap.pipeline.IncludesTransform()) {
    req.sql = std::string(sql);
    req.operations.clear();
    req.keep_columns.reset();
  }

  jobs::JobOutcome converted = deps_.engine->Convert(call, workspace, req);
  std::optional<encerr::Error> delivery_error;
  // The output is read even when Convert also reports an error, so a failed delivery still keeps
  // what was produced; the job's mutex guards the read.
  if (converted.job) {
    std::lock_guard<std::mutex> lock(*converted.job->mu);
    RunResult result;
    if (converted.job->output) {
      result.filename = converted.job->output->filename;
      result.format = converted.job->output->format;
      result.size = converted.job->output->size;
    }
    result.delivery = converted.job->delivery;
    // An all-empty output with no delivery leaves run.result unset.
    if (!result.filename.empty() || !result.format.empty() || result.size != 0 || result.delivery) {
      run.result = std::move(result);
    }
    if (run.workspace_id.empty()) run.workspace_id = converted.job->id;
    delivery_error = converted.job->destination_error;
  }
  // A conversion error takes precedence over a delivery error.
  if (converted.error) return Fail(*converted.error);
  if (delivery_error) return Fail(*delivery_error);
  return Ok();
}

}  // namespace mirelo::pipelines
