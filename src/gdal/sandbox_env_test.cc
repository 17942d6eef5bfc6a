// A shared sandbox runtime that does not start: every sandbox test then fails (test support).
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "gdal/sandbox_env.h"
#include "logx/logx.h"

namespace mirelo::gdal {
namespace {

using namespace std::chrono_literals;

// Set by the environment's SetUp only after a successful start and cleared in TearDown;
// SharedSandbox returns it, so it stays null when start-up failed.
Runtime* g_runtime = nullptr;

class SandboxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    runtime_ = std::make_unique<Runtime>(SandboxOptions(), logs_.logger());
    auto st = runtime_->Start(ctx::Context::Background());
    // A failed start leaves g_runtime null; the captured JSON logs go into the failure message.
    ASSERT_TRUE(st.has_value()) << "sandbox start failed (is the rootfs at "
                                << RootfsPath() << " built?): " << logs_.Text();
    g_runtime = runtime_.get();
  }
  void TearDown() override {
    g_runtime = nullptr;
    runtime_.reset();
  }

 private:
  logx::Capture logs_{logx::Format::kJSON, logx::Level::kInfo};
  std::unique_ptr<Runtime> runtime_;
};

// Registering during static initialisation makes gtest run SetUp once before any test; gtest owns
// the environment object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

}  // namespace

std::string RootfsPath() {
  const char* env = std::getenv("MIRELO_GDAL_ROOTFS");
  // An unset or empty MIRELO_GDAL_ROOTFS falls back to kDefaultRootfs.
  return env != nullptr && *env != '\0' ? env : kDefaultRootfs;
}

RuntimeOptions SandboxOptions() {
  RuntimeOptions o;
  o.engine = kEngineSandbox;
  o.rootfs = RootfsPath();
  o.timeout = 60s;
  return o;
}

const Runtime* SharedSandbox() { return g_runtime; }

std::filesystem::path MakeJobDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("gdal-job-" + std::to_string(getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace mirelo::gdal
