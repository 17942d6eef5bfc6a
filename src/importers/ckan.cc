/*
 * Serves the CKAN adapter. Discover, SearchDatasets and GetDataset build a ckan::Client for each
 * request and pass on its answers. Materialize resolves one resource to a link, downloads it into
 * the job's input directory, names the file and locates a dataset in it. The API token is sent
 * only when the link's host matches the portal's, and download errors come back with the token and
 * URL redacted.
 */
#include "importers/ckan.h"

#include <errno.h>
#include <stdio.h>

#include <nlohmann/json.hpp>

#include "ckan/resources.h"
#include "dataset/location.h"
#include "importers/catalogue_link.h"
#include "importers/http.h"
#include "importers/naming.h"
#include "importers/temp_file.h"
#include "importers/upload.h"
#include "importers/url.h"
#include "redact/redact.h"
#include "security/filename.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

using encerr::Error;

Error CKANDisabled() { return Error::New("unsupported_source", "CKAN import is not enabled."); }
Error ResourceNotHTTP() {
  return Error::New("invalid_ckan", "This resource is not a downloadable HTTP URL.");
}

// Backslashes become slashes before the split, so "dir\\roads.shp" gives "roads.shp"; the
// sanitized result may still be empty.
std::string CKANLastElement(std::string_view name) {
  std::string n(strx::TrimSpace(name));
  std::replace(n.begin(), n.end(), '\\', '/');
  size_t slash = n.rfind('/');
  return security::SanitizeFilename(slash == std::string::npos ? n : n.substr(slash + 1));
}

// An error that encerr::As cannot read passes through unchanged. Otherwise the message (or the
// code, when the message is empty) has the token redacted if the token has at least four
// characters, and a string url detail goes through RedactURL.
Error MapCKANDownloadError(const Error& err, const std::string& token) {
  auto coded = encerr::As(err);
  if (!coded) return err;
  Error out = *coded;
  std::string text = out.message().empty() ? out.code() : out.message();
  if (token.size() >= 4) {
    std::vector<std::string_view> secrets = {token};
    text = redact::Redact(text, secrets);
  }
  out.set_message(text);
  if (out.has_details() && out.details().contains("url") && out.details()["url"].is_string()) {
    out.SetDetail("url", dataset::RedactURL(out.details()["url"].get<std::string>()));
  }
  return out;
}

struct CKANHref {
  std::string link;
  bool dump = false;
};

// The cases are tried in order. A resource that LooksDownloadable accepts keeps its url, and a
// datastore dump gets DumpURL(portal, id). Any other resource keeps its url only if it parses as
// HTTP and its trimmed, lowercased type or format names no service. For example, format " WMS "
// fails with invalid_ckan.
mirelo::Result<CKANHref> ResourceHref(const std::string& portal, const ckan::Resource& r) {
  if (ckan::LooksDownloadable(r)) return CKANHref{r.url, false};
  if (ckan::UseDatastoreDump(r)) {
    MIRELO_ASSIGN_OR_RETURN(std::string dump, ckan::DumpURL(portal, r.id));
    return CKANHref{dump, true};
  }
  std::string type = strx::Lower(strx::TrimSpace(r.resource_type));
  std::string format = strx::Lower(strx::TrimSpace(r.format));
  bool service = type == "api" || format == "api" || format == "wms" || format == "wfs" ||
                 format == "wcs";
  if (!strx::IsBlank(r.url) && security::ParseHTTPURL(strx::TrimSpace(r.url)) && !service) {
    return CKANHref{r.url, false};
  }
  return Fail(Error::New("invalid_ckan", "This CKAN resource is not a downloadable dataset."));
}

}  // namespace

std::string ChooseCKANFilename(std::string_view disposition, const security::URL* link,
                               std::string_view content_type, const std::string& path,
                               std::string_view hint, std::string_view format) {
  if (std::string named = FilenameFromDisposition(disposition); !named.empty()) return named;
  std::string ext = ckan::ExtForFormat(format);
  std::string h = CKANLastElement(hint);
  // A hint that reduces to "upload" counts as no hint. "roads.tif" is kept as is; "roads" gets the
  // format's extension, or falls through to the link when no extension is known.
  if (!h.empty() && h != "upload") {
    if (LastElementHasExt(h)) return h;
    if (!ext.empty()) return h + ext;
  }
  // Trailing slashes are dropped first, so ".../abc/" yields "abc". An element that already has an
  // extension is left to ChooseFilename rather than getting a second one.
  if (!ext.empty() && link != nullptr) {
    std::string p = link->path;
    while (!p.empty() && p.back() == '/') p.pop_back();
    std::string last = security::SanitizeFilename(p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1));
    if (!last.empty() && last != "upload" && !LastElementHasExt(last)) return last + ext;
  }
  return ChooseFilename(disposition, link, content_type, path);
}

importers::Descriptor CKAN::Descriptor() const {
  return {"ckan", "Import from CKAN", "Discover a CKAN resource and import it as a Quarvel dataset",
          true};
}

// An injected new_client replaces everything below. Portal answers are capped by
// CatalogueAnswerCap: max_bytes 0 gives 8388608, and 1000 gives 1000. download_timeout is not used
// here.
ckan::Client CKAN::Client(const CKANRequest& req) const {
  if (options_.new_client) return options_.new_client(req);
  ckan::Client c;
  c.url = req.url;
  c.auth = {req.auth_type, req.password};
  c.allow_private = options_.allow_private;
  c.max_bytes = CatalogueAnswerCap(options_.max_bytes);
  c.timeout = options_.timeout;
  c.connect_timeout = options_.connect_timeout;
  c.header_timeout = options_.header_timeout;
  c.max_redirects = options_.max_redirects;
  c.lookup = options_.lookup;
  c.guard = options_.guard;
  return c;
}

mirelo::Result<ckan::Portal> CKAN::Discover(const ctx::Context& c, const CKANRequest& req) const {
  if (options_.disable) return Fail(CKANDisabled());
  ckan::Client client = Client(req);
  MIRELO_ASSIGN_OR_RETURN(ckan::Portal p, client.Connect(c));
  p.url = dataset::RedactURL(p.url);
  p.site_url = dataset::RedactURL(p.site_url);
  return p;
}

mirelo::Result<ckan::SearchPage> CKAN::SearchDatasets(const ctx::Context& c,
                                                      const CKANRequest& req) const {
  if (options_.disable) return Fail(CKANDisabled());
  ckan::Client client = Client(req);
  return client.SearchDatasets(c, {req.query, req.start, req.limit});
}

mirelo::Result<ckan::Dataset> CKAN::GetDataset(const ctx::Context& c, const CKANRequest& req) const {
  if (options_.disable) return Fail(CKANDisabled());
  if (strx::IsBlank(req.package)) return Fail(Error::New("invalid_parameter", "Select a dataset."));
  ckan::Client client = Client(req);
  return client.GetDataset(c, req.package);
}

Outcome CKAN::Materialize(const ctx::Context& c, const Request& req) const {
  if (options_.disable) return Outcome::Failure(CKANDisabled());
  if (req.job_dir.empty()) return Outcome::Failure(encerr::WrapInternal());
  const CKANRequest& k = req.ckan;
  // Both selections are trimmed first, so a whitespace-only package or resource is refused before
  // any portal call.
  std::string package = strx::Trim(k.package), resource_id = strx::Trim(k.resource);
  if (package.empty()) return Outcome::Failure(Error::New("invalid_parameter", "Select a dataset."));
  if (resource_id.empty()) {
    return Outcome::Failure(Error::New("invalid_parameter", "Select a resource."));
  }
  ckan::Client client = Client(k);
  ckan::Dataset dataset;
  auto resource = client.ResolveResource(c, package, resource_id, &dataset);
  if (!resource) return Outcome::Failure(resource.error());
  auto href = ResourceHref(k.url, *resource);
  if (!href) return Outcome::Failure(href.error());
  auto link = security::ParseHTTPURL(href->link);
  if (!link) return Outcome::Failure(ResourceNotHTTP());

  // The portal URL is parsed only to compare its host with the link's; if parsing fails, the
  // import stops with the same not-HTTP error.
  auto portal = security::ParseURL(strx::TrimSpace(k.url));
  if (!portal) return Outcome::Failure(ResourceNotHTTP());
  HTTPRequest get;
  // The token is attached only when auth_type is "api_token" in any letter case, the password is
  // not blank and SameHost holds. Otherwise nullptr is passed below and href is fetched without
  // credentials.
  const bool token = strx::EqualFold(strx::TrimSpace(k.auth_type), "api_token") &&
                     !strx::IsBlank(k.password) && SameHost(&*link, &*portal);
  if (token) {
    get.method = "GET";
    get.url = href->link;
    get.auth_type = "api_key";
    get.password = k.password;
    get.api_key_name = "X-CKAN-API-Key";
    get.api_key_in = "header";
  }
  // The hint prefers the resource's filename over its name. A dump hint that lacks an extension
  // gets ".csv", and one that sanitizes to nothing or to "upload" becomes "datastore.csv".
  std::string hint = !resource->filename.empty() ? resource->filename : resource->name;
  if (href->dump && !LastElementHasExt(hint)) {
    std::string safe = security::SanitizeFilename(hint);
    if (safe.empty() || safe == "upload") safe = "datastore";
    hint = safe + ".csv";
  }
  FetchedFile fetched;
  // DownloadIntoInput runs the download callback before the naming callback. fetched is written by
  // the first and read by the second, so the chosen name depends on that order.
  auto landed = DownloadIntoInput(
      req.job_dir, "ckan-",
      [&](int fd) -> Status {
        auto got = DownloadCatalogueLink(c, LinkDownloadOptions::From(options_), href->link,
                                         token ? &get : nullptr, fd);
        if (!got) return Fail(MapCKANDownloadError(got.error(), k.password));
        fetched = std::move(*got);
        return Ok();
      },
      [&](const std::string& tmp) {
        return ChooseCKANFilename(fetched.disposition, &*link, fetched.content_type, tmp, hint,
                                  resource->format);
      });
  if (!landed) return Outcome::Failure(landed.error());
  const std::string& final_path = landed->path;
  const std::string& name = landed->name;

  Result result;
  result.origin.kind = "ckan";
  result.origin.service_url = dataset::RedactURL(k.url);
  result.origin.layer_name = resource->id;
  // The dataset falls back to its name when the id is empty, and version holds the dataset name.
  result.origin.dataset = dataset.id.empty() ? dataset.name : dataset.id;
  result.origin.version = dataset.name;
  auto info = dataset::LocateAfterUpload(final_path, req.job_dir + "/extract", name, req.zip,
                                         req.catalog);
  // A failed locate still returns a result: PartialInfo built from the landed file travels with
  // the error, so the file is reported even though it could not be identified.
  if (!info) {
    result.info = std::make_shared<dataset::Info>(PartialInfo(final_path, BaseName(name)));
    return Outcome{std::move(result), info.error()};
  }
  result.info = std::make_shared<dataset::Info>(std::move(*info));
  return Outcome::Success(std::move(result));
}

}  // namespace mirelo::importers
