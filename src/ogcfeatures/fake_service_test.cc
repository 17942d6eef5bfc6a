// The feature reader against tests/fakes/ogcfeatures.py on loopback: the
// failures shown per mode, cycles, repeated and refused pages, version
// fall-backs and a full WFS 1.1 page.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ogcfeatures/client.h"

namespace mirelo::ogcfeatures {
namespace {

// Runs the Python fake as a child process whose standard output is a pipe, takes the port from the
// first line it prints, and on destruction stops it with SIGTERM and reaps it.
class FakeOGCService {
 public:
  FakeOGCService() {
    int out[2];
    // Without the pipe there is no way to learn the port, so the test binary aborts.
    if (::pipe(out) != 0) std::abort();
    std::string script = std::string(MIRELO_SOURCE_DIR) + "/tests/fakes/ogcfeatures.py";
    pid_ = ::fork();
    // Child branch: standard output becomes the pipe's write end; if python3 cannot be executed,
    // the child exits with 127 and prints nothing.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("python3", "python3", script.c_str(), "127.0.0.1", "0", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent closed its write end first, so a child that dies before printing gives end of
    // file here rather than a read that blocks forever.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    // A line with no number gives 0, so every URL then names port 0 and each request fails rather
    // than reaching a wrong server.
    port_ = std::atoi(line.c_str());
  }
  ~FakeOGCService() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Started on first use and kept on the heap so that no static destructor runs; the environment
// below deletes it once all tests have finished.
FakeOGCService& FakeService() {
  static FakeOGCService* f = new FakeOGCService();
  return *f;
}

class FakeOGCEnvironment : public ::testing::Environment {
 public:
  // Calling FakeService() here starts the fake if no test has used it yet, only for it to be
  // stopped again at once.
  void TearDown() override { delete &FakeService(); }
};
[[maybe_unused]] auto* const kFakeOGCEnv =
    ::testing::AddGlobalTestEnvironment(new FakeOGCEnvironment);

Client FakeClient(const std::string& path, const std::string& protocol = "") {
  Client c;
  c.url = FakeService().URL(path);
  c.protocol = protocol;
  c.guard = [](const ctx::Context&, const std::string&) -> Result<std::vector<security::IP>> {
    return std::vector<security::IP>{security::IP::V4(127, 0, 0, 1)};
  };
  return c;
}

const ctx::Context kFakeCtx = ctx::Context::Background();

// Each case pairs a fake path and a protocol setting with the error code and message Detect must
// return.
TEST(OGCDetect, FailureShownPerMode) {
  struct Case {
    std::string path, protocol, code, message;
  } cases[] = {
      {"/auth401/", "", "ogcfeatures_auth_failed", "Authentication failed."},
      {"/html403/", "", "ogcfeatures_access_denied", "The server rejected the feature request."},
      {"/html/", "", "invalid_ogcfeatures",
       "The server does not appear to provide OGC API Features or WFS."},
      // A WFS asked as OGC API Features: its 404 becomes the generic refusal.
      {"/repeat/", "OAPIF", "invalid_ogcfeatures",
       "The server does not appear to provide OGC API Features or WFS."},
      {"/cycle/", "ogc", "invalid_ogcfeatures",
       "The server does not appear to provide OGC API Features or WFS."},
      {"/auth401/", "wfs", "ogcfeatures_auth_failed", "Authentication failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.protocol);
    auto s = FakeClient(c.path, c.protocol).Detect(kFakeCtx);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), c.code);
    EXPECT_EQ(s.error().message(), c.message);
  }
  // The ftp scheme is refused while the URL is checked, before any request is made.
  Client ftp;
  ftp.url = "ftp://example.org/wfs";
  auto bad = ftp.Discover(kFakeCtx);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "The OGC service URL is not valid.");
}

TEST(OGCFetch, CyclesRepeatsAndFallbacks) {
  auto cycle = FakeClient("/cycle/").Fetch(kFakeCtx, "loop", {});
  ASSERT_TRUE(cycle) << cycle.error().Text();
  EXPECT_EQ(cycle->protocol, "oapif");
  // 20 features and not truncated: a next link back to a page already visited ends paging quietly.
  EXPECT_EQ(cycle->count, 20);  // a, b, then a again ends it
  EXPECT_FALSE(cycle->truncated);

  auto repeat = FakeClient("/repeat/").Fetch(kFakeCtx, "t:points", {});
  ASSERT_TRUE(repeat) << repeat.error().Text();
  EXPECT_EQ(repeat->count, 3);
  EXPECT_EQ(repeat->crs, "EPSG:3857");

  auto exc = FakeClient("/exception/").Fetch(kFakeCtx, "t:points", {});
  ASSERT_FALSE(exc);
  EXPECT_EQ(exc.error().code(), "ogcfeatures_access_denied");

  // 2.0.0 refused, 1.1.0 answers the first page; the 2.0.0 page after it
  // fails, so the first page is kept and marked as a part.
  auto fallback = FakeClient("/fallback/").Fetch(kFakeCtx, "t:points", {});
  ASSERT_TRUE(fallback) << fallback.error().Text();
  EXPECT_EQ(fallback->count, 4);
  // The version reported is the service's detected one, even though a 1.1.0 request supplied the
  // first page.
  EXPECT_EQ(fallback->version, "2.0.0");
  EXPECT_TRUE(fallback->truncated);

  auto full = FakeClient("/full11/").Fetch(kFakeCtx, "t:points", {});
  ASSERT_TRUE(full) << full.error().Text();
  // 5000 equals the WFS page size; a WFS 1.x fetch sends one request, and a page filled to its
  // size below the 2,000,000 default is marked truncated.
  EXPECT_EQ(full->count, 5000);
  EXPECT_TRUE(full->truncated);
  auto doc = nlohmann::json::parse(full->geojson);
  EXPECT_EQ(doc["features"].size(), 5000u);
  // With a limit of 100 the page size becomes 100, which is not below the limit, so the full page
  // is not marked truncated.
  auto capped = FakeClient("/full11/").Fetch(kFakeCtx, "t:points", {.max_features = 100, .bbox = {}});
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->count, 100);
  EXPECT_FALSE(capped->truncated);

  // Collection ids must match exactly, prefix included, so "points" does not find "t:points".
  auto missing = FakeClient("/repeat/").Fetch(kFakeCtx, "points", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "ogcfeatures_not_found");
  EXPECT_EQ(missing.error().details()["collection"], "points");
}

}  // namespace
}  // namespace mirelo::ogcfeatures
