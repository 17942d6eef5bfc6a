// The world the saved-Job tests run in: a real application database with
// two users, the real saved-source and saved-destination stores with a
// PostGIS source and destination for each, a fake clock, and an engine
// that records what it is asked and blocks or fails on demand.
#ifndef MIRELO_PIPELINES_TEST_ENV_H_
#define MIRELO_PIPELINES_TEST_ENV_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appdb/db.h"
#include "appsecret/key.h"
#include "destinations/store.h"
#include "logx/logx.h"
#include "pipelines/service.h"
#include "pipelines/store.h"
#include "sources/store.h"

namespace mirelo::pipelines::testing {

// Records every call; InspectSaved and Convert fail with the errors set,
// and Convert waits while blocked.
class FakeEngine final : public Engine {
 public:
  // Accepts exactly two format names; anything else fails as unsupported.
  Status CheckOutputFormat(std::string_view format) const override {
    if (format == "GPKG" || format == "GeoJSON") return Ok();
    return Fail(encerr::Error::New("unsupported_format", "The output format is not supported."));
  }
  // Records the spec and the caller's user id under mu_, then either fails with inspect_error or
  // returns a job numbered by its call: the first inspection gives "work1".
  jobs::JobOutcome InspectSaved(const jobs::Call& call, const source::Spec& spec) override {
    std::lock_guard<std::mutex> lock(mu_);
    inspected.push_back(spec);
    owners.push_back(call.identity().user_id);
    if (inspect_error) return {.job = nullptr, .error = inspect_error};
    auto job = std::make_shared<jobs::Job>();
    job->id = "work" + std::to_string(inspected.size());
    return {.job = job, .error = std::nullopt};
  }
  jobs::JobOutcome Convert(const jobs::Call&, std::string_view job_id,
                           const jobs::ConvertRequest& request) override {
    // Counts the conversion as begun and wakes WaitConverting, then waits while blocked; cv_.wait
    // releases mu_ during the wait, so other calls and Release can still take it.
    std::unique_lock<std::mutex> lock(mu_);
    converting_++;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !blocked_; });
    requests.push_back(request);
    auto job = std::make_shared<jobs::Job>();
    job->id = std::string(job_id);
    job->output = jobs::Output{.filename = "roads.gpkg", .format = "GPKG", .size = 4096};
    // With delivery_error set, the job is still returned but carries destination_error in place of
    // a delivery; convert_error overrides both and returns no job.
    if (delivery_error) {
      job->destination_error = delivery_error;
    } else {
      job->delivery = destination::Result{.type = "postgis", .table = "roads"};
    }
    if (convert_error) return {.job = nullptr, .error = convert_error};
    return {.job = job, .error = std::nullopt};
  }
  // Fixed internal errors for the entry points these tests never drive.
  jobs::JobOutcome InspectURL(const jobs::Call&, std::string_view) override {
    return {.job = nullptr, .error = encerr::WrapInternal()};
  }
  jobs::JobOutcome Preprocess(const jobs::Call&, std::string_view, std::string_view,
                              std::string_view) override {
    return {.job = nullptr, .error = encerr::WrapInternal()};
  }
  // Records the spec and returns pin_answer unchanged.
  std::optional<Result<source::HubResource>> PinHubLatest(const jobs::Call&,
                                                          const source::Spec& spec) override {
    std::lock_guard<std::mutex> lock(mu_);
    pinned.push_back(spec);
    return pin_answer;
  }

  // Call before starting a conversion; every Convert then waits until Release clears the flag and
  // wakes it.
  void Block() {
    std::lock_guard<std::mutex> lock(mu_);
    blocked_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    blocked_ = false;
    cv_.notify_all();
  }
  // Waits until n conversions have begun.
  void WaitConverting(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // converting_ never decreases, so n counts every conversion begun since construction.
    cv_.wait(lock, [&] { return converting_ >= n; });
  }

  // When set, InspectSaved or Convert fails with this error; InspectSaved and Convert read these
  // under mu_.
  std::optional<encerr::Error> inspect_error;
  std::optional<encerr::Error> convert_error;
  std::optional<encerr::Error> delivery_error;
  std::vector<source::Spec> inspected;   // guarded by mu_
  std::vector<std::string> owners;       // guarded by mu_
  std::vector<jobs::ConvertRequest> requests;  // guarded by mu_
  // Unset: the engine cannot pin, the hub source runs as it is.
  std::optional<Result<source::HubResource>> pin_answer;
  std::vector<source::Spec> pinned;  // guarded by mu_

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false;
  int converting_ = 0;
};

// Turns a stamp text into a time point for the fake clock and for schedule times set in tests; the
// parse result is dereferenced without a check.
inline timex::TimePoint At(const char* stamp) { return *timex::Parse(stamp); }

// Each test gets a fresh temp directory with its own database, users kAlice and kBob, one PostGIS
// source and destination per user (their ids kept in source_ and dest_), and a service over the
// FakeEngine.
class PipelinesTest : public ::testing::Test {
 protected:
  static constexpr char kAlice[] = "u-alice";
  static constexpr char kBob[] = "u-bob";

  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the path of the directory it created.
    char tmpl[] = "/tmp/pipelines-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto db = appdb::DB::Open((dir_ / "data").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    for (const char* id : {kAlice, kBob}) AddUser(id, "installation");
    // The same 32-byte key encrypts both stores' secrets; the webhook fixture builds its store
    // with identical bytes.
    const appsecret::Key key = appsecret::Key::FromBytes(std::string(32, 'k'));
    sources_ = std::make_unique<sources::Store>(&db_->SQL(), key);
    dests_ = std::make_unique<destinations::Store>(db_->SQL(), key);
    store_ = std::make_unique<Store>(db_->SQL());
    for (const char* owner : {kAlice, kBob}) {
      source_[owner] = MustSource(owner, "Roads DB");
      dest_[owner] = MustDestination(owner, "Warehouse");
    }
    // Built last because the service's deps point into the stores made above.
    NewService();
  }

  // Scheduled runs are awaited before the service goes; teardown then runs from user to
  // dependency: service, stores, database, and finally the directory the database lives in.
  void TearDown() override {
    if (svc_) svc_->WaitForScheduledRuns();
    svc_.reset();
    store_.reset();
    dests_.reset();
    sources_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Each call waits for the previous service's scheduled runs before replacing it.
  // with_engine=false leaves the conversion engine null; recipes, files and sync are never set.
  void NewService(bool with_engine = true) {
    if (svc_) svc_->WaitForScheduledRuns();
    svc_ = std::make_unique<Service>(ServiceDeps{.store = store_.get(),
                                                 .sources = sources_.get(),
                                                 .destinations = dests_.get(),
                                                 .recipes = nullptr,
                                                 .engine = with_engine ? &engine_ : nullptr,
                                                 .files = nullptr,
                                                 .clock = &clock_,
                                                 .log = log_.logger()});
  }

  // Inserts a member row directly; both fixture users share the account id "installation".
  void AddUser(const std::string& id, const std::string& account) {
    ASSERT_TRUE(db_->Exec("INSERT INTO users (id, account_id, display_name, role, created_at, updated_at) "
                          "VALUES (?, ?, ?, 'member', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
                          id, account, id));
  }
  // Inserts a customer account row with the given status.
  void AddAccount(const std::string& id, const std::string& status) {
    ASSERT_TRUE(db_->Exec("INSERT INTO accounts (id, kind, status, created_at, updated_at) "
                          "VALUES (?, 'customer', ?, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
                          id, status));
  }

  // On failure it records a non-fatal failure and returns "", so the test continues with an empty
  // id.
  std::string MustSource(const std::string& owner, const std::string& name) {
    nlohmann::json cfg = {{"host", "db.example"}, {"port", 5432},         {"database", "gis"},
                          {"username", "reader"}, {"password", "pw-1234"}, {"ssl_mode", "disable"}};
    auto v = sources_->Create(owner, name, source::Spec{"postgis", "", cfg.dump()});
    EXPECT_TRUE(v) << (v ? "" : v.error().Text());
    return v ? v->id : "";
  }
  std::string MustDestination(const std::string& owner, const std::string& name) {
    nlohmann::json cfg = {{"host", "db.example"}, {"port", 5432},         {"database", "gis"},
                          {"username", "loader"}, {"password", "pw-5678"}, {"ssl_mode", "disable"},
                          {"schema", "public"},   {"table", "roads"}};
    auto v = dests_->Create(owner, name, destination::Spec{"postgis", "", cfg.dump()});
    EXPECT_TRUE(v) << (v ? "" : v.error().Text());
    return v ? v->id : "";
  }

  // A Convert Job definition of owner that passes every check.
  WriteInput Definition(const std::string& owner) {
    WriteInput in;
    in.name = "Nightly roads";
    in.source_id = source_[owner];
    in.source_resource = R"({"schema":"public","table":"roads"})";
    in.output_format = "GPKG";
    in.destination_id = dest_[owner];
    in.destination_target = R"({"table":"roads_copy","write_mode":"replace"})";
    // A daily schedule at 09:30 in Europe/Berlin (minute 30, hour 9).
    in.schedule = {.kind = "daily", .timezone = "Europe/Berlin", .minute = 30, .hour = 9};
    return in;
  }

  // Returns an empty Job after a non-fatal failure, so later checks fail instead of the fixture
  // aborting.
  Job MustCreate(const std::string& owner, const WriteInput& in) {
    Result<Job> job = svc_->Create(owner, in);
    EXPECT_TRUE(job) << (job ? "" : job.error().Text());
    return job ? *job : Job{};
  }

  std::filesystem::path dir_;
  std::unique_ptr<appdb::DB> db_;
  std::unique_ptr<sources::Store> sources_;
  std::unique_ptr<destinations::Store> dests_;
  std::unique_ptr<Store> store_;
  // Keyed by owner user id, for example source_[kAlice].
  std::map<std::string, std::string> source_, dest_;
  timex::FakeClock clock_{At("2026-06-10T08:00:00Z")};
  logx::Capture log_;
  // Declared before svc_, so the service, as the last member, is destroyed first and never
  // outlives the engine or the clock it points to.
  FakeEngine engine_;
  std::unique_ptr<Service> svc_;
};

}  // namespace mirelo::pipelines::testing

#endif  // MIRELO_PIPELINES_TEST_ENV_H_
