// Test support shared by the job service tests: a data directory, a fake
// clock and a service over them.
#ifndef MIRELO_JOBS_TEST_ENV_H_
#define MIRELO_JOBS_TEST_ENV_H_

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "jobs/service.h"
#include "storage/root.h"
#include "timex/timex.h"

namespace mirelo::jobs::testing {

inline config::Config TestConfig(const std::string& data_dir) {
  auto cfg = config::Load([&](const std::string& name) -> std::optional<std::string> {
    if (name == "MIRELO_DATA_DIR") return data_dir;
    return std::nullopt;
  });
  EXPECT_TRUE(cfg.has_value()) << cfg.error().Text();
  return cfg.value_or(config::Config{});
}

// A fresh data directory with a service whose clock and job.json writes a
// test controls.
class ServiceFixture {
 public:
  explicit ServiceFixture(const gdal::Runtime* runtime = nullptr, FileFault fault = nullptr)
      : clock(timex::FromUnixNanos(int64_t{1'800'000'000} * 1'000'000'000)) {
    dir = (std::filesystem::temp_directory_path() /
           ("jobs-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name()))
              .string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    cfg = TestConfig(dir);
    runtime_ = runtime;
    fault_ = std::move(fault);
    Restart();
  }
  ~ServiceFixture() { std::filesystem::remove_all(dir); }

  // A new service over the same data directory, as after a server restart.
  void Restart() {
    auto root = storage::Root::New(dir, storage::RootEnv{.clock = &clock});
    EXPECT_TRUE(root.has_value());
    svc = std::make_unique<Service>(cfg, *root, runtime_, nullptr,
                                    ServiceEnv{.clock = &clock, .job_file_fault = fault_});
  }

  std::string dir;
  timex::FakeClock clock;
  config::Config cfg;
  std::unique_ptr<Service> svc;

 private:
  const gdal::Runtime* runtime_ = nullptr;
  FileFault fault_;
};

}  // namespace mirelo::jobs::testing

#endif  // MIRELO_JOBS_TEST_ENV_H_
