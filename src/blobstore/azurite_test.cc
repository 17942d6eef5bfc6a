// The Azure Blob client against azurite (tests/peers/azurite.sh), which
// checks SharedKey and SAS signatures and honours If-None-Match: round
// trips with either credential, paged listings, the cap, create-only
// writes, a container-scoped SAS and the service's own error answers.
// Reached in production style (devstoreaccount1.blob.<name>) through an
// injected guard, since the real one refuses loopback.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "blobstore/client.h"
#include "security/address.h"

namespace mirelo::blobstore {
namespace {

using nlohmann::json;

// Splits each line at its first '=', so a value may itself contain '='. Lines without '=' are
// skipped, a later duplicate key wins, and an unreadable file gives an empty map.
std::map<std::string, std::string> ReadPeerEnv(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// A temporary file for downloads, removed with the object.
class DownloadFile {
 public:
  // mkstemp fills in the XXXXXX suffix inside the buffer, so path_ is read from name only after
  // the call.
  DownloadFile() {
    char name[] = "/tmp/quarvel-azure-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
  }
  // Closes the descriptor before removing the file. The tests scope each DownloadFile in a block,
  // so its file is gone before the next one is made.
  ~DownloadFile() {
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  int fd() const { return fd_; }
  // Reads the file back by path instead of through fd_, so the descriptor's offset after the
  // client's writes does not matter.
  std::string Content() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_;
  std::string path_;
};

class AzuriteTest : public ::testing::Test {
 protected:
  // One azurite serves the whole suite from a per-process directory. env_ is set only when the
  // start script exits 0, and SetUp skips every test while it stays null.
  static void SetUpTestSuite() {
    dir_ = new std::string(std::filesystem::temp_directory_path() /
                           ("quarvel-azurite-" + std::to_string(::getpid())));
    std::string cmd = std::string(MIRELO_SOURCE_DIR) + "/tests/peers/azurite.sh start " + *dir_ +
                      " >/dev/null";
    if (std::system(cmd.c_str()) == 0) {
      env_ = new std::map<std::string, std::string>(ReadPeerEnv(*dir_ + "/peer.env"));
    }
  }
  // Stop runs even if start failed, and a failed stop is only printed. env_ goes back to null
  // after the delete.
  static void TearDownTestSuite() {
    std::string cmd = std::string(MIRELO_SOURCE_DIR) + "/tests/peers/azurite.sh stop " + *dir_;
    if (std::system(cmd.c_str()) != 0) std::perror("azurite stop");
    delete env_;
    delete dir_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (env_ == nullptr) GTEST_SKIP() << "azurite did not start (npm ci)";
  }

  Client client() const {
    Client c;
    httpc::Options o;
    o.guard = [](const ctx::Context&, const std::string&) -> Result<std::vector<security::IP>> {
      return std::vector<security::IP>{security::IP::V4(127, 0, 0, 1)};
    };
    o.accept_gzip = false;
    o.redirects.follow = false;
    c.http = o;
    return c;
  }
  // The endpoint puts the account name in the host, as the service does. An empty container or
  // blob targets the account or the container.
  Config keyed(std::string container = "", std::string blob = "") const {
    return {.account = env_->at("PEER_ACCOUNT"),
            .container = std::move(container),
            .blob = std::move(blob),
            .endpoint = "http://devstoreaccount1.blob.azurite.test:" + env_->at("PEER_PORT"),
            .auth_type = "account_key",
            .account_key = env_->at("PEER_KEY")};
  }
  // Same endpoint as keyed, but the account key is cleared, so only the SAS token can sign the
  // requests.
  Config sas(const std::string& token, std::string container = "",
             std::string blob = "") const {
    Config c = keyed(std::move(container), std::move(blob));
    c.auth_type = "sas";
    c.account_key.clear();
    c.sas_token = token;
    return c;
  }

  static std::string* dir_;
  static std::map<std::string, std::string>* env_;
  ctx::Context bg_ = ctx::Context::Background();
};
std::string* AzuriteTest::dir_ = nullptr;
std::map<std::string, std::string>* AzuriteTest::env_ = nullptr;

TEST_F(AzuriteTest, RoundTripCreateOnlyAndCap) {
  Client c = client();
  Config cfg = keyed("quarvel", "data/roads and rails.geojson");
  const std::string body = "{\"type\":\"FeatureCollection\",\"features\":[]}";
  Status up = c.Upload(bg_, httpc::BytesBody(body), body.size(), "application/geo+json", cfg,
                       false);
  ASSERT_TRUE(up) << up.error().Text();
  // The second create-only upload is refused by the client's own HEAD check, which finds the blob
  // from the first upload.
  Status again = c.Upload(bg_, httpc::BytesBody("x"), 1, "", cfg, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "azure_blob_exists");

  // The service refuses the conditional write itself (the window the
  // existence check leaves open).
  Result<Config> normalized = Normalize(cfg);
  ASSERT_TRUE(normalized);
  // Calling the REST backend directly skips the client's HEAD check, so here the exists code comes
  // from the service refusing the conditional write.
  Status raced = c.RestBackend()->Upload(bg_, *normalized, httpc::BytesBody("x"), 1, "", false);
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().code(), "azure_blob_exists");

  {
    DownloadFile f;
    Result<std::string> type = c.Download(bg_, f.fd(), cfg);
    ASSERT_TRUE(type) << type.error().Text();
    EXPECT_EQ(*type, "application/geo+json");
    EXPECT_EQ(f.Content(), body);
  }
  // The cap is inclusive: 100 bytes download under max_bytes 100. The 101-byte blob below fails
  // with download_too_large and leaves at most 100 bytes in the file.
  ASSERT_TRUE(c.Upload(bg_, httpc::BytesBody(std::string(100, 'x')), 100, "", cfg, true));
  Client capped = client();
  capped.max_bytes = 100;
  {
    DownloadFile f;
    ASSERT_TRUE(capped.Download(bg_, f.fd(), cfg));
    EXPECT_EQ(f.Content(), std::string(100, 'x'));
  }
  ASSERT_TRUE(c.Upload(bg_, httpc::BytesBody(std::string(101, 'y')), 101, "", cfg, true));
  {
    DownloadFile f;
    Result<std::string> r = capped.Download(bg_, f.fd(), cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "download_too_large");
    EXPECT_LE(f.Content().size(), 100u);
  }
}

TEST_F(AzuriteTest, PagedListings) {
  Client c = client();
  // Two containers make sure a page size of 1 must return a continuation marker.
  for (const char* name : {"list-a", "list-b"}) {
    Status made = c.CreateContainer(bg_, keyed(name));
    ASSERT_TRUE(made) << made.error().Text();
  }
  for (const char* blob : {"tree/one.csv", "tree/two.csv", "tree/sub/deep.csv", "top.csv"}) {
    ASSERT_TRUE(c.Upload(bg_, httpc::BytesBody("a,b\n"), 4, "text/csv", keyed("list-a", blob),
                         true));
  }
  Result<ListContainersResult> first = c.ListContainers(bg_, keyed(), "", 1);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->containers.size(), 1u);
  ASSERT_FALSE(first->next.empty());
  // Passing the first page's marker must give a different container, which shows the marker
  // advances.
  Result<ListContainersResult> second = c.ListContainers(bg_, keyed(), first->next, 1);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->containers.size(), 1u);
  EXPECT_NE(second->containers[0].name, first->containers[0].name);

  // A page size of 0 becomes 100, so all four blobs fit on one page and no next appears. The
  // delimiter folds tree/sub/deep.csv into prefixes and leaves top.csv out.
  Result<ListBlobsResult> tree = c.ListBlobs(bg_, keyed("list-a"), "/tree/", "", 0);
  ASSERT_TRUE(tree) << tree.error().Text();
  json j = ToJSON(*tree);
  EXPECT_EQ(j["prefix"], "tree/");
  EXPECT_EQ(j["prefixes"], json({"tree/sub/"}));
  ASSERT_EQ(j["blobs"].size(), 2u);
  EXPECT_EQ(j["blobs"][0]["name"], "tree/one.csv");
  EXPECT_EQ(j["blobs"][0]["size"], 4);
  // The listed last_modified is a 20-character timestamp string.
  EXPECT_EQ(j["blobs"][0]["last_modified"].get<std::string>().size(), 20u);
  EXPECT_FALSE(j.contains("next"));

  Result<ListBlobsResult> page = c.ListBlobs(bg_, keyed("list-a"), "tree/", "", 1);
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->next.empty());

  // An empty container still yields both arrays, while prefix and next are left out because they
  // are empty.
  Result<ListBlobsResult> empty = c.ListBlobs(bg_, keyed("list-b"), "", "", 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(ToJSON(*empty), json({{"prefixes", json::array()}, {"blobs", json::array()}}));
}

TEST_F(AzuriteTest, SASCredentials) {
  Client c = client();
  const std::string account_sas = env_->at("PEER_ACCOUNT_SAS");
  const std::string container_sas = env_->at("PEER_CONTAINER_SAS");
  // The account SAS can list containers, so Probe reports the account itself.
  Result<ProbeResult> account = c.Probe(bg_, sas(account_sas));
  ASSERT_TRUE(account) << account.error().Text();
  EXPECT_EQ(account->message, "Connected to storage account devstoreaccount1.");

  // A SAS pasted as a whole URL with a leading "?" works the same.
  Config blob = sas("?" + container_sas, "quarvel", "sas/one.csv");
  Status up = c.Upload(bg_, httpc::BytesBody("a,b\n"), 4, "text/csv", blob, false);
  ASSERT_TRUE(up) << up.error().Text();
  DownloadFile f;
  ASSERT_TRUE(c.Download(bg_, f.fd(), blob));
  EXPECT_EQ(f.Content(), "a,b\n");

  // The container SAS cannot list containers. Probe turns that refusal into success with
  // container_list_forbidden set.
  Result<ProbeResult> scoped = c.Probe(bg_, sas(container_sas));
  ASSERT_TRUE(scoped) << scoped.error().Text();
  EXPECT_TRUE(scoped->container_list_forbidden);
  EXPECT_EQ(scoped->message,
            "Connected. This credential cannot list containers; enter a container name to "
            "browse.");
  // With the listing refused, the configured container is checked by HEAD and returned as the only
  // entry.
  Result<ListContainersResult> only = c.ListContainers(bg_, sas(container_sas, "quarvel"), "", 0);
  ASSERT_TRUE(only) << only.error().Text();
  EXPECT_EQ(ToJSON(*only), json({{"containers", {{{"name", "quarvel"}}}},
                                 {"container_list_forbidden", true}}));
  Result<ProbeResult> reached = c.Probe(bg_, sas(container_sas, "quarvel"));
  ASSERT_TRUE(reached) << reached.error().Text();
  EXPECT_EQ(reached->message, "Reached container quarvel.");
}

TEST_F(AzuriteTest, ServiceAnswersReadAsTheirSentences) {
  Client c = client();
  Status missing = c.HeadContainer(bg_, keyed("no-such-container"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "The Azure container was not found.");
  DownloadFile f;
  Result<std::string> no_blob = c.Download(bg_, f.fd(), keyed("quarvel", "nothing/here.csv"));
  ASSERT_FALSE(no_blob);
  EXPECT_EQ(no_blob.error().message(), "The Azure blob was not found.");
  Result<ListBlobsResult> no_list = c.ListBlobs(bg_, keyed("no-such-container"), "", "", 0);
  ASSERT_FALSE(no_list);
  EXPECT_EQ(no_list.error().message(), "The Azure container was not found.");

  // azurite answers a wrong key with 403 AuthorizationFailure where the
  // service says AuthenticationFailed: it reads as a permission refusal.
  Config wrong = keyed("quarvel");
  // A key that does not match the account's. azurite answers it with AuthorizationFailure, which
  // maps to access denied.
  wrong.account_key = "d3Jvbmcga2V5IGZvciB0ZXN0cw==";
  Status refused = c.HeadContainer(bg_, wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "azure_blob_access_denied");
  // The blob is first written with the correct key, so the refused overwrite below can only fail
  // on permission. The message it gets is the one PermissionDenied gives for uploads.
  Status write = c.Upload(bg_, httpc::BytesBody("x"), 1, "", keyed("quarvel", "w.csv"), true);
  ASSERT_TRUE(write);
  wrong.blob = "w.csv";
  Status denied = c.Upload(bg_, httpc::BytesBody("x"), 1, "", wrong, true);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "Azure denied permission to write this blob.");
}

}  // namespace
}  // namespace mirelo::blobstore
