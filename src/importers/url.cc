#include "importers/url.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "dataset/location.h"
#include "importers/naming.h"
#include "importers/temp_file.h"
#include "importers/upload.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

using encerr::Error;

Error NotEnabled() { return Error::New("unsupported_source", "URL import is not enabled."); }
Error RedirectRefused() {
  return Error::New("url_redirect_not_allowed", "The redirect target is not allowed.");
}

}  // namespace

Error ServiceRefusal(std::string_view kind) {
  std::string message;
  if (kind == "featureserver") {
    message =
        "This URL is an ArcGIS FeatureServer, not a downloadable file. Use FeatureServer import.";
  } else if (kind == "mapserver") {
    message = "This URL is an ArcGIS MapServer, not a downloadable file.";
  } else {
    message =
        "This URL is a WFS or OGC API Features service, not a downloadable file. Use the OGC "
        "Features source.";
  }
  return Error::New("unsupported_source", std::move(message), {{"kind", std::string(kind)}});
}

importers::Descriptor URL::Descriptor() const {
  return {"url", "Import from URL", "Download a spatial dataset over HTTP or HTTPS",
          !options_.disable};
}

PublicClientSettings URL::ClientSettings() const {
  PublicClientSettings s;
  s.allow_private = options_.allow_private;
  s.connect_timeout = options_.connect_timeout;
  s.header_timeout = options_.header_timeout;
  s.max_redirects = options_.max_redirects;
  s.lookup = options_.lookup;
  s.guard = options_.guard;
  return s;
}

Status URL::ValidateRedirect(const ctx::Context& c, const security::URL& next) const {
  if (std::string kind = ServiceKind(&next); !kind.empty()) return Fail(ServiceRefusal(kind));
  auto parsed = security::ParseHTTPURL(next.String());
  if (!parsed) return Fail(RedirectRefused());
  if (options_.allow_private) return Ok();
  httpc::DialGuard guard = PublicGuard(ClientSettings());
  auto ips = guard(c, parsed->Hostname());
  if (ips) return Ok();
  if (encerr::HasCode(ips.error(), "url_not_allowed")) return Fail(RedirectRefused());
  return Fail(ips.error());
}

httpc::Client URL::HTTPClient() const {
  PublicClientSettings s = ClientSettings();
  URL self = *this;
  s.validator = [self](const ctx::Context& c, const security::URL& next) {
    return self.ValidateRedirect(c, next);
  };
  return NewPublicHTTPClient(s);
}

mirelo::Result<FetchedFile> URL::Download(const ctx::Context& c, std::string_view address,
                                          int fd) const {
  httpc::Client client = options_.http ? *options_.http : HTTPClient();
  return importers::Download(c, client, address, fd,
                             {options_.download_timeout, options_.max_bytes});
}

mirelo::Result<security::URL> URL::Check(const ctx::Context& c, std::string_view address) const {
  MIRELO_ASSIGN_OR_RETURN(security::URL url, security::ParseHTTPURL(address));
  if (std::string kind = ServiceKind(&url); !kind.empty()) return Fail(ServiceRefusal(kind));
  if (!options_.allow_private) {
    auto ips = PublicGuard(ClientSettings())(c, url.Hostname());
    if (!ips) return Fail(ips.error());
  }
  return url;
}

Outcome URL::Materialize(const ctx::Context& c, const Request& req) const {
  if (options_.disable) return Outcome::Failure(NotEnabled());
  if (req.job_dir.empty()) return Outcome::Failure(encerr::WrapInternal());
  auto url = Check(c, req.url);
  if (!url) return Outcome::Failure(url.error());
  std::string address = url->String();

  std::optional<FetchedFile> fetched;
  auto landed = DownloadIntoInput(
      req.job_dir, "url-",
      [&](int fd) -> Status {
        MIRELO_ASSIGN_OR_RETURN(fetched, Download(c, address, fd));
        return Ok();
      },
      [&](const std::string& tmp) {
        return ChooseFilename(fetched->disposition, &*url, fetched->content_type, tmp);
      });
  if (!landed) return Outcome::Failure(landed.error());
  const std::string& name = landed->name;
  const std::string& final_path = landed->path;

  Result result;
  result.origin.kind = "url";
  result.origin.url = dataset::RedactURL(address);
  result.origin.content_type = strx::Trim(fetched->content_type);
  auto info = dataset::LocateAfterUpload(final_path, req.job_dir + "/extract", name, req.zip,
                                         req.catalog);
  if (!info) {
    result.info = std::make_shared<dataset::Info>(PartialInfo(final_path, name));
    return Outcome{std::move(result), info.error()};
  }
  result.info = std::make_shared<dataset::Info>(std::move(*info));
  return Outcome::Success(std::move(result));
}

Status URL::Probe(const ctx::Context& parent, std::string_view address) const {
  if (options_.disable) return Fail(NotEnabled());
  MIRELO_ASSIGN_OR_RETURN(security::URL url, Check(parent, address));
  httpc::Client client = options_.http ? *options_.http : HTTPClient();
  auto budget = options_.header_timeout.count() > 0 ? options_.header_timeout
                                                    : std::chrono::milliseconds(30000);
  ctx::Context c = parent.WithTimeout(budget);

  auto send = [&](const char* method) -> Status {
    httpc::Request req;
    req.method = method;
    req.url = url.String();
    req.headers.Set("User-Agent", kUserAgent);
    req.headers.Set("Accept", "*/*");
    bool get = std::string_view(method) == "GET";
    if (get) req.headers.Set("Range", "bytes=0-0");
    httpc::StringSink sink(get ? 1 : 64);
    auto resp = client.Do(c, req, &sink);
    if (!resp) {
      if (encerr::Is(resp.error(), httpc::kBadRequest)) {
        return Fail(Error::New("invalid_url", "The URL is not valid."));
      }
      return Fail(MapFetchError(resp.error()));
    }
    if (resp->status < 200 || resp->status > 399) {
      return Fail(Error::New("download_failed", "The remote file could not be downloaded."));
    }
    return Ok();
  };
  if (send("HEAD")) return Ok();
  return send("GET");
}

}  // namespace mirelo::importers
