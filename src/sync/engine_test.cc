/*
 * Drives Engine through fakes that share one FakeWorld. Each fake reads its answers and errors
 * from the world's fields and records what it was asked in calls or dbsync_runs. A test sets
 * fields, calls Run or Reinitialize, then checks the call order, the result fields and the files
 * in a scratch state directory. The fixture builds the engine with a null runtime, both provider
 * names, and a fixed GeoDiff path so the db-sync configuration can be checked.
 */
#include "sync/engine.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "sync/test_support.h"

namespace mirelo::sync {
namespace {

using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

// Remote project and tools played in memory; each records what it was asked.
struct FakeWorld {
  // Answer of ChangeToken; changing it between runs makes OneWay download again.
  std::string token = "t1";
  // Empty means Download returns no token, so the engine keeps the queried one.
  std::string download_token;
  std::string gpkg_content = "gpkg-v1";
  // Each error, when set, makes the matching fake call fail. The drop errors are split between the
  // main schema and the "_base" one.
  std::optional<encerr::Error> token_error, apply_error, dbsync_error, drop_error, base_drop_error;
  bool empty_changeset = false;
  std::vector<std::string> calls;
  std::vector<DBSyncConfig> dbsync_runs;
};

class FakeProvider : public Provider {
 public:
  FakeProvider(FakeWorld* w, std::string type) : w_(w), type_(std::move(type)) {}
  Result<std::string> ChangeToken(const ctx::Context&, const Credentials&, const source::ProjectResource&) override {
    w_->calls.push_back("token");
    if (w_->token_error) return Fail(*w_->token_error);
    return w_->token;
  }
  Result<DownloadResult> Download(const ctx::Context&, const Credentials&, const source::ProjectResource&,
                                  const std::string& dir) override {
    w_->calls.push_back("download");
    // Writes gpkg_content, so the contents of previous.gpkg show which version became the
    // baseline.
    WriteFile(dir + "/survey.gpkg", w_->gpkg_content);
    return DownloadResult{dir + "/survey.gpkg", w_->download_token, dir};
  }
  Result<ProjectInfo> InspectProject(const ctx::Context&, const Credentials&, const source::ProjectResource&) override {
    return ProjectInfo{};
  }
  Result<std::vector<Project>> ListProjects(const ctx::Context&, const Credentials&) override { return {}; }
  std::string Type() const override { return type_; }

 private:
  FakeWorld* w_;
  std::string type_;
};

class FakeGeoDiff : public GeoDiff {
 public:
  explicit FakeGeoDiff(FakeWorld* w) : w_(w) {}
  Status Apply(const ctx::Context&, const std::string&, const std::string& schema, const std::string&,
               const std::string&) override {
    w_->calls.push_back("apply " + schema);
    if (w_->apply_error) return Fail(*w_->apply_error);
    return Ok();
  }
  Status Copy(const ctx::Context&, const std::string&, const std::string&, const std::string& schema,
              const std::string&) override {
    w_->calls.push_back("copy " + schema);
    return Ok();
  }
  Status Diff(const ctx::Context&, const std::string&, const std::string&, const std::string& cs) override {
    w_->calls.push_back("diff");
    WriteFile(cs, "changes!");
    return Ok();
  }
  // No call is recorded here, so the expected call lists never include it.
  Result<bool> EmptyChangeset(const ctx::Context&, const std::string&) override { return w_->empty_changeset; }

 private:
  FakeWorld* w_;
};

class FakeSchema : public SchemaAdmin {
 public:
  explicit FakeSchema(FakeWorld* w) : w_(w) {}
  Status CreateSchema(const ctx::Context&, const std::string&, const std::string& schema,
                      const std::string&) override {
    w_->calls.push_back("create " + schema);
    return Ok();
  }
  Status DropSchema(const ctx::Context&, const std::string&, const std::string& schema,
                    const std::string&) override {
    w_->calls.push_back("drop " + schema);
    // The "_base" suffix decides which drop error applies, so a test can fail only one of the two
    // drops.
    const bool base = schema.ends_with("_base");
    if (!base && w_->drop_error) return Fail(*w_->drop_error);
    if (base && w_->base_drop_error) return Fail(*w_->base_drop_error);
    return Ok();
  }
  Result<bool> SchemaExists(const ctx::Context&, const std::string&, const std::string&, const std::string&) override {
    return true;
  }

 private:
  FakeWorld* w_;
};

class FakeDBSync : public DBSync {
 public:
  explicit FakeDBSync(FakeWorld* w) : w_(w) {}
  Status SingleRun(const ctx::Context&, const DBSyncConfig& cfg) override {
    w_->dbsync_runs.push_back(cfg);
    if (w_->dbsync_error) return Fail(*w_->dbsync_error);
    return Ok();
  }

 private:
  FakeWorld* w_;
};

// w_ and dir_ are declared before engine_, so they are built first and destroyed after the engine
// whose fakes point at w_.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest()
      : engine_(nullptr,
                {{"qfieldcloud", std::make_shared<FakeProvider>(&w_, "qfieldcloud")},
                 {"merginmaps", std::make_shared<FakeProvider>(&w_, "merginmaps")}},
                std::make_shared<FakeGeoDiff>(&w_), std::make_shared<FakeSchema>(&w_),
                std::make_shared<FakeDBSync>(&w_), "/usr/bin/geodiff") {}

  SyncRequest Request(std::string provider = "qfieldcloud", std::string direction = "pull") {
    SyncRequest r;
    r.job_id = "job1";
    r.provider = provider;
    r.resource.project_id = "p1";
    r.resource.gpkg_path = "survey.gpkg";
    r.resource.direction = direction;
    r.postgis.host = "db";
    r.postgis.database = "gis";
    r.postgis.username = "u";
    // The padded schema shows the engine trims it to "field". The password's quote and backslash
    // exercise the escaping.
    r.postgis.schema = " field ";
    r.password = "pw'\\x";
    r.state_dir = dir_ / "state";
    return r;
  }

  // Without st_out, any failed run fails the test with its error text.
  SyncResult RunOnce(const SyncRequest& req, Status* st_out = nullptr) {
    SyncResult result;
    Status st = engine_.Run(ctx::Context::Background(), req, result);
    if (st_out != nullptr) *st_out = st;
    else EXPECT_TRUE(st) << st.error().Text();
    return result;
  }

  FakeWorld w_;
  ScratchDir dir_;
  Engine engine_;
};

TEST_F(EngineTest, OneWayCopiesThenSkipsByTokenThenApplies) {
  const SyncRequest req = Request();
  SyncResult first = RunOnce(req);
  EXPECT_EQ(first.outcome, "initialized");
  EXPECT_EQ(first.previous_token, "");
  EXPECT_EQ(first.change_token, "t1");
  EXPECT_EQ(first.direction, "pull");
  // The first run has no saved state, so the engine creates and copies the schema in full; no diff
  // happens.
  EXPECT_EQ(w_.calls, (std::vector<std::string>{"token", "download", "create field", "copy field"}));
  EXPECT_EQ(ReadFile(req.state_dir + "/previous.gpkg"), "gpkg-v1");
  const std::string saved = ReadFile(req.state_dir + "/state.json");
  nlohmann::json state = nlohmann::json::parse(saved);
  EXPECT_EQ(state["change_token"], "t1");
  EXPECT_EQ(state["initialized"], true);
  EXPECT_FALSE(state.contains("dbsync_initialized"));

  w_.calls.clear();
  SyncResult again = RunOnce(req);
  EXPECT_EQ(again.outcome, "unchanged");
  EXPECT_EQ(w_.calls, std::vector<std::string>{"token"});
  // An unchanged token leaves state.json byte for byte as it was.
  EXPECT_EQ(ReadFile(req.state_dir + "/state.json"), saved);

  w_.calls.clear();
  w_.token = "t2";
  w_.download_token = "t2-from-download";
  w_.gpkg_content = "gpkg-v2";
  SyncResult moved = RunOnce(req);
  EXPECT_EQ(moved.outcome, "synced");
  EXPECT_EQ(moved.previous_token, "t1");
  // The download's token wins over the queried "t2".
  EXPECT_EQ(moved.change_token, "t2-from-download");
  EXPECT_EQ(w_.calls, (std::vector<std::string>{"token", "download", "diff", "apply field"}));
  EXPECT_EQ(ReadFile(req.state_dir + "/previous.gpkg"), "gpkg-v2");

  // An empty changeset still moves the baseline.
  w_.token = "t3";
  w_.download_token.clear();
  w_.empty_changeset = true;
  EXPECT_EQ(RunOnce(req).outcome, "unchanged");
  // The token is queried as t3, and with no download token it is saved as is.
  EXPECT_EQ(nlohmann::json::parse(ReadFile(req.state_dir + "/state.json"))["change_token"], "t3");
}

// A failed Apply reports the new token but keeps previous.gpkg and state.json from the first run.
TEST_F(EngineTest, FailedApplyKeepsTheBaseline) {
  const SyncRequest req = Request();
  RunOnce(req);
  const std::string saved = ReadFile(req.state_dir + "/state.json");
  w_.token = "t2";
  w_.gpkg_content = "gpkg-v2";
  w_.apply_error = encerr::Error::New("sync_failed", "GeoDiff could not apply changes to PostGIS.");
  Status st;
  SyncResult failed = RunOnce(req, &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(failed.outcome, "failed");
  EXPECT_EQ(failed.change_token, "t2");
  EXPECT_EQ(ReadFile(req.state_dir + "/previous.gpkg"), "gpkg-v1");
  EXPECT_EQ(ReadFile(req.state_dir + "/state.json"), saved);
}

TEST_F(EngineTest, MissingBaselineOrUninitialisedStateCopiesInFull) {
  const SyncRequest req = Request();
  RunOnce(req);
  std::filesystem::remove(req.state_dir + "/previous.gpkg");
  w_.token = "t2";
  // Deleting the baseline forces a full copy even though state says initialized.
  EXPECT_EQ(RunOnce(req).outcome, "initialized");
  // The saved token equals "t2", but initialized false still forces a download and full copy.
  WriteFile(req.state_dir + "/state.json", R"({"change_token": "t2", "initialized": false})");
  w_.calls.clear();
  EXPECT_EQ(RunOnce(req).outcome, "initialized");
  EXPECT_EQ(w_.calls.back(), "copy field");
  WriteFile(req.state_dir + "/state.json", "not json");
  Status st;
  RunOnce(req, &st);
  EXPECT_EQ(st.error().message(), "The saved synchronization state could not be read.");
}

TEST_F(EngineTest, DirectionAndProviderRules) {
  Status st;
  SyncResult two = RunOnce(Request("qfieldcloud", "bidirectional"), &st);
  EXPECT_EQ(st.error().message(), "Two-way sync is only available for Mergin Maps.");
  EXPECT_EQ(two.mode, "two_way");
  EXPECT_EQ(two.direction, "bidirectional");
  // Case counts in the direction; the provider type is looked up loosely.
  EXPECT_EQ(RunOnce(Request(" QFieldCloud ", "Bidirectional")).mode, "one_way");
  SyncResult unknown = RunOnce(Request("dropbox"), &st);
  EXPECT_EQ(st.error().code(), "invalid_source");
  EXPECT_EQ(st.error().details()["type"], "dropbox");
  SyncRequest blank = Request();
  blank.state_dir = " ";
  RunOnce(blank, &st);
  EXPECT_EQ(st.error().message(), "Synchronization state directory is missing.");
}

TEST_F(EngineTest, TwoWayInitialisesOnceThenSkipsInit) {
  SyncRequest req = Request("merginmaps", "bidirectional");
  req.resource.project_path = "ana/field";
  // The credentials go to url, username, password in that order, with an empty url.
  req.credentials = {"", "ana", "mpw"};
  SyncResult first = RunOnce(req);
  EXPECT_EQ(first.outcome, "initialized");
  ASSERT_EQ(w_.dbsync_runs.size(), 1u);
  const DBSyncConfig& cfg = w_.dbsync_runs[0];
  EXPECT_FALSE(cfg.skip_init);
  EXPECT_EQ(cfg.project, "ana/field");
  EXPECT_EQ(cfg.modified, "field");
  EXPECT_EQ(cfg.base, "field_base");
  EXPECT_EQ(cfg.geodiff_bin, "/usr/bin/geodiff");
  EXPECT_EQ(cfg.config_path, req.state_dir + "/work/config.yaml");
  // Expected tail for the password pw'\x after escaping.
  EXPECT_TRUE(cfg.conn_info.ends_with(" password='pw\\'\\\\x'")) << cfg.conn_info;
  EXPECT_EQ(nlohmann::json::parse(ReadFile(req.state_dir + "/state.json"))["dbsync_initialized"], true);

  // The token query failing afterwards does not fail the run.
  w_.token_error = encerr::Error::New("sync_failed", "no version");
  SyncResult second = RunOnce(req);
  EXPECT_EQ(second.outcome, "synced");
  // A failing token query leaves the result token empty while state.json keeps "t1".
  EXPECT_EQ(second.change_token, "");
  EXPECT_TRUE(w_.dbsync_runs[1].skip_init);
  EXPECT_EQ(nlohmann::json::parse(ReadFile(req.state_dir + "/state.json"))["change_token"], "t1");
}

// A failing "_base" drop is ignored and the state directory is removed.
TEST_F(EngineTest, ReinitialiseDropsSchemasThenState) {
  SyncRequest req = Request("merginmaps", "bidirectional");
  std::filesystem::create_directories(req.state_dir);
  w_.base_drop_error = encerr::Error::New("sync_failed", "no base");
  ASSERT_TRUE(engine_.Reinitialize(ctx::Context::Background(), req));
  EXPECT_EQ(w_.calls, (std::vector<std::string>{"drop field", "drop field_base"}));
  EXPECT_FALSE(std::filesystem::exists(req.state_dir));

  req = Request();
  std::filesystem::create_directories(req.state_dir);
  w_.calls.clear();
  w_.drop_error = encerr::Error::New("sync_failed", "The PostGIS schema could not be dropped.");
  // A failing main drop stops Reinitialize: there is no "_base" drop for a pull Job, and the
  // directory stays.
  EXPECT_FALSE(engine_.Reinitialize(ctx::Context::Background(), req));
  EXPECT_EQ(w_.calls, std::vector<std::string>{"drop field"});
  EXPECT_TRUE(std::filesystem::exists(req.state_dir));
  req.postgis.schema = "pg_data";
  // The test expects ValidateSchemaName to refuse this name before any drop.
  EXPECT_EQ(engine_.Reinitialize(ctx::Context::Background(), req).error().code(), "invalid_destination");
}

}  // namespace
}  // namespace mirelo::sync
