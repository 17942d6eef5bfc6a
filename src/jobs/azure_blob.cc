// The conversion-job service's Azure Blob operations: a job from one blob,
// and the container and blob pickers of a source definition, all with the
// client settings of the registered Azure Blob adapter.
#include <nlohmann/json.hpp>

#include "dataset/origin.h"
#include "gdal/runtime.h"
#include "jobs/service.h"
#include "jsonx/marshal.h"
#include "source/kinds_storage.h"
#include "source/wipe.h"
#include "strx/ascii.h"

namespace mirelo::jobs {
namespace {

// A text member of a request's configuration; empty when it is missing or
// unreadable.
std::string AzureSelectionText(const source::Spec* spec, std::string_view key) {
  // Parsing does not throw because exceptions are off; unparsable text gives a discarded value,
  // which then fails the object check.
  if (spec == nullptr || spec->configuration.empty()) return "";
  nlohmann::json cfg = nlohmann::json::parse(spec->configuration, nullptr, false);
  if (!cfg.is_object()) return "";
  const nlohmann::json* v = jsonx::FindFold(cfg, key);
  if (v == nullptr || !v->is_string()) return "";
  return v->get<std::string>();
}

// Callers run this after each client call, on success and on failure alike, so the connection's
// secrets do not outlive the call.
void WipeAzureCredential(blobstore::Config& c) {
  source::WipeText(c.sas_token);
  source::WipeText(c.account_key);
}

}  // namespace

JobOutcome Service::InspectAzureBlob(const Call& call, const blobstore::Config& request) {
  auto adapter = RegisteredAzureBlob();
  const security::ZipLimits zip{static_cast<int>(cfg_.max_zip_files), cfg_.max_uncompressed};
  // This runs inside the job directory that the remote helper creates. The copy of the request
  // that holds the credentials is wiped as soon as Materialize returns, whatever the outcome.
  auto step = [&](const std::string& dir) {
    importers::Request req;
    req.job_dir = dir;
    req.azureblob = request;
    // Without a GDAL runtime the adapter gets a null catalog.
    req.catalog = gdal_ != nullptr ? gdal_->Catalog() : nullptr;
    req.zip = zip;
    importers::Outcome out = adapter->Materialize(call.ctx(), req);
    WipeAzureCredential(req.azureblob);
    return out;
  };
  // Describes the source when the import fails before the adapter does;
  // the endpoint loses any query (a pasted SAS) on the way.
  dataset::Origin seed;
  seed.kind = "azureblob";
  seed.url = dataset::AzureBlobURL(request.account, request.container, request.blob);
  seed.account = strx::Trim(request.account);
  seed.bucket = strx::Trim(request.container);
  std::string blob = strx::Trim(request.blob);
  // A single leading slash is dropped, so "/a/b.tif" is recorded with the key "a/b.tif".
  if (blob.starts_with('/')) blob.erase(0, 1);
  seed.key = blob;
  seed.endpoint = dataset::RedactURL(blobstore::ServiceURL(request));
  // Only a job that was created goes on to FinishInspect; a failed creation is returned as it is.
  JobOutcome created = remote_->CreateFromAdapter(call, step, seed);
  if (!created.ok()) return created;
  return remote_->FinishInspect(call, created.job);
}

Result<blobstore::ListContainersResult> Service::ListAzureContainers(const Call& call,
                                                                     const source::Spec* spec,
                                                                     std::string_view marker,
                                                                     int32_t page_size) {
  MIRELO_ASSIGN_OR_RETURN(source::Parsed resolved, sources_->ParseSource(call, spec, false));
  const std::string container = strx::Trim(AzureSelectionText(spec, "container"));
  Result<blobstore::Config> conn = source::AzureBlobConnection(resolved.spec, resolved.secrets);
  // The parsed secrets are cleared before the connection result is checked, so they are gone on
  // both the error path and the success path.
  resolved.secrets.Clear();
  if (!conn) return Fail(conn.error());
  // A container named in the request's own configuration, once trimmed, overrides the one in the
  // resolved connection.
  if (!container.empty()) conn->container = container;
  auto listed = RegisteredAzureBlob()->Client().ListContainers(call.ctx(), *conn, marker,
                                                               page_size);
  WipeAzureCredential(*conn);
  return listed;
}

Result<blobstore::ListBlobsResult> Service::ListAzureBlobs(const Call& call,
                                                           const source::Spec* spec,
                                                           std::string_view prefix,
                                                           std::string_view marker,
                                                           int32_t page_size) {
  MIRELO_ASSIGN_OR_RETURN(source::Parsed resolved, sources_->ParseSource(call, spec, false));
  const std::string container = strx::Trim(AzureSelectionText(spec, "container"));
  // The configured prefix is not trimmed, unlike the container name.
  const std::string configured_prefix = AzureSelectionText(spec, "prefix");
  Result<blobstore::Config> conn = source::AzureBlobConnection(resolved.spec, resolved.secrets);
  resolved.secrets.Clear();
  if (!conn) return Fail(conn.error());
  if (!container.empty()) conn->container = container;
  // Listing blobs needs a container after the override. The credential is wiped before this early
  // return, just as it is after the listing.
  if (strx::TrimSpace(conn->container).empty()) {
    WipeAzureCredential(*conn);
    return Fail(encerr::Error::New("invalid_parameter", "A container name is required."));
  }
  // An explicit prefix wins. An empty one falls back to the configured prefix, so a prefix of ""
  // with "tiles/" configured lists under "tiles/".
  auto listed = RegisteredAzureBlob()->Client().ListBlobs(
      call.ctx(), *conn, prefix.empty() ? std::string_view(configured_prefix) : prefix, marker,
      page_size);
  WipeAzureCredential(*conn);
  return listed;
}

}  // namespace mirelo::jobs
