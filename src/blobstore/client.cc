/*
 * Runs Azure Blob operations against a Backend and turns each failure into a coded error with a
 * sentence for the user. Every public method normalizes the Config, runs Preflight, and wraps the
 * context in a timeout before it calls the backend. Connection operations skip Preflight through
 * Prepare when a backend has been injected, but Download and Upload always run it. Backend
 * failures go through MapErrorOp, tagged with the operation. Service answers travel as an Error
 * tagged azure_service whose message ends in "<status> <code>", and AzureCode and HTTPStatus read
 * those two tokens back out of that text.
 */
#include "blobstore/client.h"

#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "objectstore/client.h"
#include "strx/ascii.h"

namespace mirelo::blobstore {
namespace {

using encerr::Error;

constexpr std::string_view kAzureServiceTag = "azure_service";
constexpr std::string_view kCapTag = "blob_too_large";
// 600000 ms is ten minutes, used when the client's own timeout is zero or negative.
constexpr std::chrono::milliseconds kAzureDefaultTimeout{600000};

constexpr char kAuthFailed[] =
    "Azure authentication failed. Check the SAS token or storage account key.";
constexpr char kBlobExists[] =
    "A blob already exists at this path. Choose overwrite to replace it.";
constexpr char kContainerMissing[] = "The Azure container was not found.";
constexpr char kBlobMissing[] = "The Azure blob was not found.";

// A deadline already on the caller's context always wins, so a shorter or longer outer limit is
// never replaced by this one.
ctx::Context AzureOperationContext(const ctx::Context& c, std::chrono::milliseconds timeout) {
  if (c.Deadline()) return c;
  return c.WithTimeout(timeout.count() > 0 ? timeout : kAzureDefaultTimeout);
}

// Clamps the page size to 1..5000, with zero or negative meaning 100: 0 gives 100, 1 gives 1, 7000
// gives 5000.
int32_t PageSize(int32_t asked) {
  if (asked <= 0) return 100;
  return asked > 5000 ? 5000 : asked;
}

Error ContainerRequired() {
  return Error::New("invalid_parameter", "A container name is required.");
}

// Only kOpListAccount gets the azure_blob_list_forbidden code. Probe and ListContainers look for
// that code to treat a refused account listing as a partial success rather than a failure.
Error PermissionDenied(std::string_view op) {
  if (op == kOpUpload) {
    return Error::New("azure_blob_access_denied", "Azure denied permission to write this blob.");
  }
  if (op == kOpDownload) {
    return Error::New("azure_blob_access_denied", "Azure denied permission to read this blob.");
  }
  if (op == kOpListBlobs) {
    return Error::New("azure_blob_access_denied",
                      "Azure denied permission to list blobs in this container.");
  }
  if (op == kOpListAccount) {
    return Error::New("azure_blob_list_forbidden",
                      "This credential cannot list containers. Enter a container name to "
                      "continue.");
  }
  return Error::New("azure_blob_access_denied",
                    "Azure access was denied. Check the SAS token or storage account key, and "
                    "the container permissions.");
}

// The fallback when nothing more specific matched. Any op other than upload or download, the empty
// op included, reads as unreachable.
Error FailedByOp(std::string_view op) {
  if (op == kOpUpload) {
    return Error::New("azure_blob_upload_failed",
                      "The file could not be uploaded to Azure Blob Storage.");
  }
  if (op == kOpDownload) {
    return Error::New("azure_blob_import_failed", "The Azure blob could not be downloaded.");
  }
  return Error::New("azure_blob_unreachable", "Could not reach Azure Blob Storage.");
}

// Unused slots in codes are empty string_views, which the lookup skips, so a rule may list one to
// six codes.
struct CodeRule {
  std::string_view codes[6];
  const char* code;     // null: the permission rule
  const char* message;
};

// The service's error codes, in the order they are looked up.
constexpr CodeRule kCodeRules[] = {
    {{"BlobNotFound", "ResourceNotFound"}, "azure_blob_not_found", kBlobMissing},
    {{"ContainerNotFound"}, "azure_blob_not_found", kContainerMissing},
    {{"ConditionNotMet", "BlobAlreadyExists"}, "azure_blob_exists", kBlobExists},
    {{"AccountIsDisabled", "InvalidHeaderValue", "AuthenticationFailed", "MissingRequiredHeader",
      "InvalidAuthenticationInfo", "NoAuthenticationInformation"},
     "azure_blob_access_denied",
     kAuthFailed},
    {{"AuthorizationFailure", "InsufficientAccountPermissions",
      "AuthorizationPermissionMismatch"},
     nullptr,
     nullptr},
};

// Rules are searched in table order and the first matching service code wins. Only when no code
// matches does the HTTP status decide. Example: 403 with AuthorizationFailure hits the last rule
// and goes to PermissionDenied(op). 404 with an unlisted code during a ListBlobs call reads as a
// missing container.
Error MapServiceAnswer(int status, const std::string& code, std::string_view op) {
  for (const CodeRule& rule : kCodeRules) {
    for (std::string_view c : rule.codes) {
      if (c.empty() || c != code) continue;
      if (rule.code == nullptr) return PermissionDenied(op);
      return Error::New(rule.code, rule.message);
    }
  }
  switch (status) {
    case 401:
      return Error::New("azure_blob_access_denied", kAuthFailed);
    case 403:
      return PermissionDenied(op);
    case 404:
      // A 404 without a known code counts as a missing container for blob listings, or when the
      // code mentions "container" in any case, and otherwise as a missing blob.
      if (op == kOpListBlobs || strx::Lower(code).find("container") != std::string::npos) {
        return Error::New("azure_blob_not_found", kContainerMissing);
      }
      return Error::New("azure_blob_not_found", kBlobMissing);
    case 408:
    case 504:
      return Error::New("timeout", "The Azure Blob request timed out.");
    case 409:
    case 412:
      return Error::New("azure_blob_exists", kBlobExists);
    case 500:
    case 502:
    case 503:
      return Error::New("azure_blob_unreachable", "Azure Blob Storage is unavailable.");
    default:
      return FailedByOp(op);
  }
}

// Walks the cause chain from the outermost error and returns the first link tagged azure_service,
// or null if none has the tag.
const Error* FindService(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->tag() == kAzureServiceTag) return e;
  }
  return nullptr;
}

}  // namespace

// An empty code is written as "-" so the message always ends in two tokens. Example: status 404
// and code "BlobNotFound" give "azure: the service answered 404 BlobNotFound". AzureCode and
// HTTPStatus rely on this exact shape.
Error ServiceError(int status, std::string_view code) {
  return Error::Tagged(std::string(kAzureServiceTag),
                       "azure: the service answered " + std::to_string(status) + " " +
                           std::string(code.empty() ? "-" : code));
}

// Takes the text after the last space and turns "-" back into "". For "… 404 BlobNotFound" this
// gives "BlobNotFound".
std::string AzureCode(const Error& err) {
  const Error* e = FindService(err);
  if (e == nullptr) return "";
  std::string_view text = e->message();
  std::string code(text.substr(text.rfind(' ') + 1));
  return code == "-" ? "" : code;
}

// Reads the token between the last two spaces. In "… answered 404 BlobNotFound", sp points before
// BlobNotFound and before points before 404, so atoi sees "404". It returns 0 when no
// azure_service error is in the chain.
int HTTPStatus(const Error& err) {
  const Error* e = FindService(err);
  if (e == nullptr) return 0;
  std::string_view text = e->message();
  size_t sp = text.rfind(' ');
  size_t before = text.rfind(' ', sp - 1);
  return std::atoi(std::string(text.substr(before + 1, sp - before - 1)).c_str());
}

Error CapExceeded() {
  return Error::Tagged(std::string(kCapTag), "azure: the blob passes the download cap");
}

// Checks run in a fixed order and the first match wins. The order is: encerr::As, then deadline or
// cancel, then the download cap, then a service answer, then an unreachable connection, and
// finally the per-op fallback.
Error MapErrorOp(const Error& err, std::string_view op) {
  if (std::optional<Error> coded = encerr::As(err)) return *coded;
  if (encerr::Is(err, ctx::kDeadlineExceeded) || encerr::Is(err, ctx::kCanceled)) {
    return Error::New("timeout", "The Azure Blob request timed out.");
  }
  if (encerr::Is(err, kCapTag)) {
    return Error::New("download_too_large",
                      "The Azure blob is larger than the configured download limit.");
  }
  if (FindService(err) != nullptr) return MapServiceAnswer(HTTPStatus(err), AzureCode(err), op);
  if (objectstore::Unreachable(err)) {
    return Error::New("azure_blob_unreachable", "Could not connect to Azure Blob Storage.");
  }
  return FailedByOp(op);
}

// With the empty op, PermissionDenied and FailedByOp give their generic sentences.
Error MapError(const Error& err) { return MapErrorOp(err, ""); }

// next and container_list_forbidden are emitted only when set, so a full first page with no more
// results is just {"containers": [...]}.
nlohmann::json ToJSON(const ListContainersResult& r) {
  nlohmann::json containers = nlohmann::json::array();
  for (const ContainerInfo& c : r.containers) containers.push_back({{"name", c.name}});
  nlohmann::json out = {{"containers", std::move(containers)}};
  if (!r.next.empty()) out["next"] = r.next;
  if (r.container_list_forbidden) out["container_list_forbidden"] = true;
  return out;
}

// A size of 0 is left out, so an empty blob shows no size. prefix and next are also left out when
// empty, but prefixes and blobs are always present as arrays.
nlohmann::json ToJSON(const ListBlobsResult& r) {
  nlohmann::json blobs = nlohmann::json::array();
  for (const BlobInfo& b : r.blobs) {
    nlohmann::json blob = {{"name", b.name}};
    if (b.size != 0) blob["size"] = b.size;
    if (!b.last_modified.empty()) blob["last_modified"] = b.last_modified;
    if (b.prefix) blob["prefix"] = true;
    blobs.push_back(std::move(blob));
  }
  nlohmann::json out = nlohmann::json::object();
  if (!r.prefix.empty()) out["prefix"] = r.prefix;
  out["prefixes"] = r.prefixes;
  out["blobs"] = std::move(blobs);
  if (!r.next.empty()) out["next"] = r.next;
  return out;
}

// An empty endpoint or allow_private skips all checks. With an injected HTTP engine, its guard
// replaces ResolvePublicIPs, and a missing guard refuses the connection. The resolved addresses
// are discarded; only whether resolution failed matters.
Status Client::Preflight(const ctx::Context& c, std::string_view endpoint) const {
  if (endpoint.empty() || allow_private) return Ok();
  Result<security::URL> url = security::ParseHTTPURL(endpoint);
  if (!url) {
    return Fail(Error::New("invalid_azure_blob",
                           "The Azure Blob endpoint must be an http or https URL."));
  }
  // An injected engine brings its own guard, which stands for the resolver
  // check as well.
  if (http) {
    if (!http->guard) {
      return Fail(Error::New("azure_blob_unreachable", "Could not connect to Azure Blob Storage."));
    }
    MIRELO_ASSIGN_OR_RETURN(auto ips, http->guard(c, url->Hostname()));
    (void)ips;
    return Ok();
  }
  MIRELO_ASSIGN_OR_RETURN(auto ips, security::ResolvePublicIPs(c, url->Hostname(), lookup));
  (void)ips;
  return Ok();
}

namespace {

// The connection operations' preparation: the connection rules, then the
// preflight unless a replacement backend stands in for the service.
Result<Config> Prepare(const Client& client, const ctx::Context& c, const Config& config) {
  MIRELO_ASSIGN_OR_RETURN(Config conn, NormalizeConnection(config));
  if (!client.backend) MIRELO_RETURN_IF_ERROR(client.Preflight(c, conn.endpoint));
  return conn;
}

// Uses the injected backend when one is set, and otherwise the REST backend.
std::shared_ptr<const Backend> BackendOf(const Client& client) {
  return client.backend ? client.backend : client.RestBackend();
}

}  // namespace

// With a container set, a HEAD on that container is the test. Otherwise a one-entry container
// listing is, and a refusal mapped to azure_blob_list_forbidden still returns success with the
// flag set to true.
Result<ProbeResult> Client::Probe(const ctx::Context& c, const Config& config) const {
  MIRELO_ASSIGN_OR_RETURN(Config conn, Prepare(*this, c, config));
  ctx::Context op = AzureOperationContext(c, timeout);
  std::shared_ptr<const Backend> be = BackendOf(*this);
  if (!conn.container.empty()) {
    Status st = be->HeadContainer(op, conn);
    if (!st) return Fail(MapErrorOp(st.error(), kOpHead));
    return ProbeResult{"Reached container " + conn.container + ".", false};
  }
  Result<ListContainersResult> page = be->ListContainers(op, conn, "", 1);
  if (page) return ProbeResult{"Connected to storage account " + conn.account + ".", false};
  Error mapped = MapErrorOp(page.error(), kOpListAccount);
  if (mapped.code() == "azure_blob_list_forbidden") {
    return ProbeResult{
        "Connected. This credential cannot list containers; enter a container name to browse.",
        true};
  }
  return Fail(std::move(mapped));
}

// When listing is forbidden, the result is empty with container_list_forbidden set. If a container
// is configured, that one container is returned instead, but only after a HEAD confirms it; a
// failed HEAD fails the call.
Result<ListContainersResult> Client::ListContainers(const ctx::Context& c, const Config& config,
                                                    std::string_view marker,
                                                    int32_t page_size) const {
  MIRELO_ASSIGN_OR_RETURN(Config conn, Prepare(*this, c, config));
  ctx::Context op = AzureOperationContext(c, timeout);
  std::shared_ptr<const Backend> be = BackendOf(*this);
  Result<ListContainersResult> page = be->ListContainers(op, conn, marker, PageSize(page_size));
  if (page) return page;
  Error mapped = MapErrorOp(page.error(), kOpListAccount);
  if (mapped.code() != "azure_blob_list_forbidden") return Fail(std::move(mapped));
  ListContainersResult out;
  out.container_list_forbidden = true;
  if (!conn.container.empty()) {
    Status st = be->HeadContainer(op, conn);
    if (!st) return Fail(MapErrorOp(st.error(), kOpHead));
    out.containers.push_back({conn.container});
  }
  return out;
}

Status Client::HeadContainer(const ctx::Context& c, const Config& config) const {
  MIRELO_ASSIGN_OR_RETURN(Config conn, Prepare(*this, c, config));
  // The container check comes after normalization, so it applies to the cleaned-up value.
  if (conn.container.empty()) return Fail(ContainerRequired());
  ctx::Context op = AzureOperationContext(c, timeout);
  Status st = BackendOf(*this)->HeadContainer(op, conn);
  if (!st) return Fail(MapErrorOp(st.error(), kOpHead));
  return Ok();
}

Result<ListBlobsResult> Client::ListBlobs(const ctx::Context& c, const Config& config,
                                          std::string_view prefix, std::string_view marker,
                                          int32_t page_size) const {
  MIRELO_ASSIGN_OR_RETURN(Config conn, Prepare(*this, c, config));
  if (conn.container.empty()) return Fail(ContainerRequired());
  // Stores the normalized prefix in the result so ToJSON echoes it back: the test's "/tree/" comes
  // back as "tree/".
  MIRELO_ASSIGN_OR_RETURN(std::string p, NormalizePrefix(prefix));
  ctx::Context op = AzureOperationContext(c, timeout);
  Result<ListBlobsResult> page =
      BackendOf(*this)->ListBlobs(op, conn, p, marker, PageSize(page_size));
  if (!page) return Fail(MapErrorOp(page.error(), kOpListBlobs));
  page->prefix = p;
  return page;
}

// Uses Normalize rather than Prepare, so Preflight runs even when a backend is injected. A
// max_bytes of zero or less falls back to kDefaultMaxBytes. On success it returns the blob's
// content type.
Result<std::string> Client::Download(const ctx::Context& c, int fd, const Config& config) const {
  MIRELO_ASSIGN_OR_RETURN(Config conn, Normalize(config));
  MIRELO_RETURN_IF_ERROR(Preflight(c, conn.endpoint));
  ctx::Context op = AzureOperationContext(c, timeout);
  Result<std::string> type = BackendOf(*this)->Download(
      op, conn, fd, max_bytes > 0 ? max_bytes : kDefaultMaxBytes);
  if (!type) return Fail(MapErrorOp(type.error(), kOpDownload));
  return type;
}

// Without overwrite, a HEAD runs first: a blob that exists refuses at once, and any error other
// than not-found fails. The overwrite flag is also passed to the backend, so a blob created
// between the HEAD and the write is still refused by the service. A second HEAD after the write
// confirms the blob, and its failure is reported as an upload failure.
Status Client::Upload(const ctx::Context& c, std::shared_ptr<httpc::BodySource> body,
                      int64_t size, std::string_view content_type, const Config& config,
                      bool overwrite) const {
  MIRELO_ASSIGN_OR_RETURN(Config conn, Normalize(config));
  MIRELO_RETURN_IF_ERROR(Preflight(c, conn.endpoint));
  ctx::Context op = AzureOperationContext(c, timeout);
  std::shared_ptr<const Backend> be = BackendOf(*this);
  if (!overwrite) {
    Result<BlobInfo> existing = be->HeadBlob(op, conn);
    if (existing) return Fail(Error::New("azure_blob_exists", kBlobExists));
    Error mapped = MapErrorOp(existing.error(), kOpHead);
    if (mapped.code() != "azure_blob_not_found") return Fail(std::move(mapped));
  }
  Status up = be->Upload(op, conn, std::move(body), size, content_type, overwrite);
  if (!up) return Fail(MapErrorOp(up.error(), kOpUpload));
  Result<BlobInfo> written = be->HeadBlob(op, conn);
  if (!written) return Fail(MapErrorOp(written.error(), kOpUpload));
  return Ok();
}

}  // namespace mirelo::blobstore
