// The service's side of the dataset hub against the fake hub
// (tests/fakes/hub.py): imports into jobs (GDAL through the sandbox engine
// where an inspection or the zip rescue needs it), which definition the
// pickers' client is built from, and the pinning of "latest".
#include "jobs/hub_access.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "gdal/runtime.h"
#include "geoserverclient/fake_peer.h"
#include "jobs/test_env.h"
#include "logx/logx.h"
#include "security/archive_test_zip.h"

namespace mirelo::jobs {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The fake hub is started with this token as its one valid credential, and HubSource and Req embed
// it by default.
constexpr char kJobsHubToken[] = "mhp_jobs_token_77";
// A one-point GeoJSON collection that GDAL can identify, used both as a plain download and inside
// the rescue zip.
constexpr char kRoads[] =
    R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"n":1},)"
    R"("geometry":{"type":"Point","coordinates":[4.5,52.25]}}]})";

// A hub source of "alice" saved under "saved-url" that is not a hub.
class HubTestSavedSources : public SavedSources {
 public:
  // Only alice's "saved-url" resolves; any other id or owner is source_not_found, and the hit is
  // deliberately a url source.
  Result<source::Parsed> Resolve(std::string_view id, std::string_view owner,
                                 std::string_view) override {
    if (owner != "alice" || id != "saved-url") {
      return Fail(encerr::Error::New("source_not_found", "Source not found."));
    }
    source::Parsed out;
    out.spec = {.type = "url", .source_id = "saved-url",
                .configuration = R"({"url":"https://example.org/a.zip"})"};
    return out;
  }
};

// The fake hub, the log capture and the GDAL runtime are shared by the whole suite; each test gets
// a fresh service fixture and resets the fake.
class HubAccessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new std::string(::testing::TempDir() + "jobs-hub-" + std::to_string(::getpid()));
    fs::create_directories(*root_);
    // The mapping of token to "mapper" makes the fake report that user, which the probe test
    // expects back.
    fake_ = new publishing::testing::FakePeer(
        "hub.py", {"--token", std::string(kJobsHubToken) + "=mapper", "--dir", *root_ + "/fake"});
    logs_ = new logx::Capture(logx::Format::kJSON, logx::Level::kWarn);
    gdal::RuntimeOptions o;
    o.engine = gdal::kEngineSandbox;
    const char* rootfs = std::getenv("MIRELO_GDAL_ROOTFS");
    o.rootfs = rootfs != nullptr && *rootfs != '\0' ? rootfs : gdal::kDefaultRootfs;
    o.timeout = 60s;
    runtime_ = new gdal::Runtime(o, logs_->logger());
    // A sandbox that fails to start leaves runtime_ null, so GDAL-dependent tests skip and the
    // rest run on a service without GDAL.
    if (!runtime_->Start(ctx::Context::Background())) {
      delete runtime_;
      runtime_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete runtime_;
    delete logs_;
    delete fake_;
    fs::remove_all(*root_);
    delete root_;
  }
  void SetUp() override {
    // Reset clears earlier seeds and the request log, which PinningLatest relies on when it counts
    // requests.
    Hook("/_reset", json::object());
    env_.svc->SetSavedSources(&saved_);
  }

  // Seeds, resets and request logs all go to the fake through this POST; an HTTP failure aborts
  // the calling test.
  static void Hook(const std::string& path, const json& body) {
    httpc::Options o;
    o.guard = httpc::TrustedGuard();
    httpc::Request req;
    req.method = "POST";
    req.url = fake_->URL(path);
    req.body = httpc::BytesBody(body.dump());
    ASSERT_TRUE(httpc::Client(o).Do(ctx::Context::Background(), req));
  }
  // Writes raw bytes under the suite root so a seeded version can point at them by path.
  static std::string Fixture(const std::string& name, const std::string& bytes) {
    std::string path = *root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static json Requests() { return fake_->Hook("/_requests"); }
  static Call Alice() { return WithOwnerUserID(Call(), "alice"); }
  // The URL deliberately carries an API path and a query, so the tests can check that the job
  // origin keeps only the normalized base.
  static importers::HubRequest Req(const std::string& dataset, const std::string& version,
                                   int64_t folder = 0) {
    return {.url = fake_->URL("/api/v1/?page=2"), .token = kJobsHubToken, .folder = folder,
            .dataset = dataset, .version = version};
  }
  // The url and token come first, so extra keys such as "token" in the probe test override them.
  static source::Spec HubSource(const json& extra) {
    json c = {{"url", fake_->URL()}, {"token", kJobsHubToken}};
    c.update(extra);
    return {.type = "hub", .source_id = "", .configuration = c.dump()};
  }

  static inline std::string* root_ = nullptr;
  static inline publishing::testing::FakePeer* fake_ = nullptr;
  static inline logx::Capture* logs_ = nullptr;
  static inline gdal::Runtime* runtime_ = nullptr;
  HubTestSavedSources saved_;
  // runtime_ is already set by SetUpTestSuite when each fixture is constructed, and it may be
  // null.
  testing::ServiceFixture env_{runtime_};
};

TEST_F(HubAccessTest, InspectHubCompletesWithTheHubOrigin) {
  if (runtime_ == nullptr) GTEST_SKIP() << "no GDAL sandbox runtime";
  Hook("/_seed", {{"datasets", {{{"name", "roads"}, {"folder_id", 5},
                                 {"versions", {{{"path", Fixture("roads.geojson", kRoads)},
                                                {"file_name", "roads.geojson"}}}}}}}});
  // A padded dataset name and "v1" come back in the origin as "roads" and "1", and the folder
  // stays 5.
  JobOutcome out = env_.svc->InspectHub(Alice(), Req(" roads ", "v1", 5));
  ASSERT_TRUE(out.ok()) << out.error->message();
  std::lock_guard l(*out.job->mu);
  EXPECT_EQ(out.job->status, kStatusCompleted);
  EXPECT_EQ(dataset::OriginToJSON(out.job->origin),
            json({{"kind", "hub"}, {"url", fake_->URL()}, {"dataset", "roads"},
                  {"version", "1"}, {"folder", 5}}));
  // The downloaded file keeps the hub's file_name under the job's input directory.
  EXPECT_EQ(out.job->upload_path, out.job->dir + "/input/roads.geojson");
}

TEST_F(HubAccessTest, AZipTheImporterCannotPlaceIsRescuedFromItsExtractedTree) {
  if (runtime_ == nullptr) GTEST_SKIP() << "no GDAL sandbox runtime";
  // The entry has no extension, so the importer refuses the zip and only the GDAL rescue can place
  // it.
  const std::string zip = *root_ + "/odd.zip";
  // No extension: the extension rules find nothing, GDAL finds GeoJSON.
  security::testing::WriteZip(zip, {{.name = "layers/roads", .data = kRoads}});
  Hook("/_seed", {{"datasets", {{{"name", "odd"}, {"versions", {{{"path", zip},
                                                                 {"file_name", "odd.zip"}}}}}}}});
  // An empty version is recorded in the origin as "latest" rather than a number.
  JobOutcome out = env_.svc->InspectHub(Alice(), Req("odd", ""));
  ASSERT_TRUE(out.ok()) << out.error->message();
  std::lock_guard l(*out.job->mu);
  EXPECT_EQ(out.job->status, kStatusCompleted);
  ASSERT_TRUE(out.job->input);
  // The input points into the extracted tree, which proves the rescue path ran.
  EXPECT_EQ(out.job->input->source_path, out.job->dir + "/extract/layers/roads");
  EXPECT_EQ(out.job->origin.version, "latest");
}

// This test does not need GDAL, so it runs without the sandbox.
TEST_F(HubAccessTest, AnUnrecognisedDownloadLeavesAFailedJobNamingTheFile) {
  Hook("/_seed", {{"datasets", {{{"name", "notes"},
                                 {"versions", {{{"path", Fixture("notes", "words")},
                                                {"file_name", "notes.xyz"}}}}}}}});
  JobOutcome out = env_.svc->InspectHub(Alice(), Req("notes", "1"));
  ASSERT_FALSE(out.ok());
  // A failed import still returns the created job, together with its error.
  ASSERT_TRUE(out.job);
  std::lock_guard l(*out.job->mu);
  EXPECT_EQ(out.job->status, kStatusFailed);
  EXPECT_EQ(out.job->upload_path, out.job->dir + "/input/notes.xyz");
  EXPECT_EQ(out.job->origin.url, fake_->URL());  // the query is gone
  EXPECT_EQ(out.job->origin.kind, "hub");
}

TEST_F(HubAccessTest, PinningLatest) {
  const std::string f = Fixture("v", "x");
  // "three" has three versions, so its latest is 3; "zero" is told to report latest version 0.
  Hook("/_seed",
       {{"datasets",
         {{{"name", "three"}, {"folder_id", 9},
           {"versions", {{{"path", f}}, {{"path", f}}, {{"path", f}}}}},
          {{"name", "zero"}, {"latest_reports", 0}, {"versions", {{{"path", f}}}}}}}});
  const source::Spec seven = HubSource({{"dataset", "three"}, {"version", "v7"}});
  auto fixed = env_.svc->PinHubLatest(Alice(), &seven);
  ASSERT_TRUE(fixed) << fixed.error().message();
  EXPECT_EQ(*fixed, (source::HubResource{.folder = 0, .dataset = "three", .version = "7"}));
  // Zero requests prove the non-latest selection never reached the hub.
  EXPECT_EQ(Requests().size(), 0u);

  // A blank version counts as latest, and the folder is sent to the hub as the folder_id query
  // value.
  const source::Spec latest = HubSource({{"dataset", "three"}, {"folder", 9}, {"version", " "}});
  auto pinned = env_.svc->PinHubLatest(Alice(), &latest);
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_EQ(*pinned, (source::HubResource{.folder = 9, .dataset = "three", .version = "3"}));
  json reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/api/v1/datasets/three/versions/latest");
  EXPECT_EQ(reqs[0]["query"], json({{"folder_id", "9"}}));

  // A reported latest version of 0 must be refused as not found.
  const source::Spec none = HubSource({{"dataset", "zero"}, {"version", "latest"}});
  auto refused = env_.svc->PinHubLatest(Alice(), &none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "hub_not_found");
  EXPECT_EQ(refused.error().message(), "Hub dataset or version was not found.");
}

TEST_F(HubAccessTest, PickersChooseTheirDefinition) {
  const std::string f = Fixture("p", "x");
  // "nested" sits in folder 3, so listing folder 0 must return "top" alone.
  Hook("/_seed", {{"datasets", {{{"name", "top"}, {"versions", {{{"path", f}}}}},
                                {{"name", "nested"}, {"folder_id", 3}}}}});
  const source::Spec other{.type = "url", .source_id = "",
                           .configuration = R"({"url":"https://example.org"})"};
  const destination::Spec dest{"hub", "",
                               json({{"url", fake_->URL()}, {"token", kJobsHubToken}}).dump()};
  // A source of another kind without a saved id gives way to the
  // destination; folder 0 lists the root only.
  auto root = env_.svc->ListHubDatasets(Alice(), &other, &dest, 0);
  ASSERT_TRUE(root) << root.error().message();
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].name, "top");

  // A saved source is chosen even beside a hub destination, and must be a
  // hub source.
  const source::Spec saved{.type = "", .source_id = "saved-url", .configuration = ""};
  // The saved source resolves to a url source, so the folder listing is refused even though a
  // valid hub destination is given.
  auto wrong = env_.svc->ListHubFolders(Alice(), &saved, &dest, false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "A Hub source is required.");
  auto neither = env_.svc->ListHubVersions(Alice(), &other, nullptr, 0, "top");
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().code(), "invalid_parameter");
  EXPECT_EQ(neither.error().message(), "A Hub source or destination is required.");

  const source::Spec tokenless{.type = "hub", .source_id = "",
                               .configuration = json({{"url", fake_->URL()}}).dump()};
  // A hub source whose configuration has no token fails before any hub request.
  auto no_token = env_.svc->ListHubFolders(Alice(), &tokenless, nullptr, true);
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().message(), "A personal access token is required.");
  const source::Spec inline_hub = HubSource(json::object());
  auto versions = env_.svc->ListHubVersions(Alice(), &inline_hub, nullptr, 0, "top");
  ASSERT_TRUE(versions) << versions.error().message();
  // "top" was seeded with one version, so the latest is 1.
  EXPECT_EQ(versions->latest_version, 1);
}

TEST_F(HubAccessTest, TestSourceAsksTheHubWhoTheTokenIs) {
  const source::Spec hub = HubSource(json::object());
  // The fake maps the suite token to "mapper", which gives the expected "Connected as mapper.".
  auto probe = env_.svc->TestSource(Alice(), &hub);
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->type, "hub");
  EXPECT_EQ(probe->message, "Connected as mapper.");
  const source::Spec wrong = HubSource({{"token", "mhp_not_the_token"}});
  auto refused = env_.svc->TestSource(Alice(), &wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "hub_auth_failed");
  // The refused token must not appear anywhere in the error's text.
  EXPECT_EQ(refused.error().Text().find("mhp_not_the_token"), std::string::npos);
}

}  // namespace
}  // namespace mirelo::jobs
