// Docker engine runs gone wrong: stdin, secrets, container removal, time-outs,
// start-up. The docker engine end to end through a fake `docker` client (a
// shell script named by the runtime's docker_bin) that records its arguments.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gdal/registry.h"
#include "gdal/runtime.h"
#include "logx/logx.h"

namespace mirelo::gdal {
namespace {

namespace fs = std::filesystem;

// Each call appends its arguments and an end marker to FAKE_DIR/calls. "version" fails while a
// no-engine file exists, and "image" succeeds only once has-image exists, which "pull" creates.
// For "run", the tool is the argument after FAKE_IMAGE, and the PGPASSWORD the client inherited is
// written to a file before the tool's scripted behaviour.
constexpr char kFakeDocker[] = R"SH(#!/bin/sh
# Records every call, one argument per line, calls separated by "--END--".
for a in "$@"; do printf '%s\n' "$a" >> "$FAKE_DIR/calls"; done
echo "--END--" >> "$FAKE_DIR/calls"
case "$1" in
  version) [ -f "$FAKE_DIR/no-engine" ] && { echo "Cannot connect to the Docker daemon" >&2; exit 1; }; echo "Server: 27"; exit 0 ;;
  image) [ -f "$FAKE_DIR/has-image" ] && exit 0; echo "No such image" >&2; exit 1 ;;
  pull) touch "$FAKE_DIR/has-image"; exit 0 ;;
  rm) exit 0 ;;
  run) ;;
  *) exit 2 ;;
esac
tool=""
seen=""
for a in "$@"; do
  if [ -n "$seen" ]; then tool="$a"; break; fi
  [ "$a" = "$FAKE_IMAGE" ] && seen=1
done
printf '%s' "${PGPASSWORD:-}" > "$FAKE_DIR/pgpassword"
case "$tool" in
  gdalinfo) echo "GDAL 3.13.3, released 2099/01/01" >&2; echo "second line" >&2; exit 0 ;;
  python3) cat > "$FAKE_DIR/stdin"; cat "$FAKE_DIR/dump.json"; exit 0 ;;
  cat) cat ;;
  slow) sleep 30 ;;
  fail) echo "connection to server failed: password ${PGPASSWORD:-} rejected" >&2; exit 3 ;;
esac
)SH";

class DockerEngineTest : public ::testing::Test {
 protected:
  // The directory name holds the pid and the test name, so concurrent test processes keep apart.
  // The script reads FAKE_DIR and FAKE_IMAGE from its environment, so the tests depend on these
  // variables reaching the client.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("gdal-docker-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    bin_ = (dir_ / "docker").string();
    std::ofstream(bin_) << kFakeDocker;
    fs::permissions(bin_, fs::perms(0755));
    setenv("FAKE_DIR", dir_.c_str(), 1);
    setenv("FAKE_IMAGE", "img:1", 1);
    options_.image = "img:1";
    options_.docker_bin = bin_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The recorded calls, each a list of arguments.
  std::vector<std::vector<std::string>> Calls() const {
    // Starts with one empty call, and each end marker opens the next. The list therefore ends with
    // an empty entry that pop_back removes: "run … --END-- rm -f n --END--" gives two calls, and a
    // missing file gives none.
    std::vector<std::vector<std::string>> out(1);
    std::ifstream f(dir_ / "calls");
    for (std::string line; std::getline(f, line);) {
      if (line == "--END--") {
        out.emplace_back();
      } else {
        out.back().push_back(line);
      }
    }
    out.pop_back();
    return out;
  }
  std::string Read(const char* name) const {
    std::ifstream f(dir_ / name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Creates an empty marker file that the fake script tests for.
  void Touch(const char* name) const { std::ofstream(dir_ / name) << ""; }

  fs::path dir_;
  std::string bin_;
  RuntimeOptions options_;
};

// Gives "" when the flag is absent or is the last argument.
std::string ValueAfter(const std::vector<std::string>& args, const std::string& flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return "";
}

// "cat" echoes its stdin, so the output proves the text crossed the client. The password file
// shows the secret reached the client's environment.
TEST_F(DockerEngineTest, RunPassesStdinSecretsByEnvironmentAndRemovesByName) {
  logx::Capture logs;
  auto engine = NewDockerEngine(options_, logs.logger());
  fs::path job = dir_ / "job";
  fs::create_directories(job);
  ToolRun run =
      engine->Run(ctx::Context::Background(), {.job_dir = job.string(),
                                               .stdin_text = "hello stdin",
                                               .tool = "cat",
                                               .args = {"PG:host=localhost"},
                                               .opts = {.network = true},
                                               .env = {"PGPASSWORD=s3cretpw"}});
  ASSERT_TRUE(run.ok()) << run.error->Text();
  EXPECT_EQ(run.result.stdout_text, "hello stdin");
  EXPECT_EQ(Read("pgpassword"), "s3cretpw");
  // The engine creates the job's work/tmp with mode 0750 before the run.
  EXPECT_EQ(fs::status(job / "work/tmp").permissions() & fs::perms::all, fs::perms(0750));

  auto calls = Calls();
  // Only the run and its removal are recorded; Run makes no version or image calls.
  ASSERT_EQ(calls.size(), 2u);
  const auto& args = calls[0];
  EXPECT_EQ(args[0], "run");
  EXPECT_NE(std::find(args.begin(), args.end(), "-i"), args.end());
  // The argument names localhost with network on, so both the host entry and the rewritten last
  // argument appear.
  EXPECT_EQ(ValueAfter(args, "--add-host"), "host.docker.internal:host-gateway");
  EXPECT_EQ(args.back(), "PG:host=host.docker.internal");
  for (const auto& a : args) EXPECT_EQ(a.find("s3cretpw"), std::string::npos);
  const std::string name = ValueAfter(args, "--name");
  EXPECT_TRUE(name.starts_with("mirelo-")) << name;
  EXPECT_EQ(calls[1], (std::vector<std::string>{"rm", "-f", name}));
}

// The trailing slash on the job directory must not change which directory gets the 0750 scratch
// area; the parent keeps its 0755.
TEST_F(DockerEngineTest, ScratchDirectoryLeavesParentsAlone) {
  auto engine = NewDockerEngine(options_, nullptr);
  fs::path job = dir_ / "jobs" / "a";
  fs::create_directories(job);
  fs::permissions(dir_ / "jobs", fs::perms(0755));
  ToolRun run = engine->Run(ctx::Context::Background(),
                            {.job_dir = job.string() + "/", .tool = "cat"});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(fs::status(job / "work").permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(fs::status(dir_ / "jobs").permissions() & fs::perms::all, fs::perms(0755));
}

// Run on the engine directly leaves a non-zero exit uncoded, while the logger masks the secret the
// tool echoed.
TEST_F(DockerEngineTest, FailedRunIsUnclassifiedAndLogsMasked) {
  logx::Capture logs;
  Runtime rt(options_, logs.logger());
  ToolRun run = rt.engine().Run(ctx::Context::Background(),
                                {.tool = "fail",
                                 .opts = {.network = true},
                                 .env = {"PGPASSWORD=s3cretpw"}});
  ASSERT_FALSE(run.ok());
  EXPECT_FALSE(run.error->coded());
  EXPECT_EQ(run.error->Text(), "exit status 3");
  EXPECT_EQ(run.result.exit_code, 3);
  // The caller gets the tool's words unmasked; the log never sees the secret.
  EXPECT_NE(run.result.stderr_text.find("s3cretpw"), std::string::npos);
  std::string text = logs.Text();
  EXPECT_NE(text.find("gdal failed"), std::string::npos);
  EXPECT_NE(text.find("password *** rejected"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cretpw"), std::string::npos);

  // The same failure through a local tool call is classified.
  ToolRun local = rt.Tool(ctx::Context::Background(), "", "fail", {});
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(local.error->code(), "gdal_failed");
}

// The fake tool sleeps 30 seconds, so finishing under 10 shows the 300 ms time-out killed the
// client. The removal call still follows.
TEST_F(DockerEngineTest, TimeoutKillsTheClientAndRemovesTheContainer) {
  options_.timeout = std::chrono::milliseconds(300);
  auto engine = NewDockerEngine(options_, nullptr);
  auto start = std::chrono::steady_clock::now();
  ToolRun run = engine->Run(ctx::Context::Background(), {.tool = "slow"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error->code(), "timeout");
  EXPECT_EQ(run.error->message(), "The spatial operation timed out.");
  EXPECT_EQ(run.result.exit_code, -1);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (std::vector<std::string>{"rm", "-f", ValueAfter(calls[0], "--name")}));
}

// No process ever ran, so the exit code stays 0 and the error is uncoded.
TEST_F(DockerEngineTest, MissingClientFailsWithExitZero) {
  options_.docker_bin = (dir_ / "no-such-docker").string();
  auto engine = NewDockerEngine(options_, nullptr);
  ToolRun run = engine->Run(ctx::Context::Background(), {.tool = "gdalinfo"});
  ASSERT_FALSE(run.ok());
  EXPECT_FALSE(run.error->coded());
  EXPECT_EQ(run.result.exit_code, 0);
}

// With pull off, a missing image fails Start without any pull call.
TEST_F(DockerEngineTest, StartWithoutImageAndPullOffFails) {
  options_.pull = false;
  logx::Capture logs;
  Runtime rt(options_, logs.logger());
  auto st = rt.Start(ctx::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code(), "runtime_unavailable");
  std::string text = logs.Text();
  EXPECT_NE(text.find("gdal image unavailable"), std::string::npos);
  EXPECT_NE(text.find("image img:1 is not present locally"), std::string::npos) << text;
  for (const auto& call : Calls()) EXPECT_NE(call[0], "pull");
}

TEST_F(DockerEngineTest, StartWithoutEngineFails) {
  Touch("no-engine");
  logx::Capture logs;
  Runtime rt(options_, logs.logger());
  auto st = rt.Start(ctx::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code(), "runtime_unavailable");
  EXPECT_NE(logs.Text().find("docker unavailable"), std::string::npos);
  EXPECT_NE(logs.Text().find("Cannot connect to the Docker daemon"), std::string::npos);
}

TEST_F(DockerEngineTest, StartPullsReadsVersionAndDiscovers) {
  // The dump output starts with a noise line before the JSON. The registry counts the three
  // entries of the drivers array although driver_count says 0, keeps one in all and two in
  // filtered.
  std::ofstream(dir_ / "dump.json")
      << "Warning: noise\n"
         R"({"gdal_version":"3.13.3","driver_count":0,"helpers":{"gpsbabel":false},)"
         R"("drivers":[{"short_name":"GPKG","long_name":"GeoPackage","vector":true,)"
         R"("raster":true,"open":true,"create":true,"createcopy":true,)"
         R"("extensions":["gpkg"]},{"short_name":"GPSBabel","long_name":"GPSBabel",)"
         R"("vector":true,"open":true},{"short_name":"PostgreSQL","long_name":"PG",)"
         R"("vector":true,"open":true,"connection_prefix":"PG:"}]})";
  logx::Capture logs;
  Runtime rt(options_, logs.logger());
  auto st = rt.Start(ctx::Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().Text() << logs.Text();
  // The fake gdalinfo prints two stderr lines; the version is the first.
  EXPECT_EQ(rt.version(), "GDAL 3.13.3, released 2099/01/01");
  ASSERT_NE(rt.registry(), nullptr);
  EXPECT_EQ(rt.registry()->total_raw, 3);
  ASSERT_EQ(rt.registry()->all.size(), 1u);
  EXPECT_EQ(rt.registry()->filtered.size(), 2u);
  EXPECT_TRUE(rt.Catalog()->IdentifyFile("a.gpkg").found);
  // The dump script arrives on standard input with the argument "-".
  EXPECT_NE(Read("stdin").find("gdal.GetDriverCount()"), std::string::npos);
  // has-image was absent, so Start had to pull before discovery.
  bool pulled = false;
  for (const auto& call : Calls()) pulled = pulled || call[0] == "pull";
  EXPECT_TRUE(pulled);
  EXPECT_NE(logs.Text().find("pulling gdal image"), std::string::npos);
  EXPECT_NE(logs.Text().find("gdal runtime ready"), std::string::npos);
}

}  // namespace
}  // namespace mirelo::gdal
