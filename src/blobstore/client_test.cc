// The Azure Blob client's own rules with a scripted backend (the listing
// fallbacks of a credential that may not list containers, page sizes,
// prefixes, the create-only upload and its confirmation) and the error
// mapping, whose authentication sentence azurite never produces.
#include "blobstore/client.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "blobstore/sharedkey.h"

namespace mirelo::blobstore {
namespace {

using nlohmann::json;

// Answers each storage call from a script and records the calls.
class ScriptedBackend : public Backend {
 public:
  // Names of the storage calls in arrival order. The tests compare the whole sequence to prove
  // what was sent and what was not. It is mutable because every Backend method is const.
  mutable std::vector<std::string> calls;
  // When set, ListContainers fails with this error, but only after recording its call and page
  // size, so a refused listing still shows the page size the client chose.
  std::optional<encerr::Error> list_containers_error;
  std::optional<encerr::Error> head_container_error;
  // Indexed by HeadBlob call: a set entry i is the failure of call i. Later calls and unset
  // entries succeed. An upload can therefore see "missing" at its pre-check and a different answer
  // at its confirmation.
  std::vector<std::optional<encerr::Error>> head_blob_errors;  // one per HeadBlob call
  std::optional<encerr::Error> upload_error;
  // Stays -1 until a listing records the page size it was handed after the client clamped it.
  mutable int32_t last_page_size = -1;
  // The prefix ListBlobs received after the client normalised it, for example "/roads/" arriving
  // as "roads/".
  mutable std::string last_prefix;

  // Always succeeds with content type text/csv and writes nothing to the descriptor.
  Result<std::string> Download(const ctx::Context&, const Config&, int, int64_t) const override {
    calls.push_back("download");
    return std::string("text/csv");
  }
  Result<BlobInfo> HeadBlob(const ctx::Context&, const Config& c) const override {
    // The post-increment takes this call's index before counting it, so the first call reads
    // head_blob_errors[0].
    size_t i = head_blob_calls_++;
    calls.push_back("head_blob");
    if (i < head_blob_errors.size() && head_blob_errors[i]) return Fail(*head_blob_errors[i]);
    // Success echoes the configured blob name with size 3 (the length of the test bodies), no
    // modification time and no prefix flag.
    return BlobInfo{c.blob, 3, "", false};
  }
  Status HeadContainer(const ctx::Context&, const Config&) const override {
    calls.push_back("head_container");
    if (head_container_error) return Fail(*head_container_error);
    return Ok();
  }
  // Records instead of listing: it returns an empty page so tests can check the prefix and page
  // size the client forwarded.
  Result<ListBlobsResult> ListBlobs(const ctx::Context&, const Config&, std::string_view prefix,
                                    std::string_view, int32_t page) const override {
    calls.push_back("list_blobs");
    last_prefix = prefix;
    last_page_size = page;
    return ListBlobsResult{};
  }
  Result<ListContainersResult> ListContainers(const ctx::Context&, const Config&,
                                              std::string_view, int32_t page) const override {
    calls.push_back("list_containers");
    last_page_size = page;
    if (list_containers_error) return Fail(*list_containers_error);
    // Two containers and a next marker; the tests only check whether this page comes through or a
    // fallback replaces it.
    return ListContainersResult{{{"a"}, {"b"}}, "next-page", false};
  }
  Status Upload(const ctx::Context&, const Config&, std::shared_ptr<httpc::BodySource>, int64_t,
                std::string_view, bool) const override {
    calls.push_back("upload");
    if (upload_error) return Fail(*upload_error);
    return Ok();
  }

 private:
  // Count of HeadBlob calls so far; it is mutable so the const override can advance it.
  mutable size_t head_blob_calls_ = 0;
};

// A SAS Config for account "Acct01"; an empty container or blob gives account-level or
// container-level calls. The mixed-case names show normalisation lowercasing them in messages and
// results.
Config SASConfig(std::string container = "", std::string blob = "") {
  return {.account = "Acct01", .container = std::move(container), .blob = std::move(blob),
          .sas_token = "?sv=2021&sig=abc"};
}

class ScriptedClientTest : public ::testing::Test {
 protected:
  Client ClientFor(std::shared_ptr<ScriptedBackend> be) {
    Client c;
    // With a backend set, the connection operations skip their preflight.
    c.backend = be;
    // Uploads and downloads always preflight; nothing resolves here.
    c.allow_private = true;
    return c;
  }
  ctx::Context bg_ = ctx::Context::Background();
};

// Follows the fallbacks for a 403 AuthorizationFailure on the container listing. The probe passes
// with the flag set. The listings fall back to nothing, or to the configured container after a
// check. A missing configured container fails, and a 403 AuthenticationFailed stays an error.
TEST_F(ScriptedClientTest, CredentialThatCannotListContainers) {
  auto be = std::make_shared<ScriptedBackend>();
  be->list_containers_error = ServiceError(403, "AuthorizationFailure");
  Client client = ClientFor(be);

  Result<ProbeResult> probe = client.Probe(bg_, SASConfig());
  ASSERT_TRUE(probe) << probe.error().Text();
  EXPECT_EQ(probe->message,
            "Connected. This credential cannot list containers; enter a container name to "
            "browse.");
  EXPECT_TRUE(probe->container_list_forbidden);
  // Without a container the probe lists one entry only, since one is enough to prove access.
  EXPECT_EQ(be->last_page_size, 1);

  // With no container configured the result is an empty list with the flag, not an error; the JSON
  // leaves out the empty next marker.
  Result<ListContainersResult> none = client.ListContainers(bg_, SASConfig(), "", 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(ToJSON(*none), json({{"containers", json::array()},
                                 {"container_list_forbidden", true}}));

  // "Maps" comes back as "maps" because the Config is normalised. The fallback confirms it with
  // HeadContainer instead of listing.
  Result<ListContainersResult> one = client.ListContainers(bg_, SASConfig("Maps"), "m", 10);
  ASSERT_TRUE(one);
  EXPECT_EQ(ToJSON(*one), json({{"containers", {{{"name", "maps"}}}},
                                {"container_list_forbidden", true}}));
  EXPECT_EQ(be->calls.back(), "head_container");

  // The configured container must still exist.
  be->head_container_error = ServiceError(404, "ContainerNotFound");
  Result<ListContainersResult> gone = client.ListContainers(bg_, SASConfig("maps"), "", 10);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "The Azure container was not found.");

  // A wrong signature is an error, not the flag.
  be->list_containers_error = ServiceError(403, "AuthenticationFailed");
  Result<ProbeResult> bad = client.Probe(bg_, SASConfig());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "azure_blob_access_denied");
  EXPECT_EQ(bad.error().message(),
            "Azure authentication failed. Check the SAS token or storage account key.");
}

// Without a container the probe names the normalised account (Acct01 becomes acct01). With one it
// only heads the container, so the log holds one listing and then one head.
TEST_F(ScriptedClientTest, ProbeMessages) {
  auto be = std::make_shared<ScriptedBackend>();
  Client client = ClientFor(be);
  Result<ProbeResult> account = client.Probe(bg_, SASConfig());
  ASSERT_TRUE(account);
  EXPECT_EQ(account->message, "Connected to storage account acct01.");
  Result<ProbeResult> container = client.Probe(bg_, SASConfig("maps"));
  ASSERT_TRUE(container);
  EXPECT_EQ(container->message, "Reached container maps.");
  EXPECT_EQ(be->calls, (std::vector<std::string>{"list_containers", "head_container"}));
}

TEST_F(ScriptedClientTest, PageSizesAndPrefixes) {
  auto be = std::make_shared<ScriptedBackend>();
  Client client = ClientFor(be);
  // Each pair is (asked, sent): 0 and negatives become 100, 6000 is cut to 5000, and 7 passes
  // through. Both listing operations share the rule.
  for (auto [asked, sent] : {std::pair{0, 100}, {-3, 100}, {6000, 5000}, {7, 7}}) {
    ASSERT_TRUE(client.ListContainers(bg_, SASConfig(), "", asked));
    EXPECT_EQ(be->last_page_size, sent) << asked;
    ASSERT_TRUE(client.ListBlobs(bg_, SASConfig("maps"), "", "", asked));
    EXPECT_EQ(be->last_page_size, sent) << asked;
  }
  // The leading slash is dropped and the trailing one kept: "/roads/" is listed as "roads/" and
  // echoed as the result's prefix.
  Result<ListBlobsResult> listed = client.ListBlobs(bg_, SASConfig("maps"), "/roads/", "", 0);
  ASSERT_TRUE(listed);
  EXPECT_EQ(be->last_prefix, "roads/");
  EXPECT_EQ(ToJSON(*listed),
            json({{"prefix", "roads/"}, {"prefixes", json::array()}, {"blobs", json::array()}}));

  // A ".." segment is refused with a validation message, and so is a blob listing without a
  // container.
  Result<ListBlobsResult> dotted = client.ListBlobs(bg_, SASConfig("maps"), "a/../b", "", 0);
  ASSERT_FALSE(dotted);
  EXPECT_EQ(dotted.error().message(), "The blob name is not valid.");
  Result<ListBlobsResult> no_container = client.ListBlobs(bg_, SASConfig(), "", "", 0);
  ASSERT_FALSE(no_container);
  EXPECT_EQ(no_container.error().message(), "A container name is required.");
}

TEST_F(ScriptedClientTest, CreateOnlyUpload) {
  auto exists = std::make_shared<ScriptedBackend>();
  // The scripted HeadBlob succeeds by default, so the blob exists. The upload then stops after one
  // head_blob with a code and no details.
  Status st = ClientFor(exists).Upload(bg_, httpc::BytesBody("abc"), 3, "",
                                       SASConfig("maps", "a.csv"), false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), "azure_blob_exists");
  EXPECT_FALSE(st.error().has_details());
  EXPECT_EQ(exists->calls, std::vector<std::string>{"head_blob"});  // nothing sent

  // A missing container passes the check; the write then names it.
  auto missing = std::make_shared<ScriptedBackend>();
  // Both scripted failures are 404 ContainerNotFound. The pre-check's counts as "nothing at this
  // path", and only the upload's is reported.
  missing->head_blob_errors = {ServiceError(404, "ContainerNotFound")};
  missing->upload_error = ServiceError(404, "ContainerNotFound");
  st = ClientFor(missing).Upload(bg_, httpc::BytesBody("abc"), 3, "",
                                 SASConfig("maps", "a.csv"), false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "The Azure container was not found.");

  // A write whose confirmation fails reports the confirmation as an upload.
  auto unconfirmed = std::make_shared<ScriptedBackend>();
  // The pre-check's BlobNotFound lets the write go ahead. The confirmation's 403 without a code is
  // mapped under the upload operation, giving its write-permission sentence.
  unconfirmed->head_blob_errors = {ServiceError(404, "BlobNotFound"), ServiceError(403, "")};
  st = ClientFor(unconfirmed).Upload(bg_, httpc::BytesBody("abc"), 3, "",
                                     SASConfig("maps", "a.csv"), false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Azure denied permission to write this blob.");
  EXPECT_EQ(unconfirmed->calls,
            (std::vector<std::string>{"head_blob", "upload", "head_blob"}));

  // Overwrite asks nothing first.
  auto over = std::make_shared<ScriptedBackend>();
  ASSERT_TRUE(ClientFor(over).Upload(bg_, httpc::BytesBody("abc"), 3, "",
                                     SASConfig("maps", "a.csv"), true));
  // Even an overwrite is confirmed by a head afterwards.
  EXPECT_EQ(over->calls, (std::vector<std::string>{"upload", "head_blob"}));
}

// If anything were dialled, the port-9 endpoint would fail as unreachable. The access-denied code
// shows the undecodable key was rejected before that.
TEST(BlobClientTest, UnusableAccountKeyFailsBeforeAnyRequest) {
  // Nothing listens on port 9; a request would fail as unreachable.
  Client client;
  client.allow_private = true;
  Config cfg{.account = "acct01", .container = "maps", .blob = "a.csv",
             .endpoint = "http://127.0.0.1:9", .auth_type = "account_key",
             .account_key = "not base64 !!"};
  Status st = client.Upload(ctx::Context::Background(), httpc::BytesBody("x"), 1, "", cfg, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), "azure_blob_access_denied");
  EXPECT_EQ(st.error().message(),
            "Azure authentication failed. Check the SAS token or storage account key.");
}

// With no backend and allow_private false, the strict guard refuses the loopback host with
// url_not_allowed. Preflight's own check refuses a non-http scheme.
TEST(BlobClientTest, LoopbackEndpointRefusedByTheGuard) {
  Client client;  // the real guard
  Config cfg = SASConfig("maps");
  cfg.endpoint = "http://127.0.0.1:10000";
  Result<ProbeResult> probe = client.Probe(ctx::Context::Background(), cfg);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().code(), "url_not_allowed");
  Status st = client.Preflight(ctx::Context::Background(), "ftp://x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), "invalid_azure_blob");
}

// Each case maps an error and an operation to the expected code and message, and none may carry
// details.
TEST(BlobMapErrorTest, Table) {
  const std::string auth = "Azure authentication failed. Check the SAS token or storage account key.";
  const std::string exists = "A blob already exists at this path. Choose overwrite to replace it.";
  struct Case {
    encerr::Error err;
    std::string_view op;
    std::string code;
    std::string message;
  };
  // Notable rows: 400 InvalidHeaderValue counts as failed authentication, and 404 without a code
  // names a container or a blob by operation. An unknown 404 code containing "Container" names the
  // container. 504 and a cancelled context both read as timeouts, and a coded error wrapped by
  // another passes unchanged.
  const std::vector<Case> cases = {
      {ServiceError(404, "BlobNotFound"), kOpDownload, "azure_blob_not_found",
       "The Azure blob was not found."},
      {ServiceError(404, "ContainerNotFound"), kOpHead, "azure_blob_not_found",
       "The Azure container was not found."},
      {ServiceError(409, "BlobAlreadyExists"), kOpUpload, "azure_blob_exists", exists},
      {ServiceError(412, "ConditionNotMet"), "", "azure_blob_exists", exists},
      {ServiceError(403, "AuthenticationFailed"), kOpListAccount, "azure_blob_access_denied",
       auth},
      {ServiceError(400, "InvalidHeaderValue"), kOpUpload, "azure_blob_access_denied", auth},
      {ServiceError(403, "AuthorizationFailure"), kOpListAccount, "azure_blob_list_forbidden",
       "This credential cannot list containers. Enter a container name to continue."},
      {ServiceError(401, ""), kOpDownload, "azure_blob_access_denied", auth},
      {ServiceError(404, ""), kOpListBlobs, "azure_blob_not_found",
       "The Azure container was not found."},
      {ServiceError(404, ""), kOpDownload, "azure_blob_not_found",
       "The Azure blob was not found."},
      {ServiceError(404, "SomeContainerGone"), kOpDownload, "azure_blob_not_found",
       "The Azure container was not found."},
      {ServiceError(504, ""), kOpHead, "timeout", "The Azure Blob request timed out."},
      {ServiceError(503, "ServerBusy"), kOpHead, "azure_blob_unreachable",
       "Azure Blob Storage is unavailable."},
      {ServiceError(400, "Odd"), kOpUpload, "azure_blob_upload_failed",
       "The file could not be uploaded to Azure Blob Storage."},
      {ServiceError(400, "Odd"), kOpDownload, "azure_blob_import_failed",
       "The Azure blob could not be downloaded."},
      {ServiceError(400, "Odd"), kOpListBlobs, "azure_blob_unreachable",
       "Could not reach Azure Blob Storage."},
      {CapExceeded(), kOpDownload, "download_too_large",
       "The Azure blob is larger than the configured download limit."},
      {encerr::Error::Tagged("dial", "connect failed"), kOpUpload, "azure_blob_unreachable",
       "Could not connect to Azure Blob Storage."},
      {encerr::Error("odd"), kOpDownload, "azure_blob_import_failed",
       "The Azure blob could not be downloaded."},
      {encerr::Error::Tagged(std::string(ctx::kCanceled), "gone"), kOpUpload, "timeout",
       "The Azure Blob request timed out."},
      {encerr::Error::Wrap("ctx", encerr::Error::New("url_not_allowed", "no")), kOpHead,
       "url_not_allowed", "no"},
  };
  for (const Case& c : cases) {
    encerr::Error got = MapErrorOp(c.err, c.op);
    EXPECT_EQ(got.code(), c.code) << c.err.Text() << " / " << c.op;
    EXPECT_EQ(got.message(), c.message) << c.err.Text() << " / " << c.op;
    EXPECT_FALSE(got.has_details()) << c.err.Text();
  }
}

// The same 403 code yields a sentence chosen by operation; head gets the generic one.
TEST(BlobPermissionRuleTest, ByOperation) {
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {kOpUpload, "Azure denied permission to write this blob."},
      {kOpDownload, "Azure denied permission to read this blob."},
      {kOpListBlobs, "Azure denied permission to list blobs in this container."},
      {kOpHead,
       "Azure access was denied. Check the SAS token or storage account key, and the container "
       "permissions."},
  };
  for (const auto& [op, message] : cases) {
    encerr::Error got = MapErrorOp(ServiceError(403, "InsufficientAccountPermissions"), op);
    EXPECT_EQ(got.code(), "azure_blob_access_denied") << op;
    EXPECT_EQ(got.message(), message) << op;
  }
}

// The twelve standard header slots follow the verb. A zero Content-Length leaves its slot empty,
// and If-None-Match fills its slot with "*". Then come the x-ms- headers, lowercased and sorted,
// and "/account/path". Last are the query names, lowercased and sorted, with values left
// unescaped.
TEST(SharedKeyTest, CanonicalForm) {
  httpc::Headers h;
  h.Set("x-ms-version", "2021-12-02");
  h.Set("X-Ms-Date", "Wed, 16 Dec 2026 08:00:00 GMT");
  h.Set("Content-Length", "0");
  h.Set("If-None-Match", "*");
  std::string s = SharedKeyStringToSign(
      "GET", h, "acct01", "/maps",
      {{"restype", "container"}, {"comp", "list"}, {"prefix", "a b/"}, {"Marker", "m"}});
  EXPECT_EQ(s,
            "GET\n\n\n\n\n\n\n\n\n*\n\n\n"
            "x-ms-date:Wed, 16 Dec 2026 08:00:00 GMT\nx-ms-version:2021-12-02\n"
            "/acct01/maps\ncomp:list\nmarker:m\nprefix:a b/\nrestype:container");
}

}  // namespace
}  // namespace mirelo::blobstore
