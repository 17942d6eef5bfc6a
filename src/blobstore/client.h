// The Azure Blob Storage client: tests a connection, lists containers and
// blobs one page at a time, checks a container, downloads one blob under a
// byte cap and uploads one blob (create-only unless asked to overwrite,
// confirmed afterwards). Every operation normalises its Config first,
// passes the strict address guard unless an engine configuration is
// injected, and runs under a time limit. Failures are coded errors chosen
// by the operation that failed (MapErrorOp); none carries a credential or a
// request URL, whose query may hold a SAS token.
#ifndef MIRELO_BLOBSTORE_CLIENT_H_
#define MIRELO_BLOBSTORE_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "blobstore/settings.h"
#include "ctx/context.h"
#include "encerr/result.h"
#include "httpc/body.h"
#include "httpc/client.h"
#include "security/guard.h"

namespace mirelo::blobstore {

inline constexpr int64_t kDefaultMaxBytes = 268435456;  // 256 MiB
// The REST API version every request is signed and sent with.
inline constexpr std::string_view kAPIVersion = "2021-12-02";

struct ContainerInfo {
  std::string name;
  bool operator==(const ContainerInfo&) const = default;
};

struct ListContainersResult {
  std::vector<ContainerInfo> containers;
  std::string next;  // marker of the next page; empty on the last
  bool container_list_forbidden = false;
};

struct BlobInfo {
  std::string name;
  int64_t size = 0;
  std::string last_modified;  // RFC 3339 UTC, whole seconds; may be empty
  bool prefix = false;
  bool operator==(const BlobInfo&) const = default;
};

struct ListBlobsResult {
  std::string prefix;                 // the normalised prefix listed
  std::vector<std::string> prefixes;  // virtual folders, service order
  std::vector<BlobInfo> blobs;
  std::string next;
};

struct ProbeResult {
  std::string message;
  bool container_list_forbidden = false;
};

// {"containers": [{"name"}], "next"?, "container_list_forbidden"?}
nlohmann::json ToJSON(const ListContainersResult& r);
// {"prefix"?, "prefixes": [...], "blobs": [{"name", "size"?,
// "last_modified"?, "prefix"?}], "next"?}; lists are [] when empty.
nlohmann::json ToJSON(const ListBlobsResult& r);

// The storage calls behind the operations; every Config is normalised.
// Failures are plain errors (ServiceError for an error answer, the cap
// sentinel, transport failures) that the operations map.
class Backend {
 public:
  virtual ~Backend() = default;
  // Writes the whole blob into fd through a cap (refusing a chunk that
  // would pass it); returns the content type.
  virtual Result<std::string> Download(const ctx::Context& c, const Config& config, int fd,
                                       int64_t cap) const = 0;
  virtual Result<BlobInfo> HeadBlob(const ctx::Context& c, const Config& config) const = 0;
  virtual Status HeadContainer(const ctx::Context& c, const Config& config) const = 0;
  virtual Result<ListBlobsResult> ListBlobs(const ctx::Context& c, const Config& config,
                                            std::string_view prefix, std::string_view marker,
                                            int32_t page_size) const = 0;
  virtual Result<ListContainersResult> ListContainers(const ctx::Context& c,
                                                      const Config& config,
                                                      std::string_view marker,
                                                      int32_t page_size) const = 0;
  // Without overwrite the write is conditional on no blob existing.
  virtual Status Upload(const ctx::Context& c, const Config& config,
                        std::shared_ptr<httpc::BodySource> body, int64_t size,
                        std::string_view content_type, bool overwrite) const = 0;
};

// Settings of one use of the package; zero fields take their defaults. A
// plain value: operations may run on many threads at once.
struct Client {
  // Switches the address guard off (no preflight, plain dialling).
  bool allow_private = false;
  int64_t max_bytes = 0;                         // 256 MiB
  std::chrono::milliseconds timeout{0};          // 600 s without a deadline
  std::chrono::milliseconds connect_timeout{0};  // 10 s, also TLS
  std::chrono::milliseconds header_timeout{0};   // 30 s
  security::LookupIP lookup;                     // empty: system resolver
  // A prepared engine configuration used unchanged for every request (its
  // guard replaces the preflight's resolver check too: tests inject one).
  std::optional<httpc::Options> http;
  // Replaces the REST implementation (tests); the preflight of the
  // connection operations is then skipped.
  std::shared_ptr<const Backend> backend;

  // "Reached container <c>." with a container; without one a one-entry
  // container listing, which a credential that may not list containers
  // passes with ContainerListForbidden set.
  Result<ProbeResult> Probe(const ctx::Context& c, const Config& config) const;
  // One page (page size 100 when <= 0, at most 5000). A credential that may
  // not list containers gives the configured container alone (after a
  // check) or none, with ContainerListForbidden set.
  Result<ListContainersResult> ListContainers(const ctx::Context& c, const Config& config,
                                              std::string_view marker, int32_t page_size) const;
  Status HeadContainer(const ctx::Context& c, const Config& config) const;
  // One page of the virtual folders and blobs directly under prefix.
  Result<ListBlobsResult> ListBlobs(const ctx::Context& c, const Config& config,
                                    std::string_view prefix, std::string_view marker,
                                    int32_t page_size) const;
  // Writes the blob into fd and returns its content type; on failure fd
  // keeps what was written (at most the cap).
  Result<std::string> Download(const ctx::Context& c, int fd, const Config& config) const;
  // body must be replayable for the one retry. Without overwrite an
  // existing blob gives "azure_blob_exists" before anything is sent.
  Status Upload(const ctx::Context& c, std::shared_ptr<httpc::BodySource> body, int64_t size,
                std::string_view content_type, const Config& config, bool overwrite) const;
  // Refuses an endpoint that is not an http(s) URL ("invalid_azure_blob")
  // or whose host the guard blocks.
  Status Preflight(const ctx::Context& c, std::string_view endpoint) const;
  // Creates the configured container (test set-up of peers).
  Status CreateContainer(const ctx::Context& c, const Config& config) const;

  // The REST implementation with this client's transport settings.
  std::shared_ptr<const Backend> RestBackend() const;
};

// The operation names of MapErrorOp.
inline constexpr std::string_view kOpHead = "head";
inline constexpr std::string_view kOpListAccount = "list_account";
inline constexpr std::string_view kOpListBlobs = "list_blobs";
inline constexpr std::string_view kOpDownload = "download";
inline constexpr std::string_view kOpUpload = "upload";

// The coded error of a failure of operation op (see client.cc); a coded
// error passes unchanged.
encerr::Error MapErrorOp(const encerr::Error& err, std::string_view op);
// MapErrorOp with no operation.
encerr::Error MapError(const encerr::Error& err);

// The failure of a request the service answered with an error status and
// code; AzureCode and HTTPStatus read them back from anywhere in a chain.
encerr::Error ServiceError(int status, std::string_view code);
std::string AzureCode(const encerr::Error& err);
int HTTPStatus(const encerr::Error& err);
// The internal failure of a download cut off at the cap.
encerr::Error CapExceeded();

}  // namespace mirelo::blobstore

#endif  // MIRELO_BLOBSTORE_CLIENT_H_
