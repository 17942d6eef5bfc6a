// Runs that overlap, lose their final state, run the wrong definition, or
// that the scheduler starts twice, late, for a disabled account, or after
// its context ended.
#include <gtest/gtest.h>

#include <thread>

#include "pipelines/service.h"
#include "pipelines/test_env.h"

namespace mirelo::pipelines {
namespace {

using testing::At;
using testing::PipelinesTest;

// Shares the PipelinesTest set-up; the tests read what the fake engine_ recorded: inspected specs,
// convert requests, owners and pinned sources.
class RunTest : public PipelinesTest {};

// A hub source asking for "latest" is pinned before the import, and the
// stored Run keeps the version it ran.
TEST_F(RunTest, HubLatestIsPinnedIntoTheSnapshot) {
  // A saved hub source of kAlice; the Job then selects dataset roads at version "latest".
  auto hub = sources_->Create(kAlice, "Hub", source::Spec{"hub", "",
                              R"({"url":"https://hub.example/","token":"hub-token-1"})"});
  ASSERT_TRUE(hub) << hub.error().Text();
  WriteInput in = Definition(kAlice);
  in.source_id = hub->id;
  in.source_resource = R"({"folder":3,"dataset":"roads","version":"latest"})";
  Job job = MustCreate(kAlice, in);

  // The version the fake engine answers when asked to pin latest.
  engine_.pin_answer = source::HubResource{.folder = 3, .dataset = "roads", .version = "7"};
  Result<pipelines::Run> run = svc_->RunNow(job.id, kAlice);
  ASSERT_TRUE(run) << run.error().Text();
  // RunNow returns the finished Run, so its status can be checked at once.
  EXPECT_EQ(run->status, kRunSucceeded);
  ASSERT_EQ(engine_.pinned.size(), 1u);
  EXPECT_EQ(engine_.pinned[0].source_id, hub->id);
  // The stored Run's snapshot now names version "7" with only the folder, dataset and version
  // keys.
  const auto pinned = nlohmann::json::parse(svc_->GetRun(job.id, run->id, kAlice)->snapshot.source_resource);
  EXPECT_EQ(pinned, (nlohmann::json{{"folder", 3}, {"dataset", "roads"}, {"version", "7"}}));
  // The import read the pinned configuration, not "latest".
  EXPECT_EQ(nlohmann::json::parse(engine_.inspected.back().configuration)["version"], "7");

  // A hub that still answers "latest" ends the Run before any import.
  engine_.pin_answer = source::HubResource{.folder = 3, .dataset = "roads", .version = "Latest"};
  Result<pipelines::Run> stuck = svc_->RunNow(job.id, kAlice);
  ASSERT_TRUE(stuck);
  EXPECT_EQ(stuck->status, kRunFailed);
  EXPECT_EQ(stuck->error->code(), "hub_not_found");
  // Still one inspection: the second Run failed at pinning.
  EXPECT_EQ(engine_.inspected.size(), 1u);
}

TEST_F(RunTest, RunNowSucceedsWithResultAndDelivery) {
  Job job = MustCreate(kAlice, Definition(kAlice));
  // Advanced before the Run starts; the Run's duration is still 0, so its start and finish read
  // the same clock instant.
  clock_.Advance(std::chrono::seconds(2));
  Result<pipelines::Run> run = svc_->RunNow(job.id, kAlice);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->status, kRunSucceeded);
  EXPECT_EQ(run->trigger, kTriggerManual);
  ASSERT_TRUE(run->result.has_value());
  // Filename, size and delivery come from the fake engine's conversion output.
  EXPECT_EQ(run->result->filename, "roads.gpkg");
  EXPECT_EQ(run->result->size, 4096);
  ASSERT_TRUE(run->result->delivery.has_value());
  EXPECT_EQ(run->duration_ms, 0);
  EXPECT_EQ(run->snapshot.source_name, "Roads DB");
  EXPECT_EQ(run->snapshot.destination_type, "postgis");

  // The engine was asked for the owner's saved source with the Job's
  // selection, and for a conversion to the saved destination's target.
  ASSERT_EQ(engine_.inspected.size(), 1u);
  // The inspected spec is the owner's saved source, looked up through the fixture's source_ map.
  EXPECT_EQ(engine_.inspected[0].source_id, source_[kAlice]);
  EXPECT_EQ(engine_.inspected[0].type, "postgis");
  EXPECT_EQ(engine_.owners[0], kAlice);
  ASSERT_EQ(engine_.requests.size(), 1u);
  EXPECT_EQ(engine_.requests[0].output_format, "GPKG");
  ASSERT_TRUE(engine_.requests[0].destination.has_value());
  // The destination spec names the owner's saved destination.
  EXPECT_EQ(engine_.requests[0].destination->destination_id, dest_[kAlice]);

  Result<pipelines::Run> stored = svc_->GetRun(job.id, run->id, kAlice);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, kRunSucceeded);
  // The engine's workspace id is stored but left out of the JSON view, and a snapshot without
  // operations shows them as null.
  EXPECT_EQ(stored->workspace_id, "work1");
  EXPECT_FALSE(RunToJSON(*stored).contains("workspace_id"));
  EXPECT_EQ(RunToJSON(*stored)["snapshot"]["operations"], nullptr);
  // The Job's last_run points at this Run.
  EXPECT_EQ(svc_->Get(job.id, kAlice)->last_run->id, run->id);
}

TEST_F(RunTest, FailuresAreStoredRunsNotErrors) {
  Job job = MustCreate(kAlice, Definition(kAlice));
  engine_.inspect_error = encerr::Error::New("postgis_import_failed", "The table could not be read.");
  Result<pipelines::Run> failed = svc_->RunNow(job.id, kAlice);
  // A failed Run is still a successful result: the failure lives in its status and error.
  ASSERT_TRUE(failed) << "a failed run is a Run";
  EXPECT_EQ(failed->status, kRunFailed);
  ASSERT_TRUE(failed->error.has_value());
  EXPECT_EQ(failed->error->code(), "postgis_import_failed");
  EXPECT_EQ(RunOutcome(*failed), "failed");

  // A delivery that fails after a completed conversion fails the Run but
  // keeps what was produced.
  engine_.inspect_error.reset();
  // The conversion completes but the destination reports an error, so the Run fails while its
  // result is kept.
  engine_.delivery_error = encerr::Error::New("destination_failed", "The table already exists.");
  Result<pipelines::Run> undelivered = svc_->RunNow(job.id, kAlice);
  ASSERT_TRUE(undelivered);
  EXPECT_EQ(undelivered->status, kRunFailed);
  EXPECT_EQ(undelivered->error->code(), "destination_failed");
  ASSERT_TRUE(undelivered->result.has_value());
  EXPECT_EQ(undelivered->result->filename, "roads.gpkg");

  // Plain errors are stored as the generic internal error.
  engine_.delivery_error.reset();
  // An error with no code is stored as internal_error with the generic message.
  engine_.convert_error = encerr::Error("disk on fire");
  Result<pipelines::Run> internal = svc_->RunNow(job.id, kAlice);
  ASSERT_TRUE(internal);
  EXPECT_EQ(internal->error->code(), "internal_error");
  EXPECT_EQ(internal->error->message(), "An unexpected error occurred.");
}

TEST_F(RunTest, RetryRerunsTheFrozenSnapshotOfAFailedRunOnly) {
  WriteInput in = Definition(kAlice);
  Job job = MustCreate(kAlice, in);
  engine_.inspect_error = encerr::Error::New("postgis_import_failed", "missing");
  pipelines::Run failed = *svc_->RunNow(job.id, kAlice);
  engine_.inspect_error.reset();
  // The Job changes after the failure; the retry still runs what failed.
  in.destination_target = R"({"table":"elsewhere"})";
  ASSERT_TRUE(svc_->Update(job.id, kAlice, in));
  Result<pipelines::Run> retried = svc_->Retry(job.id, failed.id, kAlice);
  ASSERT_TRUE(retried) << retried.error().Text();
  // A retry is a new Run with its own id and the retry trigger.
  EXPECT_NE(retried->id, failed.id);
  EXPECT_EQ(retried->trigger, kTriggerRetry);
  EXPECT_EQ(retried->status, kRunSucceeded);
  // Checked against the failed Run's frozen target text, not the updated one.
  EXPECT_EQ(engine_.requests.back().destination->configuration, failed.snapshot.destination_target);

  // The retried Run succeeded, so it cannot be retried itself.
  EXPECT_EQ(svc_->Retry(job.id, retried->id, kAlice).error().code(), "run_not_failed");
  WriteInput other_in = Definition(kAlice);
  other_in.name = "other";
  Job other = MustCreate(kAlice, other_in);
  // A Run looked up under another Job is not found, and another owner cannot see the Job at all.
  EXPECT_EQ(svc_->Retry(other.id, failed.id, kAlice).error().code(), "run_not_found");
  EXPECT_EQ(svc_->Retry(job.id, failed.id, kBob).error().code(), "pipeline_not_found");
}

TEST_F(RunTest, StageSwitchesShapeTheConversion) {
  WriteInput in = Definition(kAlice);
  // Only transform_sql is set, yet the request carries SQL, since the runner decides by the text.
  in.transform_sql = "SELECT name FROM roads";
  in.target_crs = "EPSG:3857";
  Job sql = MustCreate(kAlice, in);
  ASSERT_TRUE(svc_->RunNow(sql.id, kAlice));
  EXPECT_FALSE(engine_.requests.back().sql.empty());
  // With the convert stage on, the CRS reaches the request.
  EXPECT_EQ(engine_.requests.back().target_crs, "EPSG:3857");
  // Turning the convert stage off clears both the format and the CRS from the request.
  in.pipeline.convert = false;
  in.name = "no convert";
  Job plain = MustCreate(kAlice, in);
  ASSERT_TRUE(svc_->RunNow(plain.id, kAlice));
  EXPECT_TRUE(engine_.requests.back().output_format.empty());
  EXPECT_TRUE(engine_.requests.back().target_crs.empty());
}

TEST_F(RunTest, ConcurrentRunNowOneRunsTheOtherIsRefused) {
  Job job = MustCreate(kAlice, Definition(kAlice));
  // The first RunNow is held inside the engine's conversion, so the second starts while the first
  // still holds its in-process entry.
  engine_.Block();
  Result<pipelines::Run> first = Fail("not run");
  std::thread runner([&] { first = svc_->RunNow(job.id, kAlice); });
  engine_.WaitConverting(1);
  Result<pipelines::Run> second = svc_->RunNow(job.id, kAlice);
  engine_.Release();
  runner.join();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->status, kRunSucceeded);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), "job_already_running");
  EXPECT_EQ(second.error().message(), "This Job is already running.");
  // The refused start stored nothing: only the first Run is listed.
  EXPECT_EQ(svc_->ListRuns(job.id, kAlice, 0)->size(), 1u) << "the refused start stored a Run";
}

// A running row inserted straight into the store, with no in-process entry, is enough to refuse a
// start.
TEST_F(RunTest, ARunningRowBlocksAStartWithoutTheInProcessLock) {
  Job job = MustCreate(kAlice, Definition(kAlice));
  pipelines::Run other;
  other.id = *NewID();
  other.job_id = job.id;
  other.owner_user_id = kAlice;
  other.trigger = kTriggerManual;
  other.status = kRunRunning;
  other.queued_at = clock_.Now();
  ASSERT_TRUE(store_->InsertRun(other));
  EXPECT_EQ(svc_->RunNow(job.id, kAlice).error().code(), "job_already_running");
}

TEST_F(RunTest, WithoutEngineNothingStarts) {
  Job job = MustCreate(kAlice, Definition(kAlice));
  // Rebuilt without an engine: the start fails before any Run is stored.
  NewService(false);
  Result<pipelines::Run> run = svc_->RunNow(job.id, kAlice);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "Job execution is unavailable.");
  EXPECT_TRUE(svc_->ListRuns(job.id, kAlice, 0)->empty());
}

class SchedulerTest : public PipelinesTest {
 protected:
  // Creates the Job, then sets its next start in the store directly so the tick finds it due or
  // not.
  Job DueJob(const std::string& owner, const char* name, const char* next) {
    WriteInput in = Definition(owner);
    in.name = name;
    Job job = MustCreate(owner, in);
    EXPECT_TRUE(store_->SetNextRunAt(job.id, owner, At(next)));
    return job;
  }
  std::vector<pipelines::Run> RunsOf(const Job& job) {
    return *store_->ListRuns(job.id, job.owner_user_id, 0);
  }
};

TEST_F(SchedulerTest, DueJobsAreAdvancedThenStarted) {
  // older and newer are due at or before now; later is one millisecond after it.
  const timex::TimePoint now = At("2026-06-10T10:00:00Z");
  Job older = DueJob(kAlice, "older", "2026-06-10T09:00:00Z");
  Job newer = DueJob(kBob, "newer", "2026-06-10T09:59:59.5Z");
  Job later = DueJob(kAlice, "later", "2026-06-10T10:00:00.001Z");
  clock_.Set(now);
  svc_->Tick(ctx::Context::Background(), now);
  svc_->WaitForScheduledRuns();
  for (const Job& job : {older, newer}) {
    std::vector<pipelines::Run> runs = RunsOf(job);
    ASSERT_EQ(runs.size(), 1u) << job.name;
    // Each due Job gets exactly one scheduled Run, and it succeeds.
    EXPECT_EQ(runs[0].trigger, kTriggerScheduled);
    EXPECT_EQ(runs[0].status, kRunSucceeded);
    // The next start is the first after the tick: 09:30 Berlin tomorrow.
    EXPECT_EQ(timex::Format(*store_->Get(job.id, job.owner_user_id)->next_run_at), "2026-06-11T07:30:00Z");
  }
  EXPECT_TRUE(RunsOf(later).empty());
  // A Job that is not yet due keeps its next start unchanged.
  EXPECT_EQ(timex::Format(*store_->Get(later.id, kAlice)->next_run_at), "2026-06-10T10:00:00.001Z");

  // Another tick at the same moment finds nothing due.
  svc_->Tick(ctx::Context::Background(), now);
  svc_->WaitForScheduledRuns();
  EXPECT_EQ(RunsOf(older).size(), 1u);
}

TEST_F(SchedulerTest, BusyJobGetsACancelledScheduledRun) {
  Job job = DueJob(kAlice, "busy", "2026-06-10T07:00:00Z");
  engine_.Block();
  // The manual Run is held in the engine while the scheduler ticks, so the scheduled start finds
  // the Job busy.
  std::thread manual([&] { (void)svc_->RunNow(job.id, kAlice); });
  engine_.WaitConverting(1);
  clock_.Set(At("2026-06-10T08:00:00.25Z"));
  svc_->Tick(ctx::Context::Background(), clock_.Now());
  svc_->WaitForScheduledRuns();
  engine_.Release();
  manual.join();
  std::vector<pipelines::Run> runs = RunsOf(job);
  ASSERT_EQ(runs.size(), 2u);
  // The listing order of the two Runs is not relied on.
  const pipelines::Run& skipped = runs[0].status == kRunCancelled ? runs[0] : runs[1];
  EXPECT_EQ(skipped.status, kRunCancelled);
  EXPECT_EQ(skipped.trigger, kTriggerScheduled);
  EXPECT_EQ(skipped.started_at, skipped.queued_at);
  EXPECT_EQ(skipped.finished_at, skipped.queued_at);
  EXPECT_EQ(skipped.duration_ms, 0);
  ASSERT_TRUE(skipped.error.has_value());
  EXPECT_EQ(skipped.error->message(), "Skipped because another run of this Job is already in progress.");
  // Its next run time moved on all the same.
  EXPECT_GT(*store_->Get(job.id, kAlice)->next_run_at, clock_.Now());
  EXPECT_NE(log_.Text().find("job overlapping run skipped"), std::string::npos);
}

TEST_F(SchedulerTest, DisabledAccountIsNeitherStartedNorAdvanced) {
  // A user whose account is disabled, with a saved source and destination of their own.
  AddAccount("acct-off", "disabled");
  AddUser("u-carol", "acct-off");
  source_["u-carol"] = MustSource("u-carol", "S");
  dest_["u-carol"] = MustDestination("u-carol", "D");
  Job job = DueJob("u-carol", "off", "2026-06-10T07:00:00Z");
  svc_->Tick(ctx::Context::Background(), At("2026-06-10T10:00:00Z"));
  svc_->WaitForScheduledRuns();
  EXPECT_TRUE(RunsOf(job).empty());
  // The due Job is neither started nor advanced: its next start stays at 07:00.
  EXPECT_EQ(timex::Format(*store_->Get(job.id, "u-carol")->next_run_at), "2026-06-10T07:00:00Z");

  // Active again: due at the next tick, started once.
  ASSERT_TRUE(db_->Exec("UPDATE accounts SET status = 'active' WHERE id = 'acct-off'"));
  // Once the account is active, the first tick starts and advances the Job and the second finds it
  // no longer due, so one Run results.
  svc_->Tick(ctx::Context::Background(), At("2026-06-10T10:00:15Z"));
  svc_->Tick(ctx::Context::Background(), At("2026-06-10T10:00:30Z"));
  svc_->WaitForScheduledRuns();
  EXPECT_EQ(RunsOf(job).size(), 1u);
}

TEST_F(SchedulerTest, EndedContextLeavesTheRestUntouched) {
  Job job = DueJob(kAlice, "pending", "2026-06-10T07:00:00Z");
  ctx::Context ended = ctx::Context::Background().WithCancel();
  // The context ends before the tick, so the due Job is neither started nor advanced.
  ended.Cancel();
  svc_->Tick(ended, At("2026-06-10T10:00:00Z"));
  svc_->WaitForScheduledRuns();
  EXPECT_TRUE(RunsOf(job).empty());
  EXPECT_EQ(timex::Format(*store_->Get(job.id, kAlice)->next_run_at), "2026-06-10T07:00:00Z");
}

TEST_F(SchedulerTest, FirstTickIsImmediate) {
  Job job = DueJob(kAlice, "now", "2026-06-10T07:00:00Z");
  ctx::Context ctx = ctx::Context::Background().WithCancel();
  // The scheduler loop runs until ctx is cancelled; the test polls for up to five seconds, so a
  // first tick that waited a full period would find no Run.
  std::thread scheduler([&] { svc_->RunScheduler(ctx); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (RunsOf(job).empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ctx.Cancel();
  scheduler.join();
  svc_->WaitForScheduledRuns();
  EXPECT_EQ(RunsOf(job).size(), 1u) << "the first tick waited for the period";
}

TEST_F(SchedulerTest, RecoveryFailsLeftoverRunsAndRecomputesNextStarts) {
  Job job = DueJob(kAlice, "interrupted", "2026-06-10T07:00:00Z");
  WriteInput off_in = Definition(kAlice);
  off_in.name = "disabled";
  off_in.enabled = false;
  Job off = MustCreate(kAlice, off_in);
  int n = 0;
  // Four Runs of one Job, one second apart: two running, one queued and one succeeded; the queued
  // Run has no start time.
  for (const char* status : {kRunRunning, kRunRunning, kRunQueued, kRunSucceeded}) {
    pipelines::Run r;
    r.id = *NewID();
    r.job_id = job.id;
    r.owner_user_id = kAlice;
    r.trigger = kTriggerScheduled;
    r.status = status;
    r.queued_at = At("2026-06-10T06:00:00Z") + std::chrono::seconds(++n);
    if (r.status != kRunQueued) r.started_at = r.queued_at;
    ASSERT_TRUE(store_->InsertRun(r));
  }
  const timex::TimePoint restart = At("2026-06-10T10:45:00Z");
  Result<int64_t> count = svc_->RecoverInterrupted(restart);
  ASSERT_TRUE(count) << count.error().Text();
  // The three unfinished Runs are counted; the succeeded one is untouched.
  EXPECT_EQ(*count, 3);
  int failed = 0;
  for (const pipelines::Run& r : RunsOf(job)) {
    if (r.status == kRunSucceeded) continue;
    ++failed;
    EXPECT_EQ(r.status, kRunFailed);
    EXPECT_EQ(r.error->code(), "run_interrupted");
    EXPECT_EQ(r.error->message(), "Mirelo restarted before this run finished.");
    // Each recovered Run is finished at the restart time.
    EXPECT_EQ(r.finished_at, restart);
    // Only Runs that had started get a duration; the queued one keeps none.
    EXPECT_EQ(r.duration_ms.has_value(), r.started_at.has_value());
  }
  EXPECT_EQ(failed, 3);
  // The missed 07:00 start is not made up: the next start is the first
  // after the restart.
  EXPECT_EQ(timex::Format(*store_->Get(job.id, kAlice)->next_run_at), "2026-06-11T07:30:00Z");
  // A disabled Job gets no next start at all.
  EXPECT_FALSE(store_->Get(off.id, kAlice)->next_run_at.has_value());
}

}  // namespace
}  // namespace mirelo::pipelines
