// Pre-processing through the real sandbox engine: the user's script runs
// isolated, its output becomes the job's source, and every failure leaves
// the job and its job.json untouched.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ctx/context.h"
#include "gdal/runtime.h"
#include "httpc/body.h"
#include "jobs/preprocess.h"
#include "jobs/python_step.h"
#include "jobs/test_env.h"
#include "logx/logx.h"

namespace mirelo::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const gdal::Runtime* g_preprocess_runtime = nullptr;

class PreprocessSandboxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gdal::RuntimeOptions o;
    o.engine = gdal::kEngineSandbox;
    const char* rootfs = std::getenv("MIRELO_GDAL_ROOTFS");
    o.rootfs = rootfs != nullptr && *rootfs != '\0' ? rootfs : gdal::kDefaultRootfs;
    o.timeout = 60s;
    runtime_ = std::make_unique<gdal::Runtime>(o, logs_.logger());
    if (runtime_->Start(ctx::Context::Background())) g_preprocess_runtime = runtime_.get();
  }
  void TearDown() override {
    // The global is cleared before the runtime is destroyed, so no test can reach a freed runtime
    // through it.
    g_preprocess_runtime = nullptr;
    runtime_.reset();
  }

 private:
  // The runtime gets its logger from this capture. Declaring it before runtime_ means it is built
  // first and destroyed last, so it outlives the runtime.
  logx::Capture logs_{logx::Format::kJSON, logx::Level::kWarn};
  std::unique_ptr<gdal::Runtime> runtime_;
};

// Registering in a static initialiser makes the sandbox start once, before any test in the binary
// runs. Google Test takes ownership of the environment object.
const auto* const kPreprocessEnv =
    ::testing::AddGlobalTestEnvironment(new PreprocessSandboxEnvironment);

// Reads a file byte for byte. A file that cannot be opened yields an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Builds a collection of five points whose property n is 0 to 4, at coordinates [n,50]. Every
// feature except the first is preceded by a comma. The filter script keeps n 0 and 1, so two
// features survive.
std::string FivePoints() {
  std::string s = R"({"type":"FeatureCollection","features":[)";
  for (int i = 0; i < 5; ++i) {
    if (i) s += ",";
    s += R"({"type":"Feature","properties":{"n":)" + std::to_string(i) +
         R"(},"geometry":{"type":"Point","coordinates":[)" + std::to_string(i) + ",50]}}";
  }
  return s + "]}";
}

// Keeps the features whose n is below 2.
constexpr char kFilterScript[] = R"PY(
import json, sys
src, dst = sys.argv[1], sys.argv[2]
with open(src) as f:
    fc = json.load(f)
fc["features"] = [x for x in fc["features"] if x["properties"]["n"] < 2]
with open(dst, "w") as f:
    json.dump(fc, f)
print("kept", len(fc["features"]))
)PY";

// Each test uploads and inspects a fresh five-point job, so the tests do not share state except
// the sandbox runtime.
class PreprocessSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here stops the test before the fixture touches a null runtime.
    ASSERT_NE(g_preprocess_runtime, nullptr)
        << "the sandbox GDAL runtime did not start (is the rootfs built?)";
    f_ = std::make_unique<testing::ServiceFixture>(g_preprocess_runtime);
    const std::string src = f_->dir + "/points.geojson";
    std::ofstream(src) << FivePoints();
    auto body = httpc::FileBody(src);
    ASSERT_TRUE(body.has_value());
    // The upload goes through InspectUpload, so the job starts with an inspection that counts five
    // features and a job.json on disk.
    JobOutcome out = f_->svc->InspectUpload(Call(), "points.geojson", *body);
    ASSERT_TRUE(out.ok()) << out.error->Text();
    job_ = out.job;
  }

  std::string JobFile() const { return ReadAll(job_->dir + "/job.json"); }

  // Runs a failing script and checks that nothing of the job changed.
  encerr::Error FailsUnchanged(const std::string& script) {
    // Both the file bytes and a snapshot of the record are taken before the call, so any partial
    // write or field change shows up as a mismatch.
    const std::string before = JobFile();
    const Job snap = Service::Snapshot(*job_);
    JobOutcome out = f_->svc->Preprocess(Call(), job_->id, script, "step.py");
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(JobFile(), before);
    EXPECT_EQ(job_->source_path, snap.source_path);
    EXPECT_EQ(job_->input, snap.input);
    EXPECT_EQ(job_->status, snap.status);
    EXPECT_EQ(job_->operation, snap.operation);
    EXPECT_EQ(job_->preprocess, snap.preprocess);
    EXPECT_EQ(job_->inspection->layers.front().feature_count,
              snap.inspection->layers.front().feature_count);
    // When the run unexpectedly succeeds, a placeholder error coded "x" is returned, so the
    // caller's code and message checks fail as well.
    return out.error.value_or(encerr::Error::New("x", "succeeded"));
  }

  std::unique_ptr<testing::ServiceFixture> f_;
  SharedJob job_;
};

TEST_F(PreprocessSandboxTest, FilteredOutputBecomesTheReinspectedSource) {
  // A blank name is turned into "script.py", as the first assertion below on the filename shows.
  JobOutcome out = f_->svc->Preprocess(Call(), job_->id, kFilterScript, "  ");
  ASSERT_TRUE(out.ok()) << out.error->Text();
  EXPECT_EQ(job_->operation, "preprocess");
  EXPECT_EQ(job_->status, kStatusCompleted);
  // The new source sits under the job's work/preprocess output and keeps the uploaded file name.
  EXPECT_NE(job_->source_path.find("/work/preprocess/"), std::string::npos);
  EXPECT_TRUE(job_->source_path.ends_with("/out/points.geojson"));
  ASSERT_TRUE(job_->inspection.has_value());
  EXPECT_EQ(job_->inspection->layers.front().feature_count, 2);
  ASSERT_TRUE(job_->preprocess.has_value());
  EXPECT_EQ(job_->preprocess->filename, "script.py");
  EXPECT_EQ(job_->preprocess->stdout_text, "kept 2\n");
  EXPECT_EQ(job_->input->filename, "points.geojson");
  // The input record describes the script's output file, so its size is that file's size, not the
  // upload's size.
  EXPECT_EQ(job_->input->size, static_cast<int64_t>(fs::file_size(job_->source_path)));
  // The record is on disk and in the public view.
  auto stored = nlohmann::json::parse(JobFile());
  // The stored record calls the text "stdout" while the field is stdout_text.
  EXPECT_EQ(stored["preprocess"]["stdout"], "kept 2\n");
  EXPECT_EQ(PublicJSON(*job_)["preprocess"]["filename"], "script.py");

  // A second run starts from the first one's output.
  ASSERT_TRUE(f_->svc->Preprocess(Call(), job_->id, kFilterScript, "again.PY").ok());
  // The given name is kept with its upper-case extension.
  EXPECT_EQ(job_->preprocess->filename, "again.PY");
  // The second run filters the two survivors, n 0 and 1, again, so the count stays at 2.
  EXPECT_EQ(job_->inspection->layers.front().feature_count, 2);
}

// Opens a loopback listener on a port the kernel picks, then checks that the sandboxed script
// cannot connect to it.
TEST_F(PreprocessSandboxTest, ScriptCannotReachTheServer) {
  // The listener is non-blocking, so accept below returns at once instead of waiting for a
  // connection.
  int srv = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(srv, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(srv, 4), 0);
  // The address was bound with port 0, so getsockname is needed to learn the port that was
  // actually assigned.
  ASSERT_EQ(::getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The port is spliced between two raw strings. The script copies its input to its output at the
  // end, so the run succeeds whether or not the connection was refused.
  const std::string script = R"PY(
import shutil, socket, sys
try:
    socket.create_connection(("127.0.0.1", )PY" + std::to_string(ntohs(addr.sin_port)) +
                             R"PY(), timeout=3)
    print("reached")
except OSError as e:
    print("unreachable", e.errno)
shutil.copy(sys.argv[1], sys.argv[2])
)PY";
  JobOutcome out = f_->svc->Preprocess(Call(), job_->id, script, "net.py");
  ASSERT_TRUE(out.ok()) << out.error->Text();
  EXPECT_TRUE(job_->preprocess->stdout_text.starts_with("unreachable")) << job_->preprocess->stdout_text;
  // A negative result from accept on the non-blocking socket means no connection was ever queued,
  // even one that the script did not report.
  EXPECT_LT(::accept(srv, nullptr, nullptr), 0);
  ::close(srv);
}

TEST_F(PreprocessSandboxTest, FailuresLeaveTheJobAsItWas) {
  {
    SCOPED_TRACE("no output");
    // The script exits without writing the output path. The details carry its stdout and duration
    // but no exit_code key.
    encerr::Error err = FailsUnchanged("print('nothing written')\n");
    EXPECT_EQ(err.code(), "preprocess_failed");
    EXPECT_EQ(err.message(), "The Python script did not create the output file.");
    EXPECT_TRUE(err.details().contains("duration_ms"));
    EXPECT_FALSE(err.details().contains("exit_code"));
    EXPECT_EQ(err.details()["stdout"], "nothing written\n");
  }
  {
    // Stdout is capped in the details: the 10,000 written bytes come back as the first 4,000
    // followed by "...".
    SCOPED_TRACE("exit 3 after 10,000 bytes");
    encerr::Error err = FailsUnchanged("import sys\nsys.stdout.write('x' * 10000)\nsys.exit(3)\n");
    EXPECT_EQ(err.code(), "preprocess_failed");
    EXPECT_EQ(err.message(), "The Python script failed.");
    EXPECT_EQ(err.details()["exit_code"], 3);
    EXPECT_EQ(err.details()["stdout"], std::string(4000, 'x') + "...");
    EXPECT_TRUE(err.details().contains("duration_ms"));
  }
  {
    // Only the error class and the duration are checked, because the refusal comes from inspecting
    // the script's output and not from the script itself.
    SCOPED_TRACE("output the inspection refuses");
    encerr::Error err = FailsUnchanged(
        "import sys\nopen(sys.argv[2], 'w').write('not geojson at all')\n");
    EXPECT_NE(err.code(), "internal_error");
    EXPECT_TRUE(err.details().contains("duration_ms")) << err.Text();
  }
}

TEST_F(PreprocessSandboxTest, ScriptSizeLimitIsOneMebibyte) {
  const std::string body = "import shutil, sys\nshutil.copy(sys.argv[1], sys.argv[2])\n";
  // The trailing "#" opens a Python comment, so padding the script to the exact limit with 'p'
  // keeps it valid.
  std::string exact = body + "#";
  exact.resize(kMaxPythonScriptBytes, 'p');
  JobOutcome ok = f_->svc->Preprocess(Call(), job_->id, exact, "big.py");
  EXPECT_TRUE(ok.ok()) << ok.error->Text();
  // One byte over the limit is refused before anything runs, and the details state the limit of
  // 1,048,576 bytes.
  JobOutcome over = f_->svc->Preprocess(Call(), job_->id, exact + "p", "big.py");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error->message(), "The Python script is too large.");
  EXPECT_EQ(over.error->details(), nlohmann::json({{"max_bytes", 1048576}}));
}

}  // namespace
}  // namespace mirelo::jobs
