/*
 * Imports one object from an S3-compatible store. Materialize normalises req.s3 and streams the
 * object, through the objectstore client built by Client, into a temporary file in the job's input
 * directory. It then picks the final name with ChooseS3Filename and identifies the file with
 * dataset::LocateAfterUpload. The download callback stores the content type that the naming
 * callback reads, so DownloadIntoInput must call them in that order.
 */
#include "importers/s3.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "dataset/location.h"
#include "importers/naming.h"
#include "importers/temp_file.h"
#include "importers/upload.h"
#include "security/filename.h"
#include "storage/fsutil.h"

namespace mirelo::importers {
namespace {

// True only when a dot is neither the first nor the last character: "roads.csv" counts, while
// ".env" and "roads." do not.
bool HasExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < name.size();
}

}  // namespace

importers::Descriptor S3::Descriptor() const {
  return {"s3", "Import from S3",
          "Download an object from AWS S3 or an S3-compatible endpoint",
          !options_.disable};
}

// Copies the settings field by field. Zero limits and timeouts are passed on unchanged for the
// client to interpret.
objectstore::Client S3::Client() const {
  objectstore::Client c;
  c.allow_private = options_.allow_private;
  c.max_bytes = options_.max_bytes;
  c.timeout = options_.timeout;
  c.connect_timeout = options_.connect_timeout;
  c.header_timeout = options_.header_timeout;
  c.lookup = options_.lookup;
  c.http = options_.http;
  return c;
}

// Trace "dir\\sub\\roads" over a file whose first bytes sniff as zip: the separators become "/",
// and the last part "roads" has no extension, so the sniffed one is appended, giving "roads.zip".
// A key "folder/" has an empty last part and falls through to "download" plus an extension.
std::string ChooseS3Filename(std::string_view key, std::string_view content_type,
                             const std::string& path) {
  std::string k(key);
  std::replace(k.begin(), k.end(), '\\', '/');
  size_t slash = k.rfind('/');
  std::string name =
      security::SanitizeFilename(slash == std::string::npos ? k : k.substr(slash + 1));
  std::string sniffed = SniffExt(ReadPrefix(path), content_type);
  if (!name.empty() && name != "upload") {
    if (HasExtension(name)) return name;
    return name + sniffed;
  }
  if (!sniffed.empty()) return "download" + sniffed;
  return "download" + ExtFromContentType(content_type);
}

Outcome S3::Materialize(const ctx::Context& c, const Request& req) const {
  if (options_.disable) {
    return Outcome::Failure(
        encerr::Error::New("unsupported_source", "S3 import is not enabled."));
  }
  // An empty job directory is treated as an internal error, not a user error.
  if (req.job_dir.empty()) return Outcome::Failure(encerr::WrapInternal());
  auto config = objectstore::Normalize(req.s3);
  if (!config) return Outcome::Failure(config.error());

  std::string content_type;
  auto landed = DownloadIntoInput(
      req.job_dir, "s3-",
      [&](int fd) -> Status {
        MIRELO_ASSIGN_OR_RETURN(content_type, Client().Download(c, fd, *config));
        return Ok();
      },
      [&](const std::string& tmp) { return ChooseS3Filename(config->key, content_type, tmp); });
  if (!landed) return Outcome::Failure(landed.error());
  const std::string& name = landed->name;
  const std::string& final_path = landed->path;

  Result result;
  result.origin.kind = "s3";
  result.origin.url = dataset::S3ObjectURL(config->bucket, config->key);
  result.origin.bucket = config->bucket;
  result.origin.key = config->key;
  // Only a redacted endpoint is stored, so credentials in the endpoint URL do not reach the
  // origin.
  result.origin.endpoint = dataset::RedactURL(config->endpoint);
  result.origin.region = config->region;
  auto info = dataset::LocateAfterUpload(final_path, req.job_dir + "/extract", name, req.zip,
                                         req.catalog);
  // Outcome carries both a result and an error here. When identification fails, the downloaded
  // file is kept and described by PartialInfo alongside the error.
  if (!info) {
    result.info = std::make_shared<dataset::Info>(PartialInfo(final_path, name));
    return Outcome{std::move(result), info.error()};
  }
  result.info = std::make_shared<dataset::Info>(std::move(*info));
  return Outcome::Success(std::move(result));
}

}  // namespace mirelo::importers
