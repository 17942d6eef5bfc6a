// The Azure Blob adapter over an in-memory Blob service: stored names,
// the origin (no SAS from a pasted endpoint), failures without leftovers.
#include "importers/azureblob.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blobstore/test_memory_backend.h"

namespace mirelo::importers {
namespace {

namespace fs = std::filesystem;

class AzureBlobImporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each process gets its own directory, so test binaries run in parallel do not share job
    // directories; TearDown removes it.
    dir_ = fs::temp_directory_path() / ("quarvel-azimp-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The in-memory service holds a single container, "maps"; each test adds its blobs with Put.
    backend_ = std::make_shared<blobstore::testing::MemoryBackend>(std::set<std::string>{"maps"});
  }
  void TearDown() override { fs::remove_all(dir_); }

  AzureBlob Adapter(int64_t max_bytes = 0) const {
    AzureBlobOptions o;
    o.backend = backend_;
    o.allow_private = true;  // nothing resolves here
    o.max_bytes = max_bytes;
    return AzureBlob(o);
  }
  Request RequestFor(const std::string& job, std::string blob) const {
    Request req;
    req.job_dir = (dir_ / job).string();
    // The SAS token appears both in the endpoint query and as sas_token, so the origin check below
    // can show that the stored endpoint no longer carries it.
    req.azureblob = {.account = "Acct01",
                     .container = "maps",
                     .blob = std::move(blob),
                     .endpoint = "https://acct01.blob.example.test/path?sv=1&sig=SECRET",
                     .auth_type = "",
                     .sas_token = "sv=1&sig=SECRET",
                     .account_key = ""};
    return req;
  }

  fs::path dir_;
  std::shared_ptr<blobstore::testing::MemoryBackend> backend_;
};

TEST_F(AzureBlobImporterTest, StoredNameAndOrigin) {
  const std::string body = "{\"type\":\"FeatureCollection\",\"features\":[]}";
  backend_->Put("maps", "folder/sub/roads.geojson", body, "application/json");
  // The requested name has a leading slash; the origin key and URL come back without it, and with
  // the account lowercased.
  Outcome out =
      Adapter().Materialize(ctx::Context::Background(), RequestFor("job", "/folder/sub/roads.geojson"));
  ASSERT_TRUE(out.result);
  const dataset::Origin& o = out.result->origin;
  EXPECT_EQ(o.kind, "azureblob");
  EXPECT_EQ(o.url, "azure://acct01/maps/folder/sub/roads.geojson");
  EXPECT_EQ(o.bucket, "maps");
  EXPECT_EQ(o.key, "folder/sub/roads.geojson");
  // Both the path and the query carrying the SAS token of the pasted endpoint are gone from the
  // stored endpoint.
  EXPECT_EQ(o.endpoint, "https://acct01.blob.example.test");
  EXPECT_EQ(o.account, "acct01");
  std::ifstream in(dir_ / "job/input/roads.geojson");
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, body);

  // The next download of the same name does not replace the first.
  Outcome again =
      Adapter().Materialize(ctx::Context::Background(), RequestFor("job", "folder/sub/roads.geojson"));
  ASSERT_TRUE(again.result);
  // Same job and same chosen name: the second file gets a -2 suffix and roads.geojson is left as
  // it was.
  EXPECT_TRUE(fs::exists(dir_ / "job/input/roads-2.geojson"));
}

TEST_F(AzureBlobImporterTest, FailuresLeaveNoTemporaryFile) {
  backend_->Put("maps", "big.csv", std::string(200, 'x'));
  struct Case {
    std::string blob;
    int64_t cap;
    std::string message;
  };
  // Three failures: a 200-byte blob over a 100-byte cap, an absent blob and an empty blob name.
  // Each case gets its own job directory, e.g. job-100big.csv.
  for (const Case& c : std::vector<Case>{
           {"big.csv", 100, "The Azure blob is larger than the configured download limit."},
           {"missing.csv", 0, "The Azure blob was not found."},
           {"", 0, "A blob name is required."}}) {
    Request req = RequestFor("job-" + std::to_string(c.cap) + c.blob, c.blob);
    Outcome out = Adapter(c.cap).Materialize(ctx::Context::Background(), req);
    ASSERT_TRUE(out.error) << c.blob;
    EXPECT_EQ(out.error->message(), c.message);
    EXPECT_FALSE(out.result);
    fs::path input = fs::path(req.job_dir) / "input";
    // The input directory may never have been created; when it was, no temporary azure- file may
    // remain in it.
    if (fs::exists(input)) {
      EXPECT_TRUE(fs::is_empty(input)) << c.blob;
    }
  }
  // A disabled adapter refuses before doing any download work and advertises itself as not
  // implemented.
  AzureBlobOptions off;
  off.disable = true;
  Outcome out = AzureBlob(off).Materialize(ctx::Context::Background(), RequestFor("x", "a.csv"));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "Azure Blob import is not enabled.");
  EXPECT_FALSE(AzureBlob(off).Descriptor().implemented);
}

}  // namespace
}  // namespace mirelo::importers
