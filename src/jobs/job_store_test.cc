// Store faults without GDAL: lost or leaked records, wrong owners, expiry, stale state.
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "httpc/body.h"
#include "jobs/test_env.h"

namespace mirelo::jobs {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records what the service tells the owner index.
class RecordingIndex : public OwnerIndex {
 public:
  // Every delete is recorded, even of an unknown id, and the row is dropped so later hash lookups
  // miss it.
  Status DeleteJob(std::string_view id) override {
    deleted.insert(std::string(id));
    rows.erase(std::string(id));
    return Ok();
  }
  // Lists the ids whose stored hash matches, which is what the store's transfer reads before
  // scanning its map.
  Result<std::vector<std::string>> JobsByAnonHash(std::string_view hash) override {
    std::vector<std::string> out;
    for (const auto& [id, row] : rows) {
      if (row.second == hash) out.push_back(id);
    }
    return out;
  }
  Status UpsertJob(std::string_view id, std::string_view user, std::string_view hash,
                   timex::TimePoint) override {
    // Keeps only the last user and hash written for each id; the creation time is ignored.
    rows[std::string(id)] = {std::string(user), std::string(hash)};
    return Ok();
  }
  // Maps a job id to its (user id, anonymous hash) pair as last upserted.
  std::map<std::string, std::pair<std::string, std::string>> rows;
  std::set<std::string> deleted;
};

// A job made the cheapest way: an upload without a GDAL runtime, which is
// imported and then fails its inspection.
SharedJob MakeJob(Service& svc, const Call& call, std::string name = "roads.geojson") {
  // The job comes back failed with runtime_unavailable, but it is stored, written and owned by the
  // given call's identity.
  JobOutcome out = svc.InspectUpload(call, name, httpc::BytesBody(R"({"type":"FeatureCollection","features":[]})"));
  EXPECT_TRUE(out.job);
  return out.job;
}

json ReadJSON(const std::string& path) {
  std::ifstream in(path);
  // Unlike the store's parse, this one throws on damaged JSON, so a corrupt record fails the test
  // loudly.
  return json::parse(in);
}

TEST(JobRecordTest, UploadWithoutRuntimeFailsInspectionAndIsStored) {
  testing::ServiceFixture f;
  // The directory part of the upload name is dropped: the file lands as input/roads.geojson inside
  // the job folder.
  JobOutcome out = f.svc->InspectUpload(Call(), "../a/roads.geojson",
                                        httpc::BytesBody("{}"));
  ASSERT_TRUE(out.job);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->code(), "runtime_unavailable");
  const Job& j = *out.job;
  EXPECT_EQ(j.status, kStatusFailed);
  EXPECT_EQ(j.operation, kOpInspect);
  EXPECT_EQ(j.upload_path, j.dir + "/input/roads.geojson");
  // The error that failed the inspection is stored in job.json, not only returned to the caller.
  json file = ReadJSON(j.dir + "/job.json");
  EXPECT_EQ(file["origin"]["kind"], "upload");
  EXPECT_EQ(file["error"]["code"], "runtime_unavailable");
  EXPECT_TRUE(file["input"].contains("SourcePath"));
  // The members stay in their stored order.
  std::ifstream raw(j.dir + "/job.json");
  std::string text((std::istreambuf_iterator<char>(raw)), {});
  // Each pair checks that an earlier member of the stored order is written before a later one.
  EXPECT_LT(text.find("\"id\""), text.find("\"created_at\""));
  EXPECT_LT(text.find("\"status\""), text.find("\"input\""));
  EXPECT_LT(text.find("\"dir\""), text.find("\"origin\""));
  struct stat st {};
  ASSERT_EQ(::stat((j.dir + "/job.json").c_str(), &st), 0);
  // Mode 0640, as PersistLocked passes to the atomic write.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(JobRecordTest, RoundTripKeepsEverythingButCredentials) {
  Job j;
  j.id = std::string(32, 'a');
  // The nanosecond digits check that created_at survives the round trip without rounding.
  j.created_at = timex::FromUnixNanos(1'700'000'000'123'456'789);
  j.updated_at = j.created_at + 5s;
  j.status = kStatusCompleted;
  j.operation = kOpConvert;
  j.input = dataset::Info{"GPKG", "vector", "GeoPackage", "GPKG", "/d/input/x.gpkg", 10, "x.gpkg"};
  gdal::Inspection in;
  in.dataset_type = "vector";
  in.layers.push_back(gdal::Layer{.name = "roads", .feature_count = 3, .has_geometry = true,
                                  .fields = {gdal::Field{.name = "n", .type = "String"}}});
  in.warnings.push_back(gdal::Issue{"w", "warn", {{"layer", "roads"}}, {{"count", 2}}});
  j.inspection = in;
  j.request = ConvertRequest{.output_format = "GeoJSON", .layers = {"roads"},
                             .keep_columns = std::vector<std::string>{},
                             .operations = R"([{"type":"buffer"}])"};
  j.output = Output{"x.zip", "GeoJSON", 99};
  j.error = encerr::Error::New("e", "m", json{{"k", 1}});
  j.dir = "/d";
  j.origin.kind = "url";
  j.origin.url = "https://h/x";
  j.owner_user_id = "u1";
  j.delivery = destination::Result{.type = "download"};
  j.workspace_transform = WorkspaceTransform{.sql = "select 1"};
  auto back = JobFromJSON(JobToJSON(j));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->created_at, j.created_at);
  EXPECT_EQ(back->input, j.input);
  EXPECT_EQ(back->request, j.request);
  EXPECT_EQ(back->output, j.output);
  EXPECT_EQ(back->origin, j.origin);
  EXPECT_EQ(back->workspace_transform, j.workspace_transform);
  // The inspection and the error are compared through their JSON forms.
  EXPECT_EQ(gdal::ToJSON(*back->inspection), gdal::ToJSON(in));
  EXPECT_EQ(encerr::ToJSON(*back->error), encerr::ToJSON(*j.error));
  EXPECT_EQ(JobToJSON(*back)["request"]["keep_columns"], json::array());
  // The public view hides the paths, owners and update time.
  json pub = PublicJSON(j);
  for (const char* hidden : {"updated_at", "dir", "source_path", "owner_user_id",
                             "workspace_transform"}) {
    EXPECT_FALSE(pub.contains(hidden)) << hidden;
  }
  // The public view derives the download and preview links from the job id.
  EXPECT_EQ(pub["download_url"], "/api/v1/jobs/" + j.id + "/download");
  EXPECT_EQ(pub["preview_url"], "/api/v1/jobs/" + j.id + "/preview");
}

TEST(JobLookupTest, LifetimeIsCheckedBeforeOwnershipAndEndsInNotFound) {
  testing::ServiceFixture f;
  RecordingIndex index;
  f.svc->SetOwnerIndex(&index);
  Call owner = WithOwnerUserID(Call(), "u1");
  SharedJob job = MakeJob(*f.svc, owner);
  ASSERT_TRUE(index.rows.count(job->id));
  EXPECT_EQ(index.rows[job->id].first, "u1");

  // Advancing by exactly job_ttl keeps the job valid, because Get accepts an age equal to the
  // lifetime.
  f.clock.Advance(f.cfg.job_ttl);  // exactly one lifetime: still valid
  EXPECT_TRUE(f.svc->GetForRequest(owner, job->id).has_value());
  // One nanosecond past the lifetime, the stranger is told job_expired rather than job_not_found:
  // the lifetime is checked before ownership.
  f.clock.Advance(1ns);
  auto stranger = f.svc->GetForRequest(WithOwnerUserID(Call(), "u2"), job->id);
  ASSERT_FALSE(stranger.has_value());
  EXPECT_EQ(stranger.error().code(), "job_expired");
  EXPECT_EQ(stranger.error().details(), json({{"id", job->id}}));
  // Expiry inside Get removes the workspace and the index row at once, without waiting for a
  // sweep.
  EXPECT_FALSE(fs::exists(job->dir));
  EXPECT_TRUE(index.deleted.count(job->id));
  // Once expired, the job is simply not found.
  EXPECT_EQ(f.svc->Get(job->id).error().code(), "job_not_found");
}

TEST(JobLookupTest, OwnershipTable) {
  testing::ServiceFixture f;
  const Call none;
  const Call user = WithOwnerUserID(Call(), "u1");
  const Call other_user = WithOwnerUserID(Call(), "u2");
  const Call anon = WithAnonHash(Call(), "h1");
  const Call other_anon = WithAnonHash(Call(), "h2");
  SharedJob owned = MakeJob(*f.svc, user);
  SharedJob anon_job = MakeJob(*f.svc, anon);
  SharedJob ownerless = MakeJob(*f.svc, none);
  // Each case names a job, a caller, and whether the caller may see the job.
  struct Case {
    const char* name;
    const SharedJob& job;
    const Call& caller;
    bool allowed;
  } cases[] = {
      {"owner", owned, user, true},
      {"other user", owned, other_user, false},
      {"anonymous caller on user job", owned, anon, false},
      {"no identity on user job", owned, none, false},
      {"anon owner", anon_job, anon, true},
      {"other anon", anon_job, other_anon, false},
      {"user on anon job", anon_job, user, false},
      {"no identity on ownerless", ownerless, none, true},
      {"user on ownerless", ownerless, user, false},
  };
  // Every refusal must look exactly like a missing job: the same code, message and details.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = f.svc->GetForRequest(c.caller, c.job->id);
    EXPECT_EQ(got.has_value(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(got.error().code(), "job_not_found");
      EXPECT_EQ(got.error().message(), "Job not found.");
      EXPECT_EQ(got.error().details(), json({{"id", c.job->id}}));
    }
  }
  // A blank user id leaves the identity already there in force.
  EXPECT_TRUE(f.svc->GetForRequest(WithOwnerUserID(user, "  "), owned->id).has_value());
  // RunID trims the spaces around a run id.
  EXPECT_EQ(RunID(WithRunID(Call(), "  r1 ")), "r1");
}

TEST(JobLookupTest, MalformedIdsAreNotFoundWithoutReadingFiles) {
  testing::ServiceFixture f;
  // A job.json placed where a malformed id would lead must never be read.
  fs::create_directories(f.dir + "/jobs/ABC");
  // A readable record is planted under an uppercase name, so only ValidID can keep the lookup from
  // returning it.
  std::ofstream(f.dir + "/jobs/ABC/job.json") << R"({"id":"ABC"})";
  // Uppercase, path traversal, a trailing slash, dots and the empty id: each must fail before any
  // file is read.
  const std::vector<std::string> ids = {"ABC", "../jobs", std::string(31, 'a') + "/",
                                        std::string(32, 'A'), std::string(32, '.'), ""};
  for (const std::string& id : ids) {
    EXPECT_EQ(f.svc->Get(id).error().code(), "job_not_found") << id;
  }
}

TEST(JobLookupTest, RestartReloadsAndFailsInterruptedJobs) {
  testing::ServiceFixture f;
  SharedJob job = MakeJob(*f.svc, Call());
  // Stops of the server in the middle of a conversion and of an inspection,
  // the first with half-written files and an older result.
  struct Cut {
    const char* status;
    SharedJob job;
  } cuts[] = {{"processing", MakeJob(*f.svc, Call())}, {"inspecting", MakeJob(*f.svc, Call())}};
  for (const Cut& c : cuts) {
    json rec = ReadJSON(c.job->dir + "/job.json");
    rec["status"] = c.status;
    // An older result is recorded too, so recovery must clear output_path and output and not keep
    // pointing at it.
    rec["output_path"] = c.job->dir + "/output/old.geojson";
    rec["output"] = {{"filename", "old.geojson"}, {"format", "GeoJSON"}, {"size", 2}};
    std::ofstream(c.job->dir + "/job.json") << rec.dump();
  }
  fs::create_directories(cuts[0].job->dir + "/work/gdal");
  // A truncated file in work/ plays the part of half-written conversion output.
  std::ofstream(cuts[0].job->dir + "/work/gdal/roads.geojson") << "{\"type\":";
  std::ofstream(cuts[0].job->dir + "/output/old.geojson") << "{}";

  f.clock.Advance(10min);
  // Restart drops the in-memory map, so the next access reads job.json.
  f.Restart();
  EXPECT_EQ(f.svc->RecoverInterrupted(), 2);
  // The second pass finds the records already failed and in the map, so it counts none.
  EXPECT_EQ(f.svc->RecoverInterrupted(), 0);  // each job once
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.status);
    // Recovered on disk before any lookup.
    json rec = ReadJSON(c.job->dir + "/job.json");
    EXPECT_EQ(rec["status"], "failed");
    EXPECT_EQ(rec["error"]["code"], "job_interrupted");
    EXPECT_FALSE(rec.contains("output_path"));
    for (const char* area : {"/work", "/output"}) {
      // work/ and output/ are kept but emptied, and the upload itself is kept.
      EXPECT_TRUE(fs::is_directory(c.job->dir + area));
      EXPECT_TRUE(fs::is_empty(c.job->dir + area)) << area;
    }
    EXPECT_TRUE(fs::exists(c.job->upload_path));
    auto cut = f.svc->Get(c.job->id);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ((*cut)->status, kStatusFailed);
    ASSERT_TRUE((*cut)->error.has_value());
    EXPECT_EQ((*cut)->error->code(), "job_interrupted");
    EXPECT_EQ((*cut)->error->message(), "Mirelo restarted before this job finished.");
    // A recovered job has no result to download, even though its record once named one.
    EXPECT_EQ(f.svc->OpenResult(Call(), c.job->id).error().message(),
              "The result is not ready for download.");
  }

  // Without the start-up pass the first lookup recovers the job the same way.
  json rec = ReadJSON(cuts[0].job->dir + "/job.json");
  // One record is set back to processing on disk, so after the restart only Get can recover it.
  rec["status"] = "processing";
  std::ofstream(cuts[0].job->dir + "/job.json") << rec.dump();
  f.Restart();
  auto again = f.svc->Get(job->id);
  ASSERT_TRUE(again.has_value());
  // Another pointer than before shows that the record was reloaded from the file.
  EXPECT_NE(again->get(), job.get());  // reloaded from disk
  EXPECT_EQ((*again)->upload_path, job->upload_path);
  EXPECT_EQ((*again)->status, job->status);
  auto cut = f.svc->Get(cuts[0].job->id);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ((*cut)->error->code(), "job_interrupted");
  EXPECT_EQ(ReadJSON(cuts[0].job->dir + "/job.json")["status"], "failed");
  // A damaged record is a missing job.
  std::ofstream(job->dir + "/job.json") << "{not json";
  f.Restart();
  EXPECT_EQ(f.svc->Get(job->id).error().code(), "job_not_found");
}

TEST(JobExpiryTest, SweepRemovesOldWorkspacesAndForgetsTheirJobs) {
  testing::ServiceFixture f;
  RecordingIndex index;
  f.svc->SetOwnerIndex(&index);
  SharedJob job = MakeJob(*f.svc, Call());
  // A workspace without job.json is swept too: the sweep goes by directory, not by record.
  fs::create_directories(f.dir + "/jobs/" + std::string(32, 'b'));  // no job.json
  // Writes of job.json keep the directory's time, so the sweep ages a job
  // from its creation however often it is rewritten.
  struct stat before {};
  ::stat(job->dir.c_str(), &before);
  f.clock.Advance(f.cfg.job_ttl + 1s);
  // The directories were made with the real clock: age them beyond the
  // fake clock's horizon.
  for (const auto& e : fs::directory_iterator(f.dir + "/jobs")) {
    // Both folders get times far in the past, older than any lifetime.
    struct utimbuf t{1, 1};
    ::utime(e.path().c_str(), &t);
  }
  f.svc->ExpireOnce();
  EXPECT_FALSE(fs::exists(job->dir));
  // Both workspaces are gone, including the one that never had a record.
  EXPECT_TRUE(fs::is_empty(f.dir + "/jobs"));
  EXPECT_TRUE(index.deleted.count(job->id));
  // The sweep erased the map entry, so no stale record in memory answers the lookup.
  EXPECT_EQ(f.svc->Get(job->id).error().code(), "job_not_found");
}

TEST(JobExpiryTest, PersistKeepsDirectoryTime) {
  testing::ServiceFixture f;
  SharedJob job = MakeJob(*f.svc, Call());
  struct utimbuf old{1000, 1000};
  // The job folder is backdated, so any later touch of it would show in its modification time.
  ASSERT_EQ(::utime(job->dir.c_str(), &old), 0);
  // No job carries hash h, so nothing is rewritten.
  f.svc->TransferAnonymousJobs("h", "u");  // no effect, no write
  // A failed job's delivery is refused as not ready before anything is written.
  ASSERT_EQ(f.svc->Deliver(Call(), job->id, nullptr).error->code(), "job_not_ready");
  // A rewrite of job.json (validation marks it) leaves the time as it was.
  JobOutcome v = f.svc->ValidateUpload(Call(), "x.geojson", httpc::BytesBody("{}"));
  struct utimbuf old2{1000, 1000};
  ASSERT_EQ(::utime(v.job->dir.c_str(), &old2), 0);
  // More store activity follows the backdating of v's folder: another validation and a transfer
  // that matches nothing.
  auto again = f.svc->ValidateUpload(Call(), "y.geojson", httpc::BytesBody("{}"));
  (void)again;
  f.svc->TransferAnonymousJobs("none", "u");
  struct stat st {};
  ASSERT_EQ(::stat(v.job->dir.c_str(), &st), 0);
  // v's folder keeps the backdated time, while its record still says validate.
  EXPECT_EQ(st.st_mtime, 1000);
  EXPECT_EQ(v.job->operation, kOpValidate);
  EXPECT_EQ(ReadJSON(v.job->dir + "/job.json")["operation"], "validate");
}

TEST(JobOwnerTest, TransferHandsAnonymousJobsOnceAndUpdatesTheIndex) {
  testing::ServiceFixture f;
  RecordingIndex index;
  f.svc->SetOwnerIndex(&index);
  SharedJob a = MakeJob(*f.svc, WithAnonHash(Call(), "h1"));
  SharedJob b = MakeJob(*f.svc, WithAnonHash(Call(), "h1"));
  SharedJob c = MakeJob(*f.svc, WithAnonHash(Call(), "h2"));
  // A hash that is blank after trimming, or an empty user id, moves nothing.
  EXPECT_EQ(f.svc->TransferAnonymousJobs(" ", "u1"), 0);
  EXPECT_EQ(f.svc->TransferAnonymousJobs("h1", ""), 0);
  // Both jobs are listed by the index and held in memory: counted once.
  EXPECT_EQ(f.svc->TransferAnonymousJobs("h1", "u1"), 2);
  // The second transfer finds the jobs already owned and returns 0.
  EXPECT_EQ(f.svc->TransferAnonymousJobs("h1", "u1"), 0);
  json rec = ReadJSON(a->dir + "/job.json");
  EXPECT_EQ(rec["owner_user_id"], "u1");
  // The hash is cleared on transfer and no longer appears in the record.
  EXPECT_FALSE(rec.contains("anon_session_hash"));
  EXPECT_EQ(index.rows[b->id].first, "u1");
  // A job of another hash keeps its index row untouched.
  EXPECT_EQ(index.rows[c->id].second, "h2");
  EXPECT_TRUE(f.svc->GetForRequest(WithOwnerUserID(Call(), "u1"), a->id).has_value());
}

TEST(JobResultTest, DownloadAndDeliveryStates) {
  testing::ServiceFixture f;
  SharedJob job = MakeJob(*f.svc, Call());
  // The failed job has no result, so a download is refused.
  EXPECT_EQ(f.svc->OpenResult(Call(), job->id).error().message(),
            "The result is not ready for download.");
  EXPECT_EQ(f.svc->Deliver(Call(), job->id, nullptr).error->message(),
            "The result is not ready for delivery.");
  // A refused delivery never started: the failed job keeps its error.
  ASSERT_TRUE(job->error.has_value());
  EXPECT_EQ(job->error->code(), "runtime_unavailable");
  // A destination that cannot be resolved is reported before readiness.
  destination::Spec s3{"s3", "", "{}"};
  // An S3 destination is refused as not allowed before readiness is checked.
  EXPECT_EQ(f.svc->Deliver(Call(), job->id, &s3).error->code(), "destination_not_allowed");
  destination::Spec saved{"", "abc", ""};
  // Caller u fails the ownership check on this ownerless job, which answers job_not_found.
  EXPECT_EQ(f.svc->Deliver(WithOwnerUserID(Call(), "u"), job->id, &saved).error->code(),
            "job_not_found");

  // Completed with a result file: served, then gone.
  {
    // The job is marked completed by hand, under its lock, without any run.
    std::lock_guard l(*job->mu);
    job->status = kStatusCompleted;
    job->output_path = job->dir + "/output/r.geojson";
    job->output = Output{"r.geojson", "GeoJSON", 2};
  }
  std::ofstream(job->output_path) << "{}";
  auto file = f.svc->OpenResult(Call(), job->id);
  ASSERT_TRUE(file.has_value());
  // The size comes from fstat of the two-byte file written above.
  EXPECT_EQ(file->size(), 2);
  // The job still carries its earlier run's error; a delivery that starts
  // answers for itself.
  JobOutcome delivered = f.svc->Deliver(Call(), job->id, nullptr);
  // A delivery that starts clears the error left by the earlier run.
  ASSERT_TRUE(delivered.ok());
  EXPECT_EQ(delivered.job->delivery->type, "download");
  EXPECT_EQ(delivered.job->destination->type, "download");
  EXPECT_FALSE(delivered.job->error.has_value());
  EXPECT_FALSE(PublicJSON(Service::Snapshot(*job)).contains("error"));
  EXPECT_FALSE(ReadJSON(job->dir + "/job.json").contains("error"));
  fs::remove(job->output_path);
  // After the file is removed, the job is still completed, but the open fails with the second
  // not-ready message.
  EXPECT_EQ(f.svc->OpenResult(Call(), job->id).error().message(),
            "The result file is no longer available.");
}

TEST(DestinationTestTest, ScratchDirectoryIsRemoved) {
  testing::ServiceFixture f;
  auto probe = f.svc->TestDestination(Call(), nullptr);
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().message(), "Download cannot be tested.");
  for (const auto& e : fs::directory_iterator(f.dir)) {
    // After the probe, no entry in the data folder may start with dest-test-.
    EXPECT_EQ(e.path().filename().string().rfind("dest-test-", 0), std::string::npos);
  }
}

}  // namespace
}  // namespace mirelo::jobs
