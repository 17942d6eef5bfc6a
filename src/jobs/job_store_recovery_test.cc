// Crashes and failed writes of job.json: the old record survives and the service keeps working.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "httpc/body.h"
#include "jobs/atomic_file.h"
#include "jobs/test_env.h"
#include "logx/logx.h"

namespace mirelo::jobs {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(AtomicWriteTest, FailureAtEveryStepBeforeTheRenameKeepsTheOldFile) {
  const std::string dir = (fs::temp_directory_path() / ("atomic-" + std::to_string(getpid()))).string();
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = dir + "/job.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0640).has_value());
  for (const char* failing : {"write", "fsync", "rename"}) {
    SCOPED_TRACE(failing);
    auto st = WriteFileAtomic(path, "new contents", 0640, [&](std::string_view step) -> Status {
      if (step == failing) return Fail(encerr::Error("disk full"));
      return Ok();
    });
    EXPECT_FALSE(st.has_value());
    EXPECT_EQ(Slurp(path), "old");
    // No temporary file is left beside it.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1);
  }
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0640).has_value());
  EXPECT_EQ(Slurp(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  fs::remove_all(dir);
}

TEST(JobPersistRecoveryTest, FailedWriteIsLoggedAndTheRecordOnDiskStaysWhole) {
  logx::Capture logs;  // before the service, which keeps the default logger
  bool fail = false;
  testing::ServiceFixture f(nullptr, [&](std::string_view step) -> Status {
    if (fail && step == "rename") return Fail(encerr::Error("crash before rename"));
    return Ok();
  });
  JobOutcome created =
      f.svc->InspectUpload(WithAnonHash(Call(), "h1"), "a.geojson", httpc::BytesBody("{}"));
  ASSERT_TRUE(created.job);
  const std::string path = created.job->dir + "/job.json";
  const std::string before = Slurp(path);
  ASSERT_FALSE(before.empty());

  fail = true;
  JobOutcome validated = f.svc->ValidateUpload(Call(), "b.geojson", httpc::BytesBody("{}"));
  ASSERT_TRUE(validated.job);
  // The new job was never written; the operation still answered.
  EXPECT_FALSE(fs::exists(validated.job->dir + "/job.json"));
  EXPECT_NE(logs.Text().find("job persist failed"), std::string::npos);
  EXPECT_NE(logs.Text().find(validated.job->id), std::string::npos);
  // The in-memory record stays authoritative for this process.
  auto again = f.svc->Get(validated.job->id);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->operation, kOpValidate);

  // A failed rewrite of the older job leaves its previous record whole.
  EXPECT_EQ(f.svc->TransferAnonymousJobs("h1", "u1"), 1);
  EXPECT_EQ(created.job->owner_user_id, "u1");
  EXPECT_EQ(Slurp(path), before);
  auto parsed = nlohmann::json::parse(Slurp(path), nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(parsed["anon_session_hash"], "h1");
}

}  // namespace
}  // namespace mirelo::jobs
