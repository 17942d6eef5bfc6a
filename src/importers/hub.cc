/*
 * Imports one dataset version from the hub into the job's input directory. Materialize refuses a
 * request before any network traffic, in this order: a disabled adapter, a missing job directory,
 * a base URL that fails to normalise, a blank dataset, then a blank token. It then builds a client
 * with ClientFor and streams the download through HubFileSink into a temporary file handled by
 * DownloadIntoInput. ChooseHubFilename names that file from the metadata the download reported.
 * The stored file is then identified with LocateAfterUpload, and an identification failure still
 * returns the origin and partial info alongside the error.
 */
#include "importers/hub.h"

#include <unistd.h>

#include <cerrno>

#include "dataset/location.h"
#include "hubclient/base_url.h"
#include "importers/naming.h"
#include "importers/temp_file.h"
#include "importers/upload.h"
#include "security/filename.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

using encerr::Error;

// Writes the download straight into the temporary file.
class HubFileSink final : public httpc::BodySink {
 public:
  explicit HubFileSink(int fd) : fd_(fd) {}
  // Loops because write may accept only part of a chunk. An EINTR retries the same bytes, and any
  // other negative or zero result fails with an internal error, so the download stops there.
  mirelo::Result<bool> Write(std::string_view chunk) override {
    while (!chunk.empty()) {
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(encerr::WrapInternal());
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  // Borrowed descriptor: the sink never closes it.
  int fd_;
};

// Only the text after the last slash is checked, and a dot anywhere in it counts: "a.b/c" gives
// false, ".hidden" gives true.
bool HasHubExt(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return last.find('.') != std::string_view::npos;
}

}  // namespace

importers::Descriptor Hub::Descriptor() const {
  return {"hub", "Import from Hub", "Download a dataset version from Mirelo Hub",
          !options_.disable};
}

// With a template client, the whole template is kept, including its timeouts, and only its cap is
// replaced, and only when the adapter's max_bytes is positive. For example, a template cap of 5
// with an adapter cap of 64 gives 64. In every case the base URL and token come from the request.
hubclient::Client Hub::ClientFor(const std::string& base_url, const std::string& token) const {
  hubclient::Client c;
  if (options_.http) {
    c = *options_.http;
    if (options_.max_bytes > 0) c.max_bytes = options_.max_bytes;
  } else {
    c.timeout = options_.timeout;
    c.download_timeout = options_.download_timeout;
    c.connect_timeout = options_.connect_timeout;
    c.header_timeout = options_.header_timeout;
    c.max_bytes = options_.max_bytes;
  }
  c.base_url = base_url;
  c.token = token;
  return c;
}

dataset::Origin HubOrigin(std::string_view base_url, const HubRequest& req) {
  dataset::Origin o;
  o.kind = "hub";
  o.url = dataset::RedactURL(base_url);
  o.dataset = strx::Trim(req.dataset);
  o.version = hubclient::NormalizeVersion(req.version);
  o.folder = req.folder;
  return o;
}

std::string ChooseHubFilename(std::string_view download_name, std::string_view dataset,
                              std::string_view content_type, const std::string& path) {
  std::string name = security::SanitizeFilename(download_name);
  // A blank name, or one that sanitises to "upload", falls through to the dataset. For example,
  // "upload" with dataset "parcels" and plain text gives "parcels" with no extension.
  if (!strx::IsBlank(download_name) && name != "upload") {
    if (HasHubExt(name)) return name;
    return name + SniffExt(ReadPrefix(path), content_type);
  }
  std::string base = strx::IsBlank(dataset) ? "upload" : security::SanitizeFilename(dataset);
  // A blank or "upload" dataset becomes "download", so ("", "", zip bytes) yields "download.zip".
  if (base == "upload") base = "download";
  return base + SniffExt(ReadPrefix(path), content_type);
}

Outcome Hub::Materialize(const ctx::Context& c, const Request& req) const {
  if (options_.disable) {
    return Outcome::Failure(Error::New("unsupported_source", "Hub import is not enabled."));
  }
  // Checked before the URL, so an empty job_dir reports an internal error even when other fields
  // are also bad.
  if (req.job_dir.empty()) return Outcome::Failure(encerr::WrapInternal());
  auto base = hubclient::NormalizeBaseURL(req.hub.url);
  if (!base) return Outcome::Failure(base.error());
  // A trimmed and normalised copy, so that the download path and the recorded origin use the same
  // dataset and version values.
  HubRequest hub = req.hub;
  hub.dataset = strx::Trim(hub.dataset);
  hub.version = hubclient::NormalizeVersion(hub.version);
  if (hub.dataset.empty()) {
    return Outcome::Failure(Error::New("invalid_parameter", "A Hub dataset is required."));
  }
  const std::string token = strx::Trim(req.hub.token);
  if (token.empty()) {
    return Outcome::Failure(Error::New("invalid_source", "A personal access token is required."));
  }
  const hubclient::Client client = ClientFor(*base, token);
  hubclient::DownloadMeta meta;
  // The naming callback reads meta, which only the download callback fills. It therefore relies on
  // running after a successful download.
  auto landed = DownloadIntoInput(
      req.job_dir, "hub-",
      [&](int fd) -> Status {
        HubFileSink sink(fd);
        MIRELO_ASSIGN_OR_RETURN(meta,
                                client.DownloadVersion(c, hub.dataset, hub.version, hub.folder,
                                                       &sink));
        return Ok();
      },
      [&](const std::string& tmp) {
        return ChooseHubFilename(meta.filename, hub.dataset, meta.content_type, tmp);
      });
  if (!landed) return Outcome::Failure(landed.error());

  Result result;
  result.origin = HubOrigin(*base, hub);
  // Archives are unpacked under job_dir/extract, while the downloaded file itself stays in the
  // input directory.
  auto located = dataset::LocateAfterUpload(landed->path, req.job_dir + "/extract", landed->name,
                                            req.zip, req.catalog);
  if (!located) {
    // The file remains stored, so the caller gets its path, name and size together with the
    // identification error.
    result.info = std::make_shared<dataset::Info>(PartialInfo(landed->path, landed->name));
    return Outcome{std::move(result), located.error()};
  }
  result.info = std::make_shared<dataset::Info>(std::move(*located));
  return Outcome::Success(std::move(result));
}

}  // namespace mirelo::importers
