// The Azure Blob destination: configuration rules, blob names, delivery
// and test over an in-memory Blob service, and the failure sentences.
#include "destination/azureblob.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "blobstore/test_memory_backend.h"
#include "destination/deliver.h"

namespace mirelo::destination {
namespace {

using nlohmann::json;

TEST(AzureBlobDestinationTest, ParseRules) {
  struct Case {
    json in;
    bool require_target;
    json want;  // null: refused with error
    std::string secret;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"account", "ACCT01"}, {"sas_token", "?sv=1&sig=x"}, {"blob", "a.csv"},
        {"write_mode", "replace"}, {"container", "maps"}},
       false,
       {{"account", "acct01"}, {"auth_type", "sas"},
        {"endpoint", "https://acct01.blob.core.windows.net"}, {"container", "maps"}},
       "sv=1&sig=x", ""},
      {{{"account", "acct01"}, {"account_key", " a2V5 "}}, false,
       {{"account", "acct01"}, {"auth_type", "account_key"},
        {"endpoint", "https://acct01.blob.core.windows.net"}},
       "a2V5", ""},
      {{{"account", "acct01"}, {"account_key", "a2V5"}, {"sas_token", "sv=1"}}, false,
       {{"account", "acct01"}, {"auth_type", "sas"},
        {"endpoint", "https://acct01.blob.core.windows.net"}},
       "sv=1", ""},
      {{{"account", "acct01"}, {"auth_type", "account_key"}, {"secret_key", "a2V5"},
        {"container", "maps"}, {"prefix", "/exports/"}, {"blob", "/out/"},
        {"write_mode", "REPLACE"}, {"endpoint", "http://host:1/p?q=1"}},
       true,
       {{"account", "acct01"}, {"auth_type", "account_key"}, {"endpoint", "http://host:1"},
        {"container", "maps"}, {"prefix", "exports/"}, {"blob", "out/"},
        {"write_mode", "overwrite"}},
       "a2V5", ""},
      {{{"account", "acct01"}, {"sas_token", "s"}, {"container", "maps"}, {"blob", "a"},
        {"write_mode", "append"}},
       true, nullptr, "", "Azure write mode must be create or overwrite."},
      {{{"account", "acct01"}, {"sas_token", "s"}, {"blob", "a"}}, true, nullptr, "",
       "Azure container is required."},
      {{{"account", "acct01"}, {"sas_token", "s"}, {"container", "maps"}}, true, nullptr, "",
       "Azure blob path is required."},
      {{{"account", "a"}, {"sas_token", "s"}}, false, nullptr, "",
       "The storage account name is not valid."},
      {{{"account", "acct01"}, {"auth_type", "sas"}}, false, nullptr, "",
       "A SAS token is required."},
  };
  for (const Case& c : cases) {
    auto parsed = ParseAzureBlob(c.in.dump(), true, c.require_target);
    if (c.want.is_null()) {
      ASSERT_FALSE(parsed) << c.in;
      EXPECT_EQ(parsed.error().code(), "invalid_destination");
      EXPECT_EQ(parsed.error().message(), c.error) << c.in;
      continue;
    }
    ASSERT_TRUE(parsed) << c.in << ": " << parsed.error().Text();
    EXPECT_EQ(json::parse(parsed->spec.configuration), c.want) << c.in;
    EXPECT_EQ(parsed->secrets.secret_key, c.secret) << c.in;
  }
  auto bad = ParseAzureBlob(json{{"account", "acct01"}, {"sas_token", "s"}, {"container", "maps"},
                                 {"blob", "a"}, {"write_mode", "append"}}
                                .dump(),
                            true, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().details(), json({{"write_mode", "append"}}));
  auto not_json = ParseAzureBlob("{", true, false);
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().message(), "Azure Blob destination configuration is not valid JSON.");
}

TEST(AzureBlobDestinationTest, BlobNames) {
  EXPECT_EQ(*ResolveAzureBlobName("/out/", "dir\\roads.gpkg"), "out/roads.gpkg");
  EXPECT_EQ(*ResolveAzureBlobName("out/x.gpkg", "roads.gpkg"), "out/x.gpkg");
  for (const char* name : {"upload", ""}) {
    auto refused = ResolveAzureBlobName("out/", name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(),
              "Azure blob path ending with / needs the converted filename.");
  }
  auto long_name = ResolveAzureBlobName(std::string(1020, 'a') + "/", "roads.gpkg");
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().message(), "The blob name is not valid.");
}

TEST(AzureBlobDestinationTest, FailureSentences) {
  const Secrets secrets{.secret_key = "sig=TOPSECRET"};
  struct Case {
    encerr::Error err;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {blobstore::ServiceError(403, "AuthenticationFailed"), "azure_blob_access_denied",
       "Azure authentication failed. Check the SAS token or storage account key."},
      {blobstore::ServiceError(403, "AuthorizationFailure"), "azure_blob_access_denied",
       "Azure denied permission to write this blob."},
      {blobstore::ServiceError(404, "ContainerNotFound"), "azure_blob_not_found",
       "The Azure container was not found."},
      {encerr::Error::New("azure_blob_unreachable", "Azure Blob Storage is unavailable."),
       "azure_blob_unreachable", "Could not connect to Azure Blob Storage."},
      {encerr::Error::New("download_too_large", "x"), "azure_blob_upload_failed",
       "The file could not be uploaded to Azure Blob Storage."},
      {encerr::Error::New("invalid_destination", "bad sig=TOPSECRET"), "invalid_destination",
       "bad ***"},
  };
  for (const Case& c : cases) {
    encerr::Error got = MapDestAzureError(c.err, secrets, "acct01", "maps", "out/a.csv",
                                          "The file could not be uploaded to Azure Blob Storage.");
    EXPECT_EQ(got.code(), c.code) << c.err.Text();
    EXPECT_EQ(got.message(), c.message) << c.err.Text();
    EXPECT_EQ(got.details(),
              json({{"account", "acct01"}, {"container", "maps"}, {"blob", "out/a.csv"}}));
  }
}

class AzureBlobDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quarvel-azdest-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    output_ = (dir_ / "roads.gpkg").string();
    std::ofstream(output_) << "GPKG bytes";
    backend_ = std::make_shared<blobstore::testing::MemoryBackend>(std::set<std::string>{"maps"});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Input InputOf() const {
    Input in;
    in.output_path = output_;
    in.filename = "roads.gpkg";
    blobstore::Client c;
    c.backend = backend_;
    c.allow_private = true;  // nothing resolves here
    in.azureblob = c;
    return in;
  }
  Parsed Parse(json cfg, bool target = true) const {
    auto p = ParseAzureBlob(cfg.dump(), true, target);
    EXPECT_TRUE(p) << p.error().Text();
    return *p;
  }

  std::filesystem::path dir_;
  std::string output_;
  std::shared_ptr<blobstore::testing::MemoryBackend> backend_;
};

TEST_F(AzureBlobDeliveryTest, CreateThenOverwrite) {
  json cfg = {{"account", "acct01"}, {"sas_token", "sv=1&sig=x"}, {"container", "maps"},
              {"blob", "out/"}};
  Parsed p = Parse(cfg);
  auto first = Deliver(ctx::Context::Background(), &p.spec, p.secrets, InputOf());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(ResultToJSON(*first), json({{"type", "azureblob"}, {"host", "acct01"},
                                        {"bucket", "maps"}, {"key", "out/roads.gpkg"},
                                        {"write_mode", "create"}}));
  ASSERT_TRUE(backend_->Get("maps", "out/roads.gpkg"));
  EXPECT_EQ(backend_->Get("maps", "out/roads.gpkg")->content_type,
            "application/geopackage+sqlite3");

  auto again = Deliver(ctx::Context::Background(), &p.spec, p.secrets, InputOf());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "azure_blob_exists");
  EXPECT_EQ(again.error().details(),
            json({{"account", "acct01"}, {"container", "maps"}, {"blob", "out/roads.gpkg"}}));

  cfg["write_mode"] = "overwrite";
  p = Parse(cfg);
  ASSERT_TRUE(Deliver(ctx::Context::Background(), &p.spec, p.secrets, InputOf()));

  cfg["container"] = "gone";
  p = Parse(cfg);
  auto missing = Deliver(ctx::Context::Background(), &p.spec, p.secrets, InputOf());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "The Azure container was not found.");

  Secrets none;
  auto no_secret = Deliver(ctx::Context::Background(), &p.spec, none, InputOf());
  ASSERT_FALSE(no_secret);
  EXPECT_EQ(no_secret.error().message(), "An Azure SAS token or storage account key is required.");
}

TEST_F(AzureBlobDeliveryTest, ConnectionTest) {
  Parsed account = Parse({{"account", "acct01"}, {"sas_token", "s"}}, false);
  auto probe = Probe(ctx::Context::Background(), &account.spec, account.secrets, InputOf());
  ASSERT_TRUE(probe) << probe.error().Text();
  EXPECT_EQ(probe->message, "Connected to storage account acct01.");
  Parsed gone = Parse({{"account", "acct01"}, {"sas_token", "s"}, {"container", "gone"}}, false);
  auto refused = Probe(ctx::Context::Background(), &gone.spec, gone.secrets, InputOf());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The Azure container was not found.");
  EXPECT_EQ(refused.error().details(),
            json({{"account", "acct01"}, {"container", "gone"}, {"blob", ""}}));
}

}  // namespace
}  // namespace mirelo::destination
