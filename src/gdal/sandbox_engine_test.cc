// Sandbox isolation faults: what a tool sees and reaches, time-outs, caps,
// start-up. The sandbox engine against the real GDAL root filesystem (built by
// scripts/gdal-rootfs.sh; MIRELO_GDAL_ROOTFS names another one). A missing
// rootfs fails these tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dataset/catalog.h"
#include "gdal/catalog.h"
#include "gdal/registry.h"
#include "gdal/runtime.h"
#include "logx/logx.h"
#include "gdal/sandbox_env.h"

namespace mirelo::gdal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a job directory under the system temp path named by process id and test name, so
// concurrent binaries and tests never share one; the shared runtime must already have started.
class SandboxEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(SharedSandbox(), nullptr) << "the sandbox runtime did not start";
    job_ = fs::temp_directory_path() /
           ("gdal-sandbox-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removing first clears whatever an interrupted earlier run left under the same name.
    fs::remove_all(job_);
    fs::create_directories(job_);
  }
  void TearDown() override { fs::remove_all(job_); }
  const Runtime& rt() const { return *SharedSandbox(); }
  fs::path job_;
};

// A listener on 127.0.0.1 that counts the connections it accepts.
class Listener {
 public:
  // Binding port 0 on the loopback lets the kernel pick a free port, which getsockname then reads
  // back into port_.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 8);
    // Each accepted connection is counted and closed at once; an accept error or the stop flag
    // ends the thread.
    thread_ = std::thread([this] {
      while (true) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) close(c);
          return;
        }
        ++accepted_;
        close(c);
      }
    });
  }
  // Setting stop_ before shutdown makes the blocked accept return and the thread exit, so join
  // does not hang.
  ~Listener() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Tells whether any live process has `arg` anywhere in its command line, by scanning /proc.
bool ProcessWithArgRunning(const std::string& arg) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    // Entries of /proc that are not processes have no cmdline file, so they read as empty and are
    // skipped.
    std::ifstream cmd(e.path() / "cmdline");
    std::string all((std::istreambuf_iterator<char>(cmd)), {});
    if (all.find(arg) == std::string::npos) continue;
    std::ifstream st(e.path() / "stat");
    std::string line;
    std::getline(st, line);
    // The state letter sits two characters after the last ')' in stat, since the command name in
    // parentheses may hold spaces or ')'; zombies ('Z') have exited and do not count.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') {
      return true;
    }
  }
  return false;
}

TEST_F(SandboxEngineTest, StartFindsVersionAndDrivers) {
  EXPECT_TRUE(rt().version().starts_with("GDAL 3.")) << rt().version();
  const Registry* reg = rt().registry();
  ASSERT_NE(reg, nullptr);
  for (const char* id : {"GPKG", "GeoJSON", "ESRI Shapefile", "GTiff", "CSV"}) {
    EXPECT_NE(std::find_if(reg->all.begin(), reg->all.end(),
                           [&](const Driver& d) { return d.id == id; }),
              reg->all.end())
        << id;
  }
  auto reason = [&](const char* id) {
    for (const auto& f : reg->filtered) {
      if (f.id == id) return f.reason;
    }
    return std::string();
  };
  // Database and network drivers are kept in the filtered list with a reason rather than dropped
  // unseen.
  EXPECT_EQ(reason("PostgreSQL"), "database");
  EXPECT_EQ(reason("MySQL"), "database");
  EXPECT_EQ(reason("WMS"), "network");
  // This rootfs has no gpsbabel program, DuckDB program or spatial
  // extension, SQL Server ODBC or Oracle; it has libduckdb, whose ADBC entry
  // point no GDAL driver here uses.
  ASSERT_TRUE(reg->helpers.has_value());
  for (const char* h : {"gpsbabel", "duckdb", "duckdb_spatial",
                        "odbc_driver_18", "oracle_instant_client"}) {
    EXPECT_TRUE(reg->helpers->contains(h)) << h;
    EXPECT_FALSE(reg->Helper(h)) << h;
  }
  EXPECT_TRUE(reg->Helper("libduckdb"));
  EXPECT_FALSE(DuckDBSupported(reg, true));
  EXPECT_FALSE(DuckDBSupported(reg, false));
  EXPECT_EQ(reason("GPSBabel"), "unsupported_runtime");
  EXPECT_NE(reg->DatabaseDriver("postgresql"), nullptr);
  // Discovery saw more drivers than the registry kept.
  EXPECT_GT(reg->total_raw, static_cast<int64_t>(reg->all.size()));

  // Identification goes by file name only, through the registry's catalogue.
  auto id = rt().Catalog()->IdentifyFile("x/roads.gpkg");
  EXPECT_TRUE(id.found);
  EXPECT_EQ(id.driver, "GPKG");
  EXPECT_EQ(rt().Catalog()->IdentifyFile("a.shp").driver, "ESRI Shapefile");
  EXPECT_EQ(rt().Catalog()->IdentifyFile("a.tif").kind, "raster");
}

TEST_F(SandboxEngineTest, ToolSeesTheJobAtWorkspaceAndNothingOfTheHost) {
  std::ofstream(job_ / "a.geojson")
      << R"({"type":"FeatureCollection","features":[{"type":"Feature",)"
         R"("properties":{"n":1},"geometry":{"type":"Point","coordinates":[1,2]}}]})";
  // GDAL inside the sandbox reads the host's job file through its /workspace path.
  ToolRun info = rt().OgrInfo(ctx::Context::Background(), job_.string(),
                              {"-json", "-al", "-so", "/workspace/a.geojson"});
  ASSERT_TRUE(info.ok()) << info.error->Text() << info.result.stderr_text;
  EXPECT_NE(info.result.stdout_text.find("\"featureCount\":1"), std::string::npos)
      << info.result.stdout_text;

  // Calls the engine directly with a shell to inspect the sandbox itself: its environment, host
  // paths, a writable root and the workspace.
  ToolRun env =
      rt().engine().Run(ctx::Context::Background(),
                        {.job_dir = job_.string(),
                         .tool = "sh",
                         .args = {"-c",
                                  "env; test -e /work && echo HOST-VISIBLE; "
                                  "touch /usr/x 2>/dev/null && echo RW-ROOT; "
                                  "touch /workspace/written && echo OK"},
                         .env = {"PGPASSWORD=pw-inside", "LEAK=1"}});
  ASSERT_TRUE(env.ok()) << env.result.stderr_text;
  const std::string& out = env.result.stdout_text;
  EXPECT_NE(out.find("PGPASSWORD=pw-inside"), std::string::npos);
  EXPECT_NE(out.find("CPL_TMPDIR=/workspace/work/tmp"), std::string::npos);
  // Only selected call variables pass: PGPASSWORD reaches the tool while LEAK is dropped.
  EXPECT_EQ(out.find("LEAK="), std::string::npos);
  EXPECT_EQ(out.find("FAKE_DIR"), std::string::npos);
  EXPECT_EQ(out.find("HOST-VISIBLE"), std::string::npos);
  EXPECT_EQ(out.find("RW-ROOT"), std::string::npos);
  EXPECT_NE(out.find("OK"), std::string::npos);
  EXPECT_TRUE(fs::exists(job_ / "written"));
  // The job's work/tmp is expected on the host, matching CPL_TMPDIR inside.
  EXPECT_TRUE(fs::is_directory(job_ / "work/tmp"));

  // Classified failure of a local call, GDAL 3.10 wording included.
  std::ofstream(job_ / "bad.gpkg") << "this is not a geopackage";
  ToolRun bad = rt().OgrInfo(ctx::Context::Background(), job_.string(),
                             {"-json", "-al", "-so", "/workspace/bad.gpkg"});
  ASSERT_FALSE(bad.ok());
  // A local call's failure is classified from GDAL's stderr.
  EXPECT_EQ(bad.error->code(), "unsupported_format") << bad.result.stderr_text;
}

TEST_F(SandboxEngineTest, OnlyNetworkedRunsReachTheHost) {
  Listener listener;
  // The script exits 1 when the connection fails, so a blocked run shows as a failed ToolRun.
  const std::string script =
      "import socket,sys\n"
      "try:\n"
      "  socket.create_connection(('127.0.0.1'," + std::to_string(listener.port()) + "),3).close()\n"
      "  print('connected')\n"
      "except OSError as e:\n"
      "  print('refused', e); sys.exit(1)\n";
  ToolRun local = rt().engine().Run(
      ctx::Context::Background(),
      {.stdin_text = script, .tool = "python3", .args = {"-"}});
  EXPECT_FALSE(local.ok());
  EXPECT_EQ(local.result.stdout_text.find("connected"), std::string::npos);
  EXPECT_EQ(listener.accepted(), 0);

  ToolRun net = rt().engine().Run(ctx::Context::Background(),
                                  {.stdin_text = script,
                                   .tool = "python3",
                                   .args = {"-"},
                                   .opts = {.network = true}});
  ASSERT_TRUE(net.ok()) << net.result.stdout_text << net.result.stderr_text;
  EXPECT_NE(net.result.stdout_text.find("connected"), std::string::npos);
  // The listener counts on its own thread, so the count is polled for up to about a second before
  // it is checked.
  for (int i = 0; i < 50 && listener.accepted() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(listener.accepted(), 1);
}

TEST_F(SandboxEngineTest, TimeoutKillsEverythingInside) {
  RuntimeOptions o = SandboxOptions();
  o.timeout = 1500ms;
  auto short_engine = NewSandboxEngine(o, nullptr);
  // The pid-derived marker makes the sleep arguments unique, so the /proc scan finds only this
  // run's processes.
  const std::string marker = "4711" + std::to_string(getpid() % 1000);
  auto start = std::chrono::steady_clock::now();
  // The shell starts two background sleeps and waits, so the timeout must kill the whole process
  // tree, not just the shell.
  ToolRun run = short_engine->Run(
      ctx::Context::Background(),
      {.tool = "sh",
       .args = {"-c", "sleep " + marker + " & sleep " + marker + "1 & wait"}});
  // The run must end long before the sleeps would, showing the 1.5 s timeout took effect.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error->code(), "timeout");
  EXPECT_EQ(run.result.exit_code, -1);
  bool alive = true;
  // Polls for up to about two seconds, giving killed processes time to disappear from /proc.
  for (int i = 0; i < 100 && alive; ++i) {
    alive = ProcessWithArgRunning(marker);
    if (alive) std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(alive) << "a process of the timed-out run survived";
}

// A 1 MiB stdout cap, and a 512m memory setting that ParseMemoryBytes turns into a 536870912-byte
// address-space limit.
TEST_F(SandboxEngineTest, OutputPastTheCapIsCutAndMemoryIsBounded) {
  RuntimeOptions o = SandboxOptions();
  o.stdout_cap = 1 << 20;
  o.memory = "512m";
  auto capped = NewSandboxEngine(o, nullptr);
  ToolRun big =
      capped->Run(ctx::Context::Background(),
                  {.tool = "head", .args = {"-c", "50000000", "/dev/zero"}});
  ASSERT_TRUE(big.ok()) << big.result.stderr_text;
  // The 50,000,000 bytes are cut to exactly the cap, and the run still succeeds with the cut
  // flagged.
  EXPECT_EQ(big.result.stdout_text.size(), size_t{1} << 20);
  EXPECT_TRUE(big.result.stdout_truncated);

  // A 1 GiB allocation exceeds the 512 MiB address space, so Python raises MemoryError and the run
  // fails.
  ToolRun hog = capped->Run(
      ctx::Context::Background(),
      {.tool = "python3", .args = {"-c", "b = bytearray(1024 * 1024 * 1024)"}});
  ASSERT_FALSE(hog.ok());
  EXPECT_NE(hog.result.stderr_text.find("MemoryError"), std::string::npos)
      << hog.result.stderr_text;
}

// Builds its own runtime rather than using the shared one, over a rootfs path that does not exist.
TEST(SandboxStartTest, MissingRootfsIsRuntimeUnavailable) {
  RuntimeOptions o = SandboxOptions();
  o.rootfs = "/nonexistent/gdal-rootfs";
  logx::Capture logs;
  Runtime rt(o, logs.logger());
  auto st = rt.Start(ctx::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code(), "runtime_unavailable");
  // The log names the setting to correct.
  EXPECT_NE(logs.Text().find("MIRELO_GDAL_ROOTFS"), std::string::npos);
  EXPECT_EQ(rt.registry(), nullptr);
  // Without a registry the catalogue still answers: nothing is identified, yet sidecar names are
  // still recognised.
  EXPECT_FALSE(rt.Catalog()->IdentifyFile("a.shp").found);
  EXPECT_TRUE(rt.Catalog()->IsSidecar("a.prj"));
}

}  // namespace
}  // namespace mirelo::gdal
