// The "azureblob" adapter: downloads one blob from Azure Blob Storage into
// the job's input directory, names it from the blob name and first bytes,
// and identifies it. The protocol work is the blobstore client's.
#ifndef MIRELO_IMPORTERS_AZUREBLOB_H_
#define MIRELO_IMPORTERS_AZUREBLOB_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "blobstore/client.h"
#include "importers/adapter.h"

namespace mirelo::importers {

struct AzureBlobOptions {
  bool disable = false;
  // Skip the address guard. Never set by the server.
  bool allow_private = false;
  int64_t max_bytes = 0;                         // zero: 256 MiB
  std::chrono::milliseconds timeout{0};          // zero: 600 s
  std::chrono::milliseconds connect_timeout{0};  // zero: 10 s
  std::chrono::milliseconds header_timeout{0};   // zero: 30 s
  security::LookupIP lookup;
  // An engine configuration replacing the guarded one (tests inject a
  // guard here). Never set by the server.
  std::optional<httpc::Options> http;
  // Replaces the REST backend (tests). Never set by the server.
  std::shared_ptr<const blobstore::Backend> backend;
};

class AzureBlob final : public Adapter {
 public:
  AzureBlob() = default;
  explicit AzureBlob(AzureBlobOptions options) : options_(std::move(options)) {}
  importers::Descriptor Descriptor() const override;
  std::string Kind() const override { return "azureblob"; }
  // Downloads req.azureblob into a temporary "azure-*" file of the input
  // directory (removed on every failure), renames it to its chosen name and
  // identifies it.
  Outcome Materialize(const ctx::Context& c, const Request& req) const override;
  // The blobstore client with this adapter's settings, also used for
  // listings, source tests and deliveries.
  blobstore::Client Client() const;
  const AzureBlobOptions& options() const { return options_; }

 private:
  AzureBlobOptions options_;
};

// The file name of a downloaded blob, by the rules of S3 object names:
// folder/sub/roads.geojson is roads.geojson, a name without extension gets
// the sniffed one, "upload" or nothing gives "download" plus an extension.
std::string ChooseAzureFilename(std::string_view blob, std::string_view content_type,
                                const std::string& path);

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_AZUREBLOB_H_
