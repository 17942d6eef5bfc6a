// Stale job state across a crash and across runs: the built program killed mid-conversion.
//
// The program runs as a child on a free 127.0.0.1 port with a temporary
// data directory, the sandbox GDAL engine and a bootstrap administrator;
// requests are made with curl. The data directory is read directly to see
// what a run left on disk.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_server.h"
#include "support/curl_session.h"
#include "support/http_client.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::steady_clock;

constexpr char kRootfsTool[] = "/var/cache/quarvel/gdal-rootfs/usr/bin/ogr2ogr";
constexpr char kAdmin[] = "admin";
constexpr char kPassword[] = "first-secret-1";

using quarvel_testing::ReadFile;
using quarvel_testing::Shell;
using Reply = quarvel_testing::HttpReply;

// The regular files under dir, with their sizes, for failure messages.
std::vector<std::string> FilesUnder(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      out.push_back(it->path().string() + " (" + std::to_string(it->file_size(ec)) + " B)");
    }
  }
  return out;
}

class InterruptedJobE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kRootfsTool) || Shell("command -v ogr2ogr").empty()) {
      GTEST_SKIP() << "no GDAL rootfs or host GDAL tools";
    }
    dir_ = fs::temp_directory_path() / ("quarvel-interrupted-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    jar_ = (dir_ / "jar").string();
    MakeFixtures();
  }

  void TearDown() override {
    quarvel_testing::StopServer(pid_);
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  // Many points, so that converting them takes long enough to be cut off,
  // and ten roads for quick runs.
  void MakeFixtures() {
    {
      std::ofstream out(dir_ / "points.csv");
      out << "id,name,x,y\n";
      for (int i = 0; i < 300000; ++i) {
        out << i << ",point number " << i << "," << (i % 3600) / 10.0 - 180 << ","
            << (i / 3600) % 170 - 85 << "\n";
      }
      std::ofstream roads(dir_ / "roads.csv");
      roads << "id,name,WKT\n";
      for (int i = 0; i < 10; ++i) {
        roads << i << ",road " << i << ",\"LINESTRING (" << 10 + i << " 50," << 10.5 + i
              << " 50.5)\"\n";
      }
    }
    int rc = 0;
    std::string log = Shell("ogr2ogr -q -f GPKG -a_srs EPSG:4326 -nln points " +
                                (dir_ / "points.gpkg").string() + " " +
                                (dir_ / "points.csv").string() +
                                " -oo X_POSSIBLE_NAMES=x -oo Y_POSSIBLE_NAMES=y 2>&1",
                            &rc);
    ASSERT_EQ(rc, 0) << log;
    log = Shell("ogr2ogr -q -f GPKG -a_srs EPSG:4326 -nln roads -nlt LINESTRING " +
                    (dir_ / "roads.gpkg").string() + " " + (dir_ / "roads.csv").string() +
                    " -oo GEOM_POSSIBLE_NAMES=WKT -oo KEEP_GEOM_COLUMNS=NO 2>&1",
                &rc);
    ASSERT_EQ(rc, 0) << log;
  }

  // Starts the program on the test's data directory and signs in; a first
  // password change, when asked for, is made once.
  void Start() {
    port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(dir_.string(), port_, kAdmin, kPassword);
    const std::string log = (dir_ / ("server-" + std::to_string(++starts_) + ".log")).string();
    pid_ = quarvel_testing::StartReadyServer(QUARVEL_BIN, dir_.string(), port_, env, log);
    ASSERT_GT(pid_, 0) << "quarvel did not start; see " << log;
    Reply r = PostJSON("/api/v1/auth/login", {{"username", kAdmin}, {"password", password_}});
    ASSERT_EQ(r.status, 200) << r.body;
    if (r.JSON().value("must_change_password", false)) {
      Reply c = PostJSON("/api/v1/auth/change-password",
                         {{"current_password", password_}, {"password", password_ + "-new"}});
      ASSERT_LT(c.status, 300) << c.body;
      password_ += "-new";
    }
  }

  // SIGKILL, as a crash or an out-of-memory kill would end it.
  void Kill() {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  quarvel_testing::CurlSession Session() const {
    return quarvel_testing::CurlSession(dir_.string(), port_, nullptr, jar_);
  }
  Reply Get(const std::string& path) const { return Session().Get(path); }
  Reply PostJSON(const std::string& path, const json& body) const {
    return Session().PostJSON(path, body);
  }
  std::string Inspect(const fs::path& file) const {
    Reply r = Session().Upload("/api/v1/inspect", file.string());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON().value("id", "");
  }
  fs::path JobDir(const std::string& id) const { return dir_ / "data" / "jobs" / id; }
  json Record(const std::string& id) const {
    return json::parse(ReadFile(JobDir(id) / "job.json"), nullptr, false);
  }

  fs::path dir_;
  std::string jar_;
  std::string password_ = kPassword;
  int port_ = 0;
  int starts_ = 0;
  pid_t pid_ = -1;
};

TEST_F(InterruptedJobE2E, KilledMidConversionReadsBackInterruptedAndConvertsAgain) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string id = Inspect(dir_ / "points.gpkg");
  ASSERT_FALSE(id.empty());

  const json convert = {{"job_id", id}, {"output_format", "GeoJSON"}, {"target_crs", "EPSG:3857"}};
  auto running = std::async(std::launch::async, [&] { return PostJSON("/api/v1/convert", convert); });
  // Killed while GDAL writes the result: the record says "processing" and
  // the conversion folder holds a file that is still growing.
  const fs::path gdal_dir = JobDir(id) / "work" / "gdal";
  bool mid_run = false;
  for (auto deadline = steady_clock::now() + std::chrono::seconds(120);
       !mid_run && steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    if (Record(id).value("status", "") != "processing") continue;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(gdal_dir, ec)) {
      if (e.is_regular_file(ec) && e.file_size(ec) > 0) mid_run = true;
    }
  }
  ASSERT_TRUE(mid_run) << "the conversion was never seen running: " << Record(id).dump();
  Kill();
  Reply cut = running.get();
  EXPECT_EQ(cut.status, 0) << "the request answered before the kill: " << cut.body;
  // The sandboxed tool dies with the program; give it a moment to go.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_FALSE(FilesUnder(JobDir(id) / "work").empty());

  ASSERT_NO_FATAL_FAILURE(Start());
  // Start-up itself failed the job and removed its partial files, before
  // anything read it.
  EXPECT_EQ(Record(id)["status"], "failed");
  EXPECT_EQ(Record(id)["error"]["code"], "job_interrupted");
  for (const char* area : {"work", "output"}) {
    EXPECT_TRUE(fs::is_directory(JobDir(id) / area)) << area;
    EXPECT_TRUE(FilesUnder(JobDir(id) / area).empty())
        << area << ": " << ::testing::PrintToString(FilesUnder(JobDir(id) / area));
  }
  EXPECT_TRUE(fs::exists(Record(id)["source_path"].get<std::string>()));

  Reply read = Get("/api/v1/jobs/" + id);
  EXPECT_EQ(read.status, 409) << read.body;
  json job = read.JSON();
  EXPECT_EQ(job["status"], "failed") << read.body;
  EXPECT_EQ(job["error"]["code"], "job_interrupted") << read.body;
  EXPECT_EQ(job["error"]["message"], "Mirelo restarted before this job finished.");
  EXPECT_FALSE(job.contains("download_url")) << read.body;
  EXPECT_EQ(Get("/api/v1/jobs/" + id + "/download").status, 409);

  // A new conversion of the same job runs from the kept source and answers
  // for itself alone.
  Reply again = PostJSON("/api/v1/convert", {{"job_id", id}, {"output_format", "GPKG"}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.JSON()["status"], "completed");
  EXPECT_FALSE(again.JSON().contains("error")) << again.body;
  Reply reread = Get("/api/v1/jobs/" + id);
  EXPECT_EQ(reread.status, 200) << reread.body;
  EXPECT_FALSE(reread.JSON().contains("error")) << reread.body;
}

TEST_F(InterruptedJobE2E, GoodConvertAfterAFailedOneCarriesNoOldError) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string id = Inspect(dir_ / "roads.gpkg");
  ASSERT_FALSE(id.empty());

  Reply bad = PostJSON("/api/v1/convert",
                       {{"job_id", id}, {"output_format", "GeoJSON"}, {"target_crs", "EPSG:99999999"}});
  EXPECT_GE(bad.status, 400) << bad.body;
  json failed = bad.JSON();
  ASSERT_TRUE(failed.contains("error")) << bad.body;

  Reply good = PostJSON("/api/v1/convert",
                        {{"job_id", id}, {"output_format", "GeoJSON"}, {"target_crs", "EPSG:3857"}});
  ASSERT_EQ(good.status, 200) << good.body;
  json done = good.JSON();
  EXPECT_EQ(done["status"], "completed");
  EXPECT_FALSE(done.contains("error")) << good.body;
  EXPECT_FALSE(Record(id).contains("error")) << Record(id).dump();
}

}  // namespace
