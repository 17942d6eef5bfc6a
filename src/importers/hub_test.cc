// The hub adapter against the fake hub (tests/fakes/hub.py): the order of
// its refusals, how a downloaded version is named and identified, and that
// a failed download leaves nothing in the job's input directory.
#include "importers/hub.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "geoserverclient/fake_peer.h"
#include "security/archive_test_zip.h"

namespace mirelo::importers {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The fake hub is started with this token mapped to the user "importer". Requests authenticate
// with it.
constexpr char kHubToken[] = "mhp_importer_token";

ctx::Context HubBg() { return ctx::Context::Background(); }

TEST(ChooseHubFilenameTest, Table) {
  // The pid in the directory name keeps concurrent test binaries apart.
  const std::string dir = ::testing::TempDir() + "hubname-" + std::to_string(::getpid());
  fs::create_directories(dir);
  const std::string zip = dir + "/zip", text = dir + "/text";
  // The zip fixture starts with the zip magic, so sniffing yields ".zip". The text fixture has no
  // magic and no leading brace, so its extension can only come from the content type.
  std::ofstream(zip, std::ios::binary) << std::string("PK\x03\x04", 4) << "rest";
  std::ofstream(text) << "id;name\n1;a\n";
  struct Row {
    const char* download;
    const char* dataset;
    const char* content_type;
    const std::string* file;
    const char* want;
  };
  // Each row traces one branch. An existing extension is kept. A bare name gains the sniffed
  // extension, or the content type's extension. A blank download falls back to the sanitised
  // dataset ("Roads 2024" becomes "Roads_2024"). The name "upload" also falls back to the dataset.
  // Blank download and dataset give "download". A traversal path sanitises to its last part.
  const Row rows[] = {
      {"roads.gpkg", "ignored", "", &zip, "roads.gpkg"},
      {"odd.xyz", "x", "", &text, "odd.xyz"},  // any extension is kept
      {"roads", "x", "application/geo+json", &text, "roads.geojson"},
      {"roads", "x", "", &zip, "roads.zip"},
      {"", "Roads 2024", "", &zip, "Roads_2024.zip"},
      {"upload", "parcels", "", &text, "parcels"},
      {"", "", "", &zip, "download.zip"},
      {"../../etc/passwd", "x", "", &text, "passwd"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ChooseHubFilename(row.download, row.dataset, row.content_type, *row.file), row.want)
        << row.download << " / " << row.dataset;
  }
  fs::remove_all(dir);
}

// Every refusal must happen before any request is made, so the "/nonexistent" job directory is
// never touched.
TEST(HubAdapterTest, RefusalsComeInOrderBeforeAnyRequest) {
  Hub off(HubOptions{.disable = true});
  EXPECT_FALSE(off.Descriptor().implemented);
  // Request{} has an empty job_dir, so the disable check is shown to come first.
  EXPECT_EQ(off.Materialize(HubBg(), Request{}).error->code(), "unsupported_source");
  EXPECT_TRUE(Hub().Descriptor().implemented);

  struct Row {
    std::string job_dir, url, dataset, token;
    const char* code;
    const char* message;
  };
  // The rows follow the check order: job directory, URL scheme, dataset, then token. Each row
  // makes only the field under test, or later ones, invalid.
  const Row rows[] = {
      {"", "https://hub.example.org", "d", "t", "internal_error", "An unexpected error occurred."},
      {"/nonexistent", "ftp://hub.example.org", "d", "t", "invalid_hub",
       "Hub URL must use http or https."},
      // The dataset is reported before the token.
      {"/nonexistent", "https://hub.example.org", "  ", " ", "invalid_parameter",
       "A Hub dataset is required."},
      {"/nonexistent", "https://hub.example.org", "d", " ", "invalid_source",
       "A personal access token is required."},
  };
  for (const Row& row : rows) {
    Request req;
    req.job_dir = row.job_dir;
    req.hub = {.url = row.url, .token = row.token, .folder = 0, .dataset = row.dataset,
               .version = ""};
    Outcome out = Hub().Materialize(HubBg(), req);
    ASSERT_TRUE(out.error) << row.message;
    EXPECT_EQ(out.error->code(), row.code);
    EXPECT_EQ(out.error->message(), row.message);
    // A refusal carries no result, unlike the partial outcome of an identification failure.
    EXPECT_FALSE(out.result);
  }
}

// One fake hub process serves the whole suite, and each test gets its own job directory.
class HubImportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new std::string(::testing::TempDir() + "hubimport-" + std::to_string(::getpid()));
    fs::create_directories(*root_);
    fake_ = new publishing::testing::FakePeer(
        "hub.py", {"--token", std::string(kHubToken) + "=importer", "--dir", *root_ + "/fake"});
  }
  static void TearDownTestSuite() {
    delete fake_;
    fs::remove_all(*root_);
    delete root_;
  }
  void SetUp() override {
    // The job directory is named after the running test, so input directories never mix between
    // tests.
    job_ = *root_ + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(job_);
    // Clears the fake's seeded datasets and request log, so each test starts from an empty hub.
    Hook("/_reset", json::object());
  }

  // Posts JSON to the fake's control endpoints, such as _reset and _seed. The call must succeed or
  // the test aborts.
  static void Hook(const std::string& path, const json& body) {
    httpc::Options o;
    o.guard = httpc::TrustedGuard();
    httpc::Request req;
    req.method = "POST";
    req.url = fake_->URL(path);
    req.body = httpc::BytesBody(body.dump());
    ASSERT_TRUE(httpc::Client(o).Do(HubBg(), req));
  }
  std::string Fixture(const std::string& name, const std::string& bytes) {
    std::string path = *root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // One dataset with one version.
  void Dataset(const std::string& name, const json& version, int64_t folder = 0) {
    Hook("/_seed", {{"datasets", {{{"name", name}, {"folder_id", folder},
                                   {"versions", {version}}}}}});
  }
  Request Req(const std::string& dataset, const std::string& version, int64_t folder = 0) {
    Request r;
    r.job_dir = job_;
    r.hub = {.url = fake_->URL(), .token = kHubToken, .folder = folder, .dataset = dataset,
             .version = version};
    return r;
  }
  // Returns the sorted names in job/input. The list is empty when the directory does not exist,
  // which is how the tests check that a failed download left nothing behind.
  std::vector<std::string> Input() {
    std::vector<std::string> names;
    if (!fs::exists(job_ + "/input")) return names;
    for (const auto& e : fs::directory_iterator(job_ + "/input")) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static inline std::string* root_ = nullptr;
  static inline publishing::testing::FakePeer* fake_ = nullptr;
  std::string job_;
};

TEST_F(HubImportTest, ServerNameIsKeptAndATakenNameGetsASuffix) {
  const std::string csv = "id,name\n1,a\n";
  Dataset("roads", {{"path", Fixture("roads.csv", csv)}, {"file_name", "roads.csv"}}, 4);
  // " roads " is trimmed and "V1" is normalised to "1", as the recorded origin and the first
  // request path both show.
  Outcome first = Hub().Materialize(HubBg(), Req(" roads ", "V1", 4));
  ASSERT_TRUE(first.ok()) << first.error->message();
  EXPECT_EQ(first.result->info->source_path, job_ + "/input/roads.csv");
  Outcome second = Hub().Materialize(HubBg(), Req("roads", "latest", 4));
  ASSERT_TRUE(second.ok()) << second.error->message();
  // The same server name is downloaded twice into one input directory, so UniquePath gives the
  // second copy the "-2" suffix before the extension.
  EXPECT_EQ(second.result->info->source_path, job_ + "/input/roads-2.csv");
  EXPECT_EQ(Input(), (std::vector<std::string>{"roads-2.csv", "roads.csv"}));

  dataset::Origin want;
  want.kind = "hub";
  // The fake's URL carries no credentials, so redaction leaves it as it is.
  want.url = fake_->URL();
  want.dataset = "roads";
  want.version = "1";
  want.folder = 4;
  EXPECT_EQ(first.result->origin, want);
  json reqs = fake_->Hook("/_requests");
  EXPECT_EQ(reqs[0]["path"], "/api/v1/datasets/roads/versions/1/download");
  EXPECT_EQ(reqs[0]["query"], json({{"folder_id", "4"}}));
  EXPECT_EQ(reqs[1]["path"], "/api/v1/datasets/roads/versions/latest/download");
}

// Without a disposition the download has no name, so the dataset name is sanitised and given
// ".zip" from the magic bytes. The archive is then unpacked under job/extract.
TEST_F(HubImportTest, ZipWithoutDispositionIsNamedAfterTheDatasetAndUnpacked) {
  const std::string zip = *root_ + "/roads.zip";
  security::testing::WriteZip(zip, {{.name = "roads.csv", .data = "id,name\n1,a\n"}});
  Dataset("Roads 2024", {{"path", zip}, {"disposition", false}});
  Outcome out = Hub().Materialize(HubBg(), Req("Roads 2024", ""));
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(Input(), std::vector<std::string>{"Roads_2024.zip"});
  EXPECT_TRUE(out.result->info->source_path.starts_with(job_ + "/extract/"))
      << out.result->info->source_path;
  // An empty requested version is normalised to "latest".
  EXPECT_EQ(out.result->origin.version, "latest");
}

TEST_F(HubImportTest, UnknownFormatStaysStoredAndComesBackPartial) {
  Dataset("notes", {{"path", Fixture("notes", "plain words")}, {"file_name", "notes.xyz"}});
  Outcome out = Hub().Materialize(HubBg(), Req("notes", "1"));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code(), "unsupported_format");
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->info->source_path, job_ + "/input/notes.xyz");
  EXPECT_EQ(out.result->info->filename, "notes.xyz");
  // 11 is the length of "plain words". The size is measured from the stored file even though
  // identification failed.
  EXPECT_EQ(out.result->info->size, 11);
  EXPECT_EQ(out.result->origin.kind, "hub");
}

// "id,n\n" is 5 bytes. With 27 digits the file is exactly 32 bytes, which is allowed; with 28 it
// is 33 bytes, which is refused.
TEST_F(HubImportTest, CapIsInclusiveAndAFailedDownloadLeavesNoFile) {
  Dataset("exact", {{"path", Fixture("exact", "id,n\n" + std::string(27, '1'))},
                    {"file_name", "exact.csv"}});
  Dataset("over", {{"path", Fixture("over", "id,n\n" + std::string(28, '1'))},
                   {"file_name", "over.csv"}});
  Hub capped(HubOptions{.max_bytes = 32});
  Outcome ok = capped.Materialize(HubBg(), Req("exact", "1"));
  ASSERT_TRUE(ok.ok()) << ok.error->message();
  EXPECT_EQ(ok.result->info->size, 32);

  // Emptied so that the later Input checks see only what the failing downloads leave behind.
  fs::remove_all(job_ + "/input");
  Outcome over = capped.Materialize(HubBg(), Req("over", "1"));
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.error->code(), "download_too_large");
  // The error details report the cap that was exceeded.
  EXPECT_EQ(over.error->details(), json({{"max_bytes", 32}}));
  EXPECT_EQ(Input(), std::vector<std::string>{});

  // A dataset that was never seeded makes the fake return not found. The temporary file is removed
  // here too.
  Outcome missing = capped.Materialize(HubBg(), Req("nothing", "1"));
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->code(), "hub_not_found");
  EXPECT_EQ(Input(), std::vector<std::string>{});
}

// The template's URL, token and cap of 5 would all make this download fail. Success shows the
// request's hub and the adapter's cap of 64 replace them.
TEST_F(HubImportTest, TemplateClientKeepsItsSettingsButTakesTheRequestsHub) {
  hubclient::Client tmpl;
  tmpl.base_url = "https://elsewhere.example.org";
  tmpl.token = "mhp_template";
  tmpl.max_bytes = 5;
  Hub adapter(HubOptions{.max_bytes = 64, .http = tmpl});
  hubclient::Client c = adapter.ClientFor(fake_->URL(), kHubToken);
  EXPECT_EQ(c.base_url, fake_->URL());
  EXPECT_EQ(c.token, kHubToken);
  EXPECT_EQ(c.max_bytes, 64);
  Dataset("t", {{"path", Fixture("t.csv", "id\n1\n")}, {"file_name", "t.csv"}});
  EXPECT_TRUE(adapter.Materialize(HubBg(), Req("t", "1")).ok());
}

}  // namespace
}  // namespace mirelo::importers
