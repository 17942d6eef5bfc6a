// Saved Jobs that store a definition their run cannot carry out, cross
// owners, lose what an update did not send, or order stored stamps as text.
#include "pipelines/service.h"

#include <gtest/gtest.h>

#include <functional>

#include "pipelines/test_env.h"

namespace mirelo::pipelines {
namespace {

using testing::At;
using testing::PipelinesTest;

// The fixture adds nothing to PipelinesTest. It only gives these definition tests their own suite
// name.
class JobDefinitionTest : public PipelinesTest {};

// Each case edits one field of a valid definition and expects Create to refuse it with exactly
// that code and message. Where an edit could trip two checks, BuildJob's order of checks decides
// which error is expected.
TEST_F(JobDefinitionTest, Refusals) {
  struct Case {
    const char* label;
    std::function<void(WriteInput&)> edit;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"blank name", [](WriteInput& in) { in.name = "   "; }, "invalid_parameter", "A Job name is required."},
      {"121 bytes", [](WriteInput& in) { in.name = std::string(121, 'n'); }, "invalid_parameter",
       "Job name is too long."},
      {"41 three-byte characters",
       [](WriteInput& in) {
         // 41 copies of a three-byte sequence make 123 bytes. That is over the 120-byte limit even
         // though the name is only 41 characters long.
         in.name.clear();
         for (int i = 0; i < 41; ++i) in.name += "\xE2\x82\xAC";
       },
       "invalid_parameter", "Job name is too long."},
      {"2001-byte description", [](WriteInput& in) { in.description = std::string(2001, 'd'); },
       "invalid_parameter", "Job description is too long."},
      {"unknown source", [](WriteInput& in) { in.source_id = std::string(32, 'a'); }, "source_not_found",
       "Source not found."},
      {"malformed source id", [](WriteInput& in) { in.source_id = "ABC"; }, "source_not_found",
       "Source not found."},
      {"sync job from postgis", [](WriteInput& in) { in.kind = " Sync "; }, "feature_disabled",
       "This Sync Source is not enabled."},
      {"missing table", [](WriteInput& in) { in.source_resource = "null"; }, "invalid_parameter",
       "Select a PostGIS table to import."},
      {"unknown destination", [](WriteInput& in) { in.destination_id = std::string(32, 'b'); },
       "destination_not_found", "Destination not found."},
      {"bad transform mode", [](WriteInput& in) { in.transform_mode = "magic"; }, "invalid_parameter",
       "Transform must be recipe, manual, or sql."},
      // A recipe id selects the recipe mode, whose store this service lacks.
      {"recipe before sql",
       [](WriteInput& in) {
         // The SQL is valid; it is set only to show that the recipe check is reached first.
         in.recipe_id = std::string(32, 'c');
         in.transform_sql = "SELECT * FROM roads";
       },
       "internal_error", "Recipe storage is unavailable."},
      {"unknown format", [](WriteInput& in) { in.output_format = "XLS"; }, "unsupported_format",
       "The output format is not supported."},
      {"bad crs", [](WriteInput& in) { in.target_crs = "WGS84"; }, "invalid_target_crs",
       "The CRS must be an EPSG code such as EPSG:4326."},
      {"python not .py",
       [](WriteInput& in) {
         // A non-blank script is needed for the filename to be checked at all, because blank
         // scripts skip validation.
         in.python_script = "print(1)";
         in.python_filename = "x.txt";
       },
       "invalid_parameter", "The pre-process script must be a .py file."},
      {"interval for convert",
       [](WriteInput& in) { in.schedule = {.kind = "interval", .timezone = "UTC", .interval = 5}; },
       "invalid_parameter", "Interval schedules are for Sync Jobs. Convert Jobs use hourly, daily, or weekly."},
      {"email without address", [](WriteInput& in) { in.notifications.email.enabled = true; },
       "invalid_parameter", "A notification email address is required."},
  };
  // Each case starts from a fresh definition, so edits from earlier cases do not build up.
  for (const Case& c : cases) {
    WriteInput in = Definition(kAlice);
    c.edit(in);
    Result<Job> got = svc_->Create(kAlice, in);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().code(), c.code) << c.label;
    EXPECT_EQ(got.error().message(), c.message) << c.label;
  }
  // After every refusal the owner still has no Jobs, which shows that no failing build reached the
  // store.
  Result<std::vector<Job>> listed = svc_->List(kAlice);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty()) << "a refused build stored a Job";
}

// Pointing Alice's definition at Bob's saved source or destination fails as not found, not as a
// permission error. A blank owner fails as unauthorized before any lookup.
TEST_F(JobDefinitionTest, ForeignSavedRecordsAreNotFound) {
  WriteInput in = Definition(kAlice);
  in.source_id = source_[kBob];
  EXPECT_EQ(svc_->Create(kAlice, in).error().code(), "source_not_found");
  in = Definition(kAlice);
  in.destination_id = dest_[kBob];
  EXPECT_EQ(svc_->Create(kAlice, in).error().code(), "destination_not_found");
  EXPECT_EQ(svc_->Create("  ", Definition(kAlice)).error().code(), "unauthorized");
}

// Each check runs on both Create's return value and a fresh Get. A form that held only in memory
// and was not stored would fail the second check.
TEST_F(JobDefinitionTest, StoredForms) {
  struct Case {
    const char* label;
    std::function<void(WriteInput&)> edit;
    std::function<void(const Job&)> check;
  };
  const Case cases[] = {
      {"120-byte name, trimmed", [](WriteInput& in) { in.name = "  " + std::string(120, 'n') + " "; },
       [](const Job& j) { EXPECT_EQ(j.name.size(), 120u); }},
      {"kind batch is convert", [](WriteInput& in) { in.kind = "batch"; },
       [](const Job& j) { EXPECT_EQ(j.kind, "convert"); }},
      {"SQL mode spelled in capitals",
       [](WriteInput& in) {
         in.transform_mode = "SQL";
         in.transform_sql = "  SELECT name FROM roads  ";
       },
       [](const Job& j) {
         EXPECT_EQ(j.transform_mode, "sql");
         EXPECT_FALSE(j.transform_sql.empty());
         // Output fields stay unset in SQL mode, because only the recipe and manual branches fill
         // them.
         EXPECT_FALSE(j.output_fields.has_value());
       }},
      {"sql with transform off is manual",
       [](WriteInput& in) {
         in.transform_sql = "SELECT name FROM roads";
         // The SQL is validated while the mode is sql. Switching the transform stage off then
         // clears it and resets the mode.
         in.pipeline.transform = false;
       },
       [](const Job& j) {
         EXPECT_EQ(j.transform_mode, "manual");
         EXPECT_TRUE(j.transform_sql.empty());
       }},
      {"keep_columns only",
       [](WriteInput& in) {
         // A definition whose only operation keeps columns comes back with no operations after the
         // manual branch's PrepareJobOperations.
         transform::Operation keep{.type = "keep_columns"};
         keep.columns = {"name"};
         in.operations = {keep};
       },
       [](const Job& j) { EXPECT_TRUE(j.operations.empty()); }},
      {"empty output fields stay empty", [](WriteInput& in) { in.output_fields = std::vector<std::string>{}; },
       [](const Job& j) {
         // An explicit empty list is kept as a present but empty value, distinct from an unset
         // one.
         ASSERT_TRUE(j.output_fields.has_value());
         EXPECT_TRUE(j.output_fields->empty());
       }},
      {"convert off drops format and crs",
       [](WriteInput& in) {
         // NormalizeCRS must still accept the lower-case code even though convert is off. The CRS
         // check runs before the stage clearing empties the field.
         in.target_crs = "epsg:3857";
         in.pipeline.convert = false;
       },
       [](const Job& j) {
         EXPECT_TRUE(j.output_format.empty());
         EXPECT_TRUE(j.target_crs.empty());
       }},
      {"disabled has no next run", [](WriteInput& in) { in.enabled = false; },
       [](const Job& j) { EXPECT_FALSE(j.next_run_at.has_value()); }},
      {"webhook off with a stale id",
       [](WriteInput& in) { in.notifications.webhook = {.enabled = false, .webhook_id = "deleted"}; },
       [](const Job& j) { EXPECT_TRUE(j.notifications.webhook.webhook_id.empty()); }},
      {"empty format is not checked", [](WriteInput& in) { in.output_format = ""; },
       [](const Job& j) { EXPECT_EQ(j.output_format, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteInput in = Definition(kAlice);
    c.edit(in);
    Result<Job> created = svc_->Create(kAlice, in);
    ASSERT_TRUE(created) << created.error().Text();
    c.check(*created);
    Result<Job> read = svc_->Get(created->id, kAlice);
    ASSERT_TRUE(read) << read.error().Text();
    c.check(*read);
  }
}

TEST_F(JobDefinitionTest, CreateReadsBackWithRefsAndSchedule) {
  Job job = MustCreate(kAlice, Definition(kAlice));
  EXPECT_EQ(job.source_resource, R"({"schema":"public","table":"roads"})");
  ASSERT_TRUE(job.source.has_value());
  EXPECT_EQ(job.source->name, "Roads DB");
  EXPECT_EQ(job.source->type, "postgis");
  ASSERT_TRUE(job.next_run_at.has_value());
  // 09:30 in Berlin in June is 07:30 UTC; the clock reads 08:00 UTC.
  EXPECT_EQ(timex::Format(*job.next_run_at), "2026-06-11T07:30:00Z");
  // The JSON form writes empty operations as an array and the pipeline as an object, and never
  // exposes the owner id.
  const nlohmann::json j = JobToJSON(job);
  EXPECT_EQ(j["operations"], nlohmann::json::array());
  EXPECT_EQ(j["pipeline"], nlohmann::json::object());
  EXPECT_FALSE(j.contains("owner_user_id"));

  // Another owner sees nothing of it.
  for (auto op : {+[](Service& s, const std::string& id) { return s.Get(id, kBob).error().code(); },
                  +[](Service& s, const std::string& id) { return s.SetEnabled(id, kBob, false).error().code(); },
                  +[](Service& s, const std::string& id) { return s.ListRuns(id, kBob, 0).error().code(); },
                  +[](Service& s, const std::string& id) { return s.Delete(id, kBob).error().code(); }}) {
    // Every operation by another owner reports the Job as not found. Bob's calls therefore cannot
    // tell Alice's Job apart from a missing one.
    EXPECT_EQ(op(*svc_, job.id), "pipeline_not_found");
  }
}

TEST_F(JobDefinitionTest, UpdateKeepsCreationAndEnabledState) {
  WriteInput in = Definition(kAlice);
  // Created disabled, so the update below, which sends no enabled value, must keep it off.
  in.enabled = false;
  Job job = MustCreate(kAlice, in);
  // Advancing the clock makes updated_at strictly later than the creation stamp, so the comparison
  // below cannot pass by equality.
  clock_.Advance(std::chrono::minutes(5));
  WriteInput changed = Definition(kAlice);
  changed.name = "Renamed";
  Result<Job> updated = svc_->Update(job.id, kAlice, changed);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->created_at, job.created_at);
  EXPECT_GT(updated->updated_at, job.updated_at);
  EXPECT_FALSE(updated->enabled) << "an update without enabled must keep the stored state";
  // A Job that stays off gets no next run time from BuildJob.
  EXPECT_FALSE(updated->next_run_at.has_value());

  // Turning the Job on computes a next run time from the stored schedule; turning it off removes
  // it again.
  Result<Job> enabled = svc_->SetEnabled(job.id, kAlice, true);
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(enabled->next_run_at.has_value());
  Result<Job> disabled = svc_->SetEnabled(job.id, kAlice, false);
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->next_run_at.has_value());
}

TEST_F(JobDefinitionTest, JobsUsingASavedSourceAreNamedInOrder) {
  WriteInput b = Definition(kAlice);
  b.name = "B";
  WriteInput a = Definition(kAlice);
  a.name = "A";
  // B is created before A, yet the store returns A first. The order therefore does not follow
  // creation.
  MustCreate(kAlice, b);
  MustCreate(kAlice, a);
  Result<std::vector<Ref>> using_source = svc_->JobsUsingSource(kAlice, source_[kAlice]);
  ASSERT_TRUE(using_source);
  ASSERT_EQ(using_source->size(), 2u);
  EXPECT_EQ((*using_source)[0].name, "A");
  EXPECT_EQ((*using_source)[1].name, "B");
  // Another owner's query gives an empty list rather than an error. So does a destination id that
  // is not a well-formed id.
  EXPECT_TRUE(svc_->JobsUsingSource(kBob, source_[kAlice])->empty());
  EXPECT_TRUE(svc_->JobsUsingDestination(kAlice, "NOT-AN-ID")->empty());
  EXPECT_EQ(svc_->JobsUsingDestination(kAlice, dest_[kAlice])->size(), 2u);
}

class JobStoreTest : public PipelinesTest {
 protected:
  // Inserts a Run straight into the store with a chosen queued time, bypassing the run path. This
  // lets the ordering tests use exact stamps, and the status defaults to succeeded.
  pipelines::Run StoredRun(const Job& job, const char* queued, const char* status = kRunSucceeded) {
    pipelines::Run run;
    run.id = *NewID();
    run.job_id = job.id;
    run.owner_user_id = job.owner_user_id;
    run.trigger = kTriggerManual;
    run.status = status;
    run.queued_at = At(queued);
    EXPECT_TRUE(store_->InsertRun(run));
    return run;
  }
};

// Stamps drop trailing fraction zeros, so "...:05Z" sorts after
// "...:05.1Z" as text although it is earlier.
TEST_F(JobStoreTest, StampsOrderAsTimesNotText) {
  Job job = MustCreate(kAlice, Definition(kAlice));
  StoredRun(job, "2026-06-10T10:00:05.1Z");
  StoredRun(job, "2026-06-10T10:00:05Z");
  // As text, "05.25Z" sorts before "05Z"; by time it is the latest of the three. Both the list
  // order and last_run must pick it by time.
  const pipelines::Run newest = StoredRun(job, "2026-06-10T10:00:05.25Z");
  Result<std::vector<pipelines::Run>> runs = store_->ListRuns(job.id, kAlice, 0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_EQ(timex::Format((*runs)[0].queued_at), "2026-06-10T10:00:05.25Z");
  EXPECT_EQ(timex::Format((*runs)[2].queued_at), "2026-06-10T10:00:05Z");
  // last_run must name the newest Run by time through both Get and List, since the two read it
  // separately.
  ASSERT_TRUE(svc_->Get(job.id, kAlice)->last_run.has_value());
  EXPECT_EQ(svc_->Get(job.id, kAlice)->last_run->id, newest.id);
  Result<std::vector<Job>> listed = svc_->List(kAlice);
  ASSERT_TRUE(listed && listed->size() == 1 && (*listed)[0].last_run.has_value());
  EXPECT_EQ((*listed)[0].last_run->id, newest.id);

  // Due compares the same way: 10:00:05Z is before 10:00:05.1Z.
  WriteInput second = Definition(kAlice);
  second.name = "second";
  Job other = MustCreate(kAlice, second);
  // The other Job's 05Z is earlier than this Job's 05.1Z, so Due must list the other Job first.
  ASSERT_TRUE(store_->SetNextRunAt(job.id, kAlice, At("2026-06-10T10:00:05.1Z")));
  ASSERT_TRUE(store_->SetNextRunAt(other.id, kAlice, At("2026-06-10T10:00:05Z")));
  Result<std::vector<Job>> due = store_->Due(At("2026-06-10T10:00:05.1Z"));
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 2u) << "a next run time equal to now is due";
  EXPECT_EQ((*due)[0].id, other.id);
  // At 05.05 only the 05Z Job is due, because 05.1Z is still in the future.
  EXPECT_TRUE(store_->Due(At("2026-06-10T10:00:05.05Z"))->size() == 1);
}

TEST_F(JobStoreTest, RunListLimitRule) {
  Job job = MustCreate(kAlice, Definition(kAlice));
  // 55 Runs one second apart, more than the default page of 50, so the cap is visible in the
  // results.
  for (int i = 0; i < 55; ++i) {
    StoredRun(job, timex::Format(At("2026-06-10T10:00:00Z") + std::chrono::seconds(i)).c_str());
  }
  // A limit of 0, a negative limit, or one above 200 falls back to 50; 1 gives one Run, and 200
  // returns all 55.
  for (auto [limit, want] : {std::pair<int64_t, size_t>{0, 50}, {-5, 50}, {500, 50}, {201, 50}, {1, 1}, {200, 55}}) {
    EXPECT_EQ(svc_->ListRuns(job.id, kAlice, limit)->size(), want) << limit;
  }
}

TEST_F(JobStoreTest, DamagedRowsAndRawJSON) {
  Job job = MustCreate(kAlice, Definition(kAlice));
  // The text "x" cannot be parsed as a schedule, so reading the Job fails with a schedule error
  // rather than falling back to a default.
  ASSERT_TRUE(db_->Exec("UPDATE pipelines SET schedule_json = 'x' WHERE id = ?", job.id));
  EXPECT_EQ(store_->Get(job.id, kAlice).error().message(), "The saved Job schedule could not be read.");
  // The schedule is repaired and the resource column blanked. Update must then reject malformed
  // resource JSON, and store a space-padded JSON null, which reads back as {}.
  ASSERT_TRUE(db_->Exec("UPDATE pipelines SET schedule_json = '{}', source_resource_json = ' ' WHERE id = ?", job.id));
  Job bad = job;
  bad.source_resource = "{broken";
  EXPECT_EQ(store_->Update(bad).error().message(), "Configuration is not valid JSON.");
  bad.source_resource = " null ";
  ASSERT_TRUE(store_->Update(bad));
  EXPECT_EQ(store_->Get(job.id, kAlice)->source_resource, "{}");
}

TEST_F(JobStoreTest, DeleteTakesTheRunsAlong) {
  Job job = MustCreate(kAlice, Definition(kAlice));
  StoredRun(job, "2026-06-10T10:00:00Z");
  ASSERT_TRUE(svc_->Delete(job.id, kAlice));
  EXPECT_EQ(svc_->ListRuns(job.id, kAlice, 0).error().code(), "pipeline_not_found");
  // Counting pipeline_runs directly checks that the Runs were removed, since ListRuns can no
  // longer see Runs of a deleted Job.
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(1) FROM pipeline_runs")->value().Int(0), 0);
}

}  // namespace
}  // namespace mirelo::pipelines
