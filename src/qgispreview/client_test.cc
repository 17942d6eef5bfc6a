// The client against a recording stand-in for QGIS Server
// (tests/fakes/qgis_server.py): what is sent, which answers count as an
// image, the answer cap, redirects and the exchange gate.
#include "qgispreview/client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.h"
#include "encerr/error.h"
#include "httpc/client.h"
#include "logx/logx.h"

namespace mirelo::qgispreview {
namespace {

namespace fs = std::filesystem;

// A valid GetMap query. The expected query in the first test lacks the extra v and shows
// TRANSPARENT upper-cased, which shows that the query is rebuilt rather than passed through.
constexpr char kQuery[] =
    "SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=preview&STYLES=&FORMAT="
    "image/png"
    "&TRANSPARENT=true&CRS=EPSG:3857&WIDTH=256&HEIGHT=256&BBOX=0,0,10,10&v=1";

class FakeQGIS {
 public:
  FakeQGIS() {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    // In the child, stdout goes to the pipe. If python3 cannot start, the child exits with 127 and
    // never writes a port.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::string script =
          std::string(MIRELO_SOURCE_DIR) + "/tests/fakes/qgis_server.py";
      ::execlp("python3", "python3", script.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    // An empty line or an unreadable one gives port 0, which SetUp then rejects for every test.
    port_ = std::atoi(line.c_str());
  }
  ~FakeQGIS() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The requests received since the last call.
  nlohmann::json Requests() const {
    httpc::Options opt;
    opt.guard = httpc::TrustedGuard();
    httpc::Request req;
    req.url = URL("/_requests");
    Result<httpc::Response> r =
        httpc::Client(opt).Do(ctx::Context::Background(), req);
    return r ? nlohmann::json::parse(r->body) : nlohmann::json();
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeQGIS(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  // Each test gets a fresh directory per process, with a job j1 holding input/dem.tif. The call to
  // Requests drops any requests left over from the previous test.
  void SetUp() override {
    ASSERT_GT(fake_->port(), 0);
    data_ = fs::temp_directory_path() /
            ("quarvel-qgis-client-" + std::to_string(::getpid()));
    job_ = data_ / "jobs" / "j1";
    fs::create_directories(job_ / "input");
    std::ofstream(job_ / "input" / "dem.tif") << "II*\0 raster bytes";
    fake_->Requests();
  }
  void TearDown() override { fs::remove_all(data_); }

  std::unique_ptr<Client> Make(const std::string& url,
                               int64_t concurrency = 2) {
    config::Config cfg;
    cfg.qgis_server_url = url;
    cfg.data_dir = data_.string();
    cfg.qgis_timeout = std::chrono::seconds(10);
    cfg.qgis_max_width = 2048;
    cfg.qgis_max_height = 2048;
    cfg.qgis_concurrency = concurrency;
    logx::Options opt;
    // Log lines go into log_ under log_mu_ because the gate test renders from two threads at once.
    opt.writer = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    };
    auto log = std::make_shared<logx::Logger>(opt);
    auto client = std::make_unique<Client>(log, cfg);
    // The generator stands in for the PyQGIS run and writes spec.raster_path into the project, so
    // a test can read back how the raster was named.
    client->SetGenerateProject(
        [](const ProjectSpec& spec) -> Result<std::string> {
          return "<qgis><datasource>" + spec.raster_path +
                 "</datasource></qgis>";
        });
    return client;
  }

  Result<Image> Render(Client& client, const std::string& query = kQuery,
                       const ctx::Context& c = ctx::Context::Background()) {
    return client.GetMap(c, job_.string(),
                         (job_ / "input" / "dem.tif").string(), nullptr,
                         security::ParseQuery(query));
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  static inline FakeQGIS* fake_ = nullptr;
  fs::path data_, job_;
  std::mutex log_mu_;
  std::string log_;
};

// The base URL's keep=me is dropped, and the caller's MAP=/etc/passwd is replaced by the job's
// project. The unknown datasource and v are gone, and the query is sent with its keys in name
// order and values escaped.
TEST_F(ClientTest, SendsOnlyTheRebuiltQueryWithItsOwnProject) {
  std::unique_ptr<Client> client = Make(fake_->URL("/png/ows?keep=me"));
  Result<Image> img =
      Render(*client, std::string(kQuery) + "&MAP=/etc/passwd&datasource=x");
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(img->status, 200);
  EXPECT_EQ(img->content_type, "image/png");
  nlohmann::json sent = fake_->Requests();
  ASSERT_EQ(sent.size(), 1u) << sent;
  EXPECT_EQ(sent[0]["path"], "/png/ows");
  const std::string project = (job_ / "work/qgis/preview.qgs").string();
  EXPECT_EQ(sent[0]["query"],
            "BBOX=0%2C0%2C10%2C10&CRS=EPSG%3A3857&FORMAT=image%2Fpng&HEIGHT="
            "256&LAYERS=preview"
            "&MAP=" +
                security::QueryEscape(project) +
                "&REQUEST=GetMap&SERVICE=WMS&STYLES=&TRANSPARENT=TRUE&VERSION="
                "1.3.0&WIDTH=256");
  // The project names the raster relative to itself.
  std::ifstream in(project);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "<qgis><datasource>../../input/dem.tif</datasource></qgis>");
}

// Each case uses a fresh client and sends exactly one request. 33554432 bytes is kMaxImageBytes,
// so it passes and one byte more is refused. The failure cases must log the status and short
// content type but never the body text, such as LayerNotDefined.
TEST_F(ClientTest, AnswersOfQGISServer) {
  struct Case {
    const char* name;
    std::string path;
    bool image;
    size_t size;      // of the returned body, when an image
    const char* log;  // expected in the log when not an image
    int requests;
  } cases[] = {
      {"png", "/png/ows", true, 70, nullptr, 1},
      {"signature under a wrong type", "/signature/ows", true, 70, nullptr, 1},
      {"exception document", "/xml/ows", false, 0,
       R"("msg":"qgis preview render failed","status":200,"content_type":"text/xml")",
       1},
      {"redirect not followed", "/redirect/ows", false, 0,
       R"("msg":"qgis preview render failed","status":302,"content_type":"text/html")",
       1},
      {"exactly 32 MiB", "/size/33554432/ows", true, 33554432, nullptr, 1},
      {"one byte more", "/size/33554433/ows", false, 0,
       "qgis preview response too large", 1},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(log_mu_);
      log_.clear();
    }
    std::unique_ptr<Client> client = Make(fake_->URL(c.path));
    Result<Image> img = Render(*client);
    EXPECT_EQ(fake_->Requests().size(), static_cast<size_t>(c.requests))
        << c.name;
    if (c.image) {
      ASSERT_TRUE(img) << c.name << ": " << img.error().Text();
      EXPECT_EQ(img->content_type, "image/png") << c.name;
      EXPECT_EQ(img->body.size(), c.size) << c.name;
      continue;
    }
    ASSERT_FALSE(img) << c.name;
    EXPECT_EQ(img.error().code(), "raster_preview_unavailable") << c.name;
    EXPECT_EQ(img.error().message(),
              "Raster visual preview is currently unavailable.");
    EXPECT_NE(Log().find(c.log), std::string::npos) << c.name << ": " << Log();
    EXPECT_EQ(Log().find("LayerNotDefined"), std::string::npos) << c.name;
  }
}

TEST_F(ClientTest, RefusedRequestsAndAClientThatIsOff) {
  std::unique_ptr<Client> client = Make(fake_->URL("/png/ows"));
  // An EXCEPTIONS parameter fails validation before any project is written or request sent.
  Result<Image> bad = Render(*client, std::string(kQuery) + "&EXCEPTIONS=x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "The preview request is not valid.");
  EXPECT_EQ(fake_->Requests().size(), 0u);

  // "" and "   " are blank after trimming and are not logged. "not a url" and "//host-only/ows"
  // are unusable, and they produce the logged "qgis server url invalid".
  for (const char* url : {"", "   ", "not a url", "//host-only/ows"}) {
    std::unique_ptr<Client> off = Make(url);
    EXPECT_FALSE(off->Available()) << url;
    Result<Image> img = Render(*off);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().code(), "raster_preview_unavailable") << url;
  }
  EXPECT_NE(Log().find("qgis server url invalid"), std::string::npos) << Log();
}

TEST_F(ClientTest, ProjectFailureIsUnavailable) {
  std::unique_ptr<Client> client = Make(fake_->URL("/png/ows"));
  Result<Image> img = client->GetMap(ctx::Context::Background(), job_.string(),
                                     (job_ / "../j2/input/dem.tif").string(),
                                     nullptr, security::ParseQuery(kQuery));
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().code(), "raster_preview_unavailable");
  EXPECT_NE(
      Log().find(
          R"("msg":"qgis preview project","error":"The raster path is not allowed.")"),
      std::string::npos)
      << Log();
  EXPECT_EQ(fake_->Requests().size(), 0u);
}

TEST_F(ClientTest, AWaitingRequestGivesUpWithItsContextAndSendsNothing) {
  std::unique_ptr<Client> client = Make(fake_->URL("/slow/1500/ows"), 1);
  auto first = std::async(std::launch::async, [&] { return Render(*client); });
  // Let the first take the one slot.
  for (int i = 0; i < 100 && fake_->Requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ctx::Context browser = ctx::Context::Background().WithCancel();
  auto second = std::async(std::launch::async,
                           [&] { return Render(*client, kQuery, browser); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  browser.Cancel();
  auto started = std::chrono::steady_clock::now();
  Result<Image> waited = second.get();
  // With the 20 ms poll, the cancelled waiter returns well before the first render ends, and the
  // limit is 500 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::milliseconds(500));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().code(), "raster_preview_unavailable");
  EXPECT_TRUE(first.get());
  EXPECT_EQ(fake_->Requests().size(),
            0u);  // the first was taken before; nothing since
}

}  // namespace
}  // namespace mirelo::qgispreview
