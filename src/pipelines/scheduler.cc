// The scheduler that starts due Jobs, and the start-up recovery of Runs a
// stopped server left unfinished.
#include <thread>

#include "logx/logx.h"
#include "pipelines/schedule.h"
#include "pipelines/service.h"

namespace mirelo::pipelines {

Result<int64_t> Service::RecoverInterrupted(timex::TimePoint now) {
  if (now == timex::TimePoint{}) now = Now();
  MIRELO_ASSIGN_OR_RETURN(int64_t count, deps_.store->InterruptActive(now, kInterruptedMessage));
  if (Status st = ReloadSchedules(now); !st) return Fail(st.error());
  return count;
}

Status Service::ReloadSchedules(timex::TimePoint now) {
  // Every enabled Job's next start is recomputed from now, so a start that
  // fell due while the server was down is never made up.
  MIRELO_ASSIGN_OR_RETURN(std::vector<Job> jobs, deps_.store->Enabled());
  for (const Job& job : jobs) {
    Result<timex::TimePoint> next = Next(job.schedule, now);
    if (!next) {
      Log().Error("job schedule reload", {{"job_id", job.id}, {"error", next.error()}});
      continue;
    }
    if (Status st = deps_.store->SetNextRunAt(job.id, job.owner_user_id, *next); !st) {
      Log().Error("job next_run_at", {{"job_id", job.id}, {"error", st.error()}});
    }
  }
  return Ok();
}

void Service::Tick(const ctx::Context& ctx, timex::TimePoint now) {
  Result<std::vector<Job>> due = deps_.store->Due(now);
  if (!due) {
    Log().Error("job scheduler due query", {{"error", due.error()}});
    return;
  }
  for (const Job& job : *due) {
    if (ctx.Done()) return;
    Result<timex::TimePoint> next = Next(job.schedule, now);
    if (!next) {
      Log().Error("job next occurrence", {{"job_id", job.id}, {"error", next.error()}});
      continue;
    }
    // Moved past this tick before anything starts, so the next tick does
    // not start the Job again.
    if (Status st = deps_.store->SetNextRunAt(job.id, job.owner_user_id, *next); !st) {
      Log().Error("job advance next_run_at", {{"job_id", job.id}, {"error", st.error()}});
    }
    // Frozen here, so an edit after the tick does not change this Run.
    Snapshot snap = SnapshotFromJob(job.owner_user_id, job);
    {
      std::lock_guard<std::mutex> lock(tasks_mu_);
      ++tasks_;
    }
    // The Run does not end with the scheduler: its context is its own.
    std::thread([this, owner = job.owner_user_id, id = job.id, snap = std::move(snap)] {
      Result<Run> run =
          StartExecution(ctx::Context::Background(), owner, id, kTriggerScheduled, snap, true);
      if (!run) Log().Error("scheduled job run", {{"job_id", id}, {"error", run.error()}});
      std::lock_guard<std::mutex> lock(tasks_mu_);
      --tasks_;
      tasks_cv_.notify_all();
    }).detach();
  }
}

void Service::RunScheduler(const ctx::Context& ctx) {
  Tick(ctx, Now());
  // Ticks run one after another; one that overruns the period delays the
  // next instead of piling up behind it.
  auto deadline = std::chrono::steady_clock::now() + kTickPeriod;
  while (true) {
    const auto wait = deadline - std::chrono::steady_clock::now();
    if (ctx.WaitFor(std::chrono::duration_cast<ctx::Clock::duration>(
            wait > decltype(wait)::zero() ? wait : decltype(wait)::zero()))) {
      return;
    }
    Tick(ctx, Now());
    deadline += kTickPeriod;
    if (deadline < std::chrono::steady_clock::now()) deadline = std::chrono::steady_clock::now() + kTickPeriod;
  }
}

void Service::WaitForScheduledRuns() {
  std::unique_lock<std::mutex> lock(tasks_mu_);
  tasks_cv_.wait(lock, [this] { return tasks_ == 0; });
}

}  // namespace mirelo::pipelines
