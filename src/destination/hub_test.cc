// The hub destination: its configuration and target rules, and deliveries
// and connection tests against the fake hub (tests/fakes/hub.py).
#include "destination/hub.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "destination/deliver.h"
#include "destination/target.h"
#include "geoserverclient/fake_peer.h"

namespace mirelo::destination {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The main token given to the fake hub and mapped there to the user "mapper", so a probe with it
// names that user.
constexpr char kDestHubToken[] = "mhp_dest_token_0042";

// Covers each alias in mixed case and with surrounding spaces, empty staying empty, and an unknown
// mode coming back trimmed and lowered. The HubFolderID lines check that a negative folder falls
// back to folder_id, that a positive folder wins, and that two non-positive values give 0.
TEST(HubModeTest, Table) {
  const std::pair<const char*, const char*> rows[] = {
      {"Create-Dataset", "create"}, {" create_dataset ", "create"}, {"CREATE", "create"},
      {"Version", "new_version"},   {"NewVersion", "new_version"},  {"new_version", "new_version"},
      {"", ""},                     {" Replace ", "replace"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(NormalizeHubMode(in), want) << in;
  EXPECT_EQ(HubFolderID(-5, 12), 12);
  EXPECT_EQ(HubFolderID(3, 12), 3);
  EXPECT_EQ(HubFolderID(0, -1), 0);
}

TEST(HubParseTest, TargetRulesAndTheStoredForm) {
  struct Row {
    std::string config;
    const char* want;     // configuration; empty: refused
    const char* message;  // the refusal
  };
  // Rows with a target: the API path is stripped from the url, folder -5 with folder_id 12 is
  // stored as 12, a 0 folder is omitted, and a blank dataset or missing mode is refused with its
  // own message. A quoted "7" folder counts as invalid JSON.
  const Row rows[] = {
      {R"({"url":"https://hub.example.org/api/v1/","token":"t","mode":"Create-Dataset","dataset":" roads "})",
       R"({"url":"https://hub.example.org","mode":"create","dataset":"roads"})", ""},
      {R"({"url":"https://hub.example.org","token":"t","folder":-5,"folder_id":12,"mode":"Version","dataset":"d"})",
       R"({"url":"https://hub.example.org","folder":12,"mode":"new_version","dataset":"d"})", ""},
      {R"({"url":"https://hub.example.org","token":"t","folder":0,"folder_id":-1,"mode":"create","dataset":"d"})",
       R"({"url":"https://hub.example.org","mode":"create","dataset":"d"})", ""},
      {R"({"url":"https://hub.example.org","token":"t","mode":"replace","dataset":"d"})", "",
       "Hub mode must be Create dataset or New version."},
      {R"({"url":"https://hub.example.org","token":"t","dataset":"d"})", "",
       "Choose Create dataset or New version."},
      {R"({"url":"https://hub.example.org","token":"t","mode":"create","dataset":" "})", "",
       "A dataset name is required."},
      {R"({"url":"https://hub.example.org","token":"t","mode":"version"})", "",
       "Choose a Hub dataset."},
      {R"({"url":"https://hub.example.org","token":"  ","mode":"create","dataset":"d"})", "",
       "A personal access token is required."},
      {R"({"url":"ftp://hub.example.org","token":"t"})", "", "Hub URL must use http or https."},
      {R"({"url":"https://hub.example.org","folder":"7"})", "",
       "Hub destination configuration is not valid JSON."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config);
    auto got = ParseHub(row.config, true, true);
    // Every accepted row sends token "t", so each one must carry that secret.
    if (*row.want != '\0') {
      ASSERT_TRUE(got) << got.error().message();
      // Compared as parsed JSON, so key order does not matter here; the connection-only check
      // below compares the exact string.
      EXPECT_EQ(json::parse(got->spec.configuration), json::parse(row.want));
      EXPECT_EQ(got->secrets.password, "t");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), "invalid_destination");
      EXPECT_EQ(got.error().message(), row.message);
    }
  }
  // require_secrets is false so that the missing token does not stop parsing before the mode
  // check, which lets the details show the raw " Replace ".
  auto replace = ParseHub(R"({"url":"https://h.example","mode":" Replace "})", false, true);
  EXPECT_EQ(replace.error().details(), json({{"mode", " Replace "}}));
  // Even without a target the URL is checked, and the client's scheme detail survives the
  // recoding.
  auto scheme = ParseHub(R"({"url":"ftp://h.example"})", false, false);
  EXPECT_EQ(scheme.error().details(), json({{"scheme", "ftp"}}));

  // A blank token falls back to the password; a connection keeps only url.
  auto saved = ParseHub(
      R"({"url":"https://hub.example.org/api/v1","token":"  ","password":" mhp_real ","mode":"create","dataset":"d","folder":4})",
      true, false);
  ASSERT_TRUE(saved);
  // Mode, dataset and folder were sent but dropped, and the blank token gave way to the trimmed
  // password.
  EXPECT_EQ(saved->spec.configuration, R"({"url":"https://hub.example.org"})");
  EXPECT_EQ(saved->secrets.password, "mhp_real");
}

TEST(HubParseTest, ASavedHubTakesFolderModeAndDatasetFromTheRunTarget) {
  Spec saved{"hub", " d-1 ", R"({"url":"https://hub.example.org","folder":3})"};
  // The saved spec's id is trimmed, the run's folder_id 12 replaces the saved folder 3, the mode
  // alias is normalised and the dataset trimmed.
  auto run = ApplyTarget(&saved, R"({"folder_id":12,"mode":"Version","dataset":" parcels "})");
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->destination_id, "d-1");
  EXPECT_EQ(json::parse(run->configuration),
            json({{"url", "https://hub.example.org"}, {"folder", 12}, {"mode", "new_version"},
                  {"dataset", "parcels"}}));
  // A run target without a dataset is refused with the same message ParseHub gives.
  EXPECT_EQ(ApplyTarget(&saved, R"({"mode":"create"})").error().message(),
            "A dataset name is required.");
}

// Starts one fake hub process for the whole suite and resets its state before each test.
class HubDeliveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the directory name keeps separate test processes from sharing files.
    root_ = new std::string(::testing::TempDir() + "hubdest-" + std::to_string(::getpid()));
    fs::create_directories(*root_);
    // The second token is given an empty user, which the anonymous-probe test relies on for
    // "Connected to Hub.".
    fake_ = new publishing::testing::FakePeer(
        "hub.py", {"--token", std::string(kDestHubToken) + "=mapper", "--token", "mhp_anon=",
                   "--dir", *root_ + "/fake"});
  }
  static void TearDownTestSuite() {
    delete fake_;
    fs::remove_all(*root_);
    delete root_;
  }
  // Resets the fake before each test, so the version numbers and upload counts asserted below
  // count only this test's work.
  void SetUp() override {
    httpc::Options o;
    o.guard = httpc::TrustedGuard();
    httpc::Request req;
    req.method = "POST";
    req.url = fake_->URL("/_reset");
    req.body = httpc::BytesBody("{}");
    ASSERT_TRUE(httpc::Client(o).Do(ctx::Context::Background(), req));
  }

  // Builds a spec as if it had been stored, with a url that includes the API path. folder is added
  // only when non-zero, as HubConfigJSON would write it.
  static Spec Run(const std::string& mode, const std::string& dataset, int64_t folder = 0) {
    json c = {{"url", fake_->URL("/api/v1")}, {"mode", mode}, {"dataset", dataset}};
    if (folder != 0) c["folder"] = folder;
    return Spec{"hub", "", c.dump()};
  }
  // Writes the bytes to a file under the suite directory. filename is left empty unless an
  // override is given, so HubUploadName falls back to the file's own name.
  static Input Result(const std::string& name, const std::string& bytes,
                      const std::string& filename = "") {
    Input in;
    in.job_dir = *root_;
    in.output_path = *root_ + "/" + name;
    in.filename = filename;
    std::ofstream(in.output_path, std::ios::binary) << bytes;
    return in;
  }
  // Goes through the generic Deliver dispatcher rather than DeliverHub, so routing by the "hub"
  // type is covered too.
  static mirelo::Result<destination::Result> Send(const Spec& spec, const Secrets& secrets,
                                                  const Input& input) {
    return Deliver(ctx::Context::Background(), &spec, secrets, input);
  }
  static Secrets Token(const std::string& t = kDestHubToken) { return Secrets{.password = t}; }

  static inline std::string* root_ = nullptr;
  static inline publishing::testing::FakePeer* fake_ = nullptr;
};

TEST_F(HubDeliveryTest, CreateThenNewVersionUploadTheFileUnchanged) {
  // Built with an explicit length because the bytes contain a NUL that a plain literal would cut
  // off.
  const std::string raster = std::string("II*\0", 4) + std::string(3000, '\x7f');
  auto made = Send(Run("create", "dem", 12), Token(),
                      Result("dem.tif", raster));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(ResultToJSON(*made), json({{"type", "hub"}, {"dataset", "dem"}, {"version", "1"},
                                       {"folder", 12}, {"mode", "create"}}));
  // A second create of an existing dataset must be refused by the hub rather than silently
  // versioned.
  auto again = Send(Run("create", "dem", 12), Token(),
                       Result("dem.tif", raster));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "hub_dataset_exists");
  const std::string zip = std::string("PK\x03\x04", 4) + "zipped result";
  auto next = Send(Run("new_version", "dem", 12), Token(),
                      Result("out.zip", zip, " ??? "));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->version, "2");
  EXPECT_EQ(next->mode, "new_version");

  json uploads = fake_->Hook("/_uploads");
  // Exactly two uploads: the refused second create stored nothing. The stored files are then
  // compared byte for byte with what was sent.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0]["filename"], "dem.tif");
  EXPECT_EQ(uploads[1]["filename"], "output.bin");
  std::ifstream first(uploads[0]["path"].get<std::string>(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), raster);
  std::ifstream second(uploads[1]["path"].get<std::string>(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(second), {}), zip);
}

TEST_F(HubDeliveryTest, FailuresNeverShowTheToken) {
  auto wrong = Send(Run("create", "x"), Token("mhp_wrong_token"),
                       Result("a.gpkg", "x"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), "hub_auth_failed");
  // Searches the whole error text, not just the message, for the wrong token.
  EXPECT_EQ(wrong.error().Text().find("mhp_wrong_token"), std::string::npos);
  auto missing = Send(Run("new_version", "nothing"), Token(),
                         Result("a.gpkg", "x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "hub_not_found");

  Input gone;
  gone.output_path = *root_ + "/missing.gpkg";
  // The path points to a file that was never written, so opening it fails and the result counts as
  // not ready.
  EXPECT_EQ(Send(Run("create", "x"), Token(), gone).error().code(),
            "job_not_ready");
  EXPECT_EQ(Send(Run("create", "x"), Token("  "),
                    Result("a.gpkg", "x"))
                .error()
                .message(),
            "A personal access token is required.");
  // None of the four failures (bad token, unknown dataset, missing file, blank token) may have
  // reached the fake's upload log.
  EXPECT_EQ(fake_->Hook("/_uploads").size(), 0u);
}

TEST_F(HubDeliveryTest, ConnectionTestNamesTheUser) {
  // Uses the fake's bare URL without the API path, since probing normalises it the same way.
  Spec conn{"hub", "", json({{"url", fake_->URL()}}).dump()};
  auto named = Probe(ctx::Context::Background(), conn, Token(), Input{});
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->message, "Connected as mapper.");
  auto anon = Probe(ctx::Context::Background(), conn, Token("mhp_anon"), Input{});
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->message, "Connected to Hub.");
  // An unknown token must map to hub_auth_failed, and an empty one is refused locally with the
  // token-required message.
  auto refused = Probe(ctx::Context::Background(), conn, Token("mhp_nope"), Input{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "hub_auth_failed");
  EXPECT_EQ(Probe(ctx::Context::Background(), conn, Token(""), Input{}).error().message(),
            "A personal access token is required.");
}

}  // namespace
}  // namespace mirelo::destination
