// The accounts service's test database with an operator service over it,
// and small writers for the rows the console reads.
#ifndef MIRELO_ADMIN_ADMIN_TEST_FIXTURE_H_
#define MIRELO_ADMIN_ADMIN_TEST_FIXTURE_H_

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "admin/service.h"
#include "auth/test_fixture.h"

namespace mirelo::admin::testing {

// Extends the auth service fixture with an admin Service built over the same database and accounts
// service. Helpers insert users, pipelines and runs straight through SQL, so tests can stage rows
// without going through the services.
class AdminTest : public auth::testing::ServiceTest {
 protected:
  void SetUp() override {
    // The base fixture has to set up first, because Rebuild reads db_, svc_ and clock_ from it.
    ServiceTest::SetUp();
    Rebuild({});
  }
  void TearDown() override {
    // The admin service is released before the base fixture's teardown runs, the reverse of
    // SetUp's order.
    admin_.reset();
    ServiceTest::TearDown();
  }

  // The clock is always forced to the fixture's clock_, and an empty deployment becomes "shared",
  // so a test can pass only the options it cares about.
  void Rebuild(ServiceOptions options) {
    options.clock = &clock_;
    if (options.deployment.empty()) options.deployment = "shared";
    admin_ = std::make_unique<Service>(db_->SQL(), *svc_, std::move(options));
  }

  // A user of the account with a display name; "installation" by default.
  std::string User(const std::string& name, const std::string& account = "",
                   const std::string& display = "") {
    auth::Principal p = MakeUser(name, "admin", account);
    if (!display.empty()) {
      // An empty display leaves the user as MakeUser created it; otherwise display_name is
      // overwritten directly.
      Exec("UPDATE users SET display_name = ? WHERE id = ?", display, p.user_id);
    }
    return p.user_id;
  }

  void Job(const std::string& id, const std::string& owner,
           const std::string& schedule = R"({"kind":"daily"})",
           const std::string& updated = "2026-02-01T00:00:00Z") {
    // Source, destination, format and created_at are fixed values, so only the owner, schedule and
    // updated_at vary between tests.
    Exec("INSERT INTO pipelines (id, owner_user_id, name, source_id, transform_mode,"
         " operations_json, output_format, destination_id, schedule_json, created_at,"
         " updated_at) VALUES (?, ?, ?, 's', 'manual', '[]', 'GPKG', 'd', ?,"
         " '2026-01-01T00:00:00Z', ?)",
         id, owner, "Job " + id, schedule, updated);
  }

  void Run(const std::string& id, const std::string& job, const std::string& owner,
           const std::string& status, const std::string& queued,
           const std::optional<std::string>& finished = std::nullopt) {
    // queued is also stored as created_at, and an absent finished binds as NULL.
    Exec("INSERT INTO pipeline_runs (id, pipeline_id, owner_user_id, trigger, status,"
         " queued_at, finished_at, snapshot_json, created_at)"
         " VALUES (?, ?, ?, 'manual', ?, ?, ?, '{}', ?)",
         id, job, owner, status, queued, finished, queued);
  }

  int64_t AuditRows() { return Count("SELECT COUNT(1) FROM admin_audit_log"); }

  // Replaced by every Rebuild and empty after TearDown.
  std::unique_ptr<Service> admin_;
};

}  // namespace mirelo::admin::testing

#endif  // MIRELO_ADMIN_ADMIN_TEST_FIXTURE_H_
