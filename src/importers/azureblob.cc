/*
 * Implements the "azureblob" adapter on top of the blobstore client. Materialize normalises the
 * request's blob settings and streams the blob through DownloadIntoInput into the job's input
 * directory. It names the file from the blob name and the response content type, fills an origin
 * whose endpoint has the SAS token removed, and identifies the stored file. Client builds a
 * blobstore client from the adapter's options on each call, so downloads, listings and source
 * tests share one configuration.
 */
#include "importers/azureblob.h"

#include <errno.h>
#include <stdio.h>

#include "dataset/location.h"
#include "importers/naming.h"
#include "importers/s3.h"
#include "importers/temp_file.h"
#include "importers/upload.h"
#include "storage/fsutil.h"

namespace mirelo::importers {

importers::Descriptor AzureBlob::Descriptor() const {
  return {"azureblob", "Import from Azure Blob Storage", "Download a blob from Azure Blob Storage",
          !options_.disable};
}

// Options are copied unchanged into a new client on each call, zeros included.
blobstore::Client AzureBlob::Client() const {
  blobstore::Client c;
  c.allow_private = options_.allow_private;
  c.max_bytes = options_.max_bytes;
  c.timeout = options_.timeout;
  c.connect_timeout = options_.connect_timeout;
  c.header_timeout = options_.header_timeout;
  c.lookup = options_.lookup;
  c.http = options_.http;
  c.backend = options_.backend;
  return c;
}

std::string ChooseAzureFilename(std::string_view blob, std::string_view content_type,
                                const std::string& path) {
  // Blob names follow the same naming rules as S3 keys, so the S3 chooser does the work.
  return ChooseS3Filename(blob, content_type, path);
}

Outcome AzureBlob::Materialize(const ctx::Context& c, const Request& req) const {
  if (options_.disable) {
    return Outcome::Failure(
        encerr::Error::New("unsupported_source", "Azure Blob import is not enabled."));
  }
  // Checked after the disable flag, so a disabled adapter reports that first even when there is no
  // job directory.
  if (req.job_dir.empty()) return Outcome::Failure(encerr::WrapInternal());
  auto config = blobstore::Normalize(req.azureblob);
  if (!config) return Outcome::Failure(config.error());

  std::string content_type;
  // The download callback stores the response content type in content_type and the naming callback
  // then reads it, so this relies on the naming callback running after the download.
  auto landed = DownloadIntoInput(
      req.job_dir, "azure-",
      [&](int fd) -> Status {
        MIRELO_ASSIGN_OR_RETURN(content_type, Client().Download(c, fd, *config));
        return Ok();
      },
      [&](const std::string& tmp) { return ChooseAzureFilename(config->blob, content_type, tmp); });
  if (!landed) return Outcome::Failure(landed.error());
  const std::string& name = landed->name;
  const std::string& final_path = landed->path;

  Result result;
  result.origin.kind = "azureblob";
  result.origin.url = dataset::AzureBlobURL(config->account, config->container, config->blob);
  result.origin.bucket = config->container;
  result.origin.key = config->blob;
  // A SAS token may sit in a pasted endpoint; the origin never keeps it.
  result.origin.endpoint = dataset::RedactURL(blobstore::ServiceURL(*config));
  result.origin.account = config->account;
  // If identification fails, the saved file is still returned as a partial Info together with the
  // error, the third Outcome form.
  auto info = dataset::LocateAfterUpload(final_path, req.job_dir + "/extract", name, req.zip,
                                         req.catalog);
  if (!info) {
    result.info = std::make_shared<dataset::Info>(PartialInfo(final_path, name));
    return Outcome{std::move(result), info.error()};
  }
  result.info = std::make_shared<dataset::Info>(std::move(*info));
  return Outcome::Success(std::move(result));
}

}  // namespace mirelo::importers
