// The field-sync operations of the saved-Job service: who may browse what,
// which Jobs have sync state, and no reset or reinitialisation under a run.
#include <gtest/gtest.h>

#include "pipelines/test_env.h"
#include "source/project.h"
#include "sync/engine.h"
#include "sync/files.h"

namespace mirelo::pipelines {
namespace {

using testing::PipelinesTest;

// The base fixture plus a service rebuilt around a field-sync engine with a faked tool runner, and
// a qfieldcloud source owned by Alice.
class SyncOpsTest : public PipelinesTest {
 protected:
  void SetUp() override {
    PipelinesTest::SetUp();
    sync::Runtime rt;
    // Each call appends the executable name to tool_runs_, so the vector's size counts tool
    // invocations. Every call returns the same answer, whose first text is a one-project JSON
    // list.
    rt.exec = [this](const ctx::Context&, const std::string&, const std::string& exe,
                     const std::vector<std::string>&, const std::vector<std::string>&) {
      tool_runs_.push_back(exe);
      return sync::ToolRun{{R"([{"id": "p1", "name": "Field"}])", "", 0}, std::nullopt};
    };
    engine_sync_ = sync::NewEngine(std::move(rt));
    // No .files is given, so the file store is null: ListSyncFiles answers an empty list and
    // ResetSync succeeds without removing anything.
    svc_ = std::make_unique<Service>(ServiceDeps{.store = store_.get(),
                                                 .sources = sources_.get(),
                                                 .destinations = dests_.get(),
                                                 .engine = &engine_,
                                                 .clock = &clock_,
                                                 .log = log_.logger(),
                                                 .sync = engine_sync_.get()});
    auto src = sources_->Create(kAlice, "Field cloud",
                                source::Spec{"qfieldcloud", "",
                                             R"({"username": "ana", "password": "qfield-pw"})"});
    ASSERT_TRUE(src) << src.error().Text();
    qfield_ = src->id;
  }

  // A Sync Job for project "p1", the id the fake listing returns, writing into Alice's PostGIS
  // destination under schema "field".
  Job SyncJob() {
    WriteInput in;
    in.name = "Field sync";
    in.kind = "sync";
    in.source_id = qfield_;
    in.source_resource = R"({"project_id": "p1", "gpkg": "survey.gpkg"})";
    in.destination_id = dest_[kAlice];
    in.destination_target = R"({"schema": "field"})";
    in.schedule = {.kind = "interval", .timezone = "UTC", .interval = 30};
    return MustCreate(kAlice, in);
  }

  std::unique_ptr<sync::Engine> engine_sync_;
  std::vector<std::string> tool_runs_;
  std::string qfield_;
};

// Bob gets not found because sources are owner-scoped. Alice's postgis source is refused with its
// type in the details. Only the first call reaches the tool, because refused calls stop before the
// engine.
TEST_F(SyncOpsTest, BrowsingChecksSourceKindOwnerAndEngine) {
  Result<std::vector<sync::Project>> listed = svc_->ListSourceProjects(ctx::Context::Background(), qfield_, kAlice);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(listed->at(0).id, "p1");
  EXPECT_EQ(svc_->ListSourceProjects(ctx::Context::Background(), qfield_, kBob).error().code(), "source_not_found");
  Result<std::vector<sync::Project>> plain =
      svc_->ListSourceProjects(ctx::Context::Background(), source_[kAlice], kAlice);
  EXPECT_EQ(plain.error().message(), "This Source cannot list remote projects.");
  EXPECT_EQ(plain.error().details()["type"], "postgis");
  EXPECT_EQ(tool_runs_.size(), 1u);

  // NewService builds deps without .sync, so the engine check fails before the unknown id is ever
  // looked up.
  NewService();  // without a field-sync engine
  EXPECT_EQ(svc_->ListSourceProjects(ctx::Context::Background(), "no-such-id", kAlice).error().code(),
            "sync_not_configured");
}

TEST_F(SyncOpsTest, OnlySyncJobsHaveStateAndFiles) {
  // Definition sets no kind, and the service treats the result as a non-sync Job, so all three
  // sync operations refuse it by kind.
  Job convert = MustCreate(kAlice, Definition(kAlice));
  EXPECT_EQ(svc_->ListSyncFiles(convert.id, kAlice).error().message(), "Only Sync Jobs have synchronized files.");
  EXPECT_EQ(svc_->ResetSync(convert.id, kAlice).error().message(), "Only Sync Jobs have synchronization state.");
  EXPECT_EQ(svc_->ReinitializeSync(ctx::Context::Background(), convert.id, kAlice).error().message(),
            "Only Sync Jobs can reinitialize a destination schema.");
  Job job = SyncJob();
  Result<std::vector<sync::UserFile>> files = svc_->ListSyncFiles(job.id, kAlice);
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
  // Succeeds because the fixture's service has no file store.
  EXPECT_TRUE(svc_->ResetSync(job.id, kAlice));
  // ResetSync reads the Job scoped to its owner, so Bob sees not found instead of a kind or busy
  // error.
  EXPECT_EQ(svc_->ResetSync(job.id, kBob).error().code(), "pipeline_not_found");
  // None of these operations start the field-sync tool.
  EXPECT_TRUE(tool_runs_.empty());
}

// A Run in running status is inserted straight into the store, leaving the service's in-process
// set empty, so Busy can only learn of it through HasActiveRun.
TEST_F(SyncOpsTest, ResetAndReinitialiseWaitForNoRun) {
  Job job = SyncJob();
  pipelines::Run running;
  running.id = *NewID();
  running.job_id = job.id;
  running.owner_user_id = kAlice;
  running.trigger = kTriggerManual;
  running.status = kRunRunning;
  running.queued_at = clock_.Now();
  ASSERT_TRUE(store_->InsertRun(running));
  EXPECT_EQ(svc_->ResetSync(job.id, kAlice).error().code(), "job_already_running");
  EXPECT_EQ(svc_->ReinitializeSync(ctx::Context::Background(), job.id, kAlice).error().code(),
            "job_already_running");
  // Both refusals come before BuildSyncRequest, so the tool is never run.
  EXPECT_TRUE(tool_runs_.empty());
}

}  // namespace
}  // namespace mirelo::pipelines
