/*
 * Browses a STAC catalog and imports one asset of one item into a job's input directory. Each
 * entry point first honours the disable switch and builds a fresh stac::Client through Client,
 * which defers to an injected factory when one is set. Discover connects or follows a next link;
 * SearchItems and GetItem connect and then query one collection. Materialize resolves the asset
 * and downloads it, sending the request's credentials only when the asset is on the catalog's
 * host. It then picks a filename and hands the file to dataset location. Download errors are
 * rewritten by MapAssetDownloadError, which redacts the password and the URL.
 */
#include "importers/stac.h"

#include <errno.h>
#include <stdio.h>

#include <nlohmann/json.hpp>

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

Error STACDisabled() { return Error::New("unsupported_source", "STAC import is not enabled."); }
Error AssetNotHTTP() {
  return Error::New("invalid_stac", "This asset is not a downloadable HTTP URL.");
}

// The type is trimmed and compared case-insensitively. Only these three types with a non-blank
// password apply, so an empty type or a blank password means an anonymous download.
bool CredentialsApply(const STACRequest& req) {
  std::string type = strx::Lower(strx::TrimSpace(req.auth_type));
  return (type == "basic" || type == "bearer" || type == "api_key") && !strx::IsBlank(req.password);
}

}  // namespace

// url, supports_search and collections are always present; the other members appear only when
// non-empty.
nlohmann::json STACInfoToJSON(const STACInfo& info) {
  const stac::Catalog& c = info.catalog;
  nlohmann::json cols = nlohmann::json::array();
  for (const auto& col : c.collections) cols.push_back(stac::CollectionToJSON(col));
  nlohmann::json j = {{"url", c.url}, {"supports_search", c.supports_search},
                      {"collections", std::move(cols)}};
  if (!c.title.empty()) j["title"] = c.title;
  if (!c.description.empty()) j["description"] = c.description;
  if (!c.stac_version.empty()) j["stac_version"] = c.stac_version;
  if (!c.conformance.empty()) j["conformance"] = c.conformance;
  if (!c.next.empty()) j["next"] = c.next;
  if (!info.selected_id.empty()) j["selected_id"] = info.selected_id;
  return j;
}

importers::Descriptor STAC::Descriptor() const {
  return {"stac", "Import from STAC", "Discover a STAC asset and import it as a Quarvel dataset",
          true};
}

// A factory receives the whole request and replaces every option-based setting below.
stac::Client STAC::Client(const STACRequest& req) const {
  if (options_.new_client) return options_.new_client(req);
  stac::Client c;
  c.url = req.url;
  c.auth = {req.auth_type, req.username, req.password, req.api_key_name, req.api_key_in};
  c.allow_private = options_.allow_private;
  // The answer size limit is derived from max_bytes through CatalogueAnswerCap, not taken as is.
  c.max_bytes = CatalogueAnswerCap(options_.max_bytes);
  c.timeout = options_.timeout;
  c.connect_timeout = options_.connect_timeout;
  c.header_timeout = options_.header_timeout;
  c.max_redirects = options_.max_redirects;
  c.lookup = options_.lookup;
  c.guard = options_.guard;
  return c;
}

mirelo::Result<STACInfo> STAC::Discover(const ctx::Context& c, const STACRequest& req) const {
  if (options_.disable) return Fail(STACDisabled());
  stac::Client client = Client(req);
  // A blank next link connects to the root; otherwise the given page of collections is listed.
  auto cat = strx::IsBlank(req.next) ? client.Connect(c) : client.ListCollections(c, req.next);
  if (!cat) return Fail(cat.error());
  STACInfo info;
  info.catalog = std::move(*cat);
  // The catalog URL is redacted before it leaves Discover.
  info.catalog.url = dataset::RedactURL(info.catalog.url);
  // The selected collection is only trimmed and echoed, not checked against the list.
  info.selected_id = strx::Trim(req.collection);
  return info;
}

mirelo::Result<stac::ItemPage> STAC::SearchItems(const ctx::Context& c,
                                                 const STACRequest& req) const {
  if (options_.disable) return Fail(STACDisabled());
  // Only the collection is required; the search fields pass through untrimmed.
  if (strx::IsBlank(req.collection)) {
    return Fail(Error::New("invalid_parameter", "Select a collection."));
  }
  stac::Client client = Client(req);
  // Every call reconnects and hands the fresh catalog to the query.
  MIRELO_ASSIGN_OR_RETURN(stac::Catalog cat, client.Connect(c));
  return client.SearchItems(c, &cat,
                            {req.collection, req.item, req.bbox, req.datetime, req.limit, req.next});
}

mirelo::Result<stac::Item> STAC::GetItem(const ctx::Context& c, const STACRequest& req) const {
  if (options_.disable) return Fail(STACDisabled());
  if (strx::IsBlank(req.collection)) {
    return Fail(Error::New("invalid_parameter", "Select a collection."));
  }
  if (strx::IsBlank(req.item)) return Fail(Error::New("invalid_parameter", "Select an item."));
  stac::Client client = Client(req);
  MIRELO_ASSIGN_OR_RETURN(stac::Catalog cat, client.Connect(c));
  return client.GetItem(c, &cat, req.collection, req.item);
}

// A link counts as signed when its href contains "x-amz-" or "signature", in any case. For
// example, an href with "X-Amz-Signature" whose download fails with status 403 becomes
// stac_access_denied.
Error MapAssetDownloadError(const Error& err, std::string_view secret, std::string_view href) {
  std::vector<std::string_view> secrets = {secret};
  auto coded = encerr::As(err);
  std::string lower = strx::Lower(href);
  bool signed_link =
      lower.find("x-amz-") != std::string::npos || lower.find("signature") != std::string::npos;
  if (signed_link && coded &&
      (coded->code() == "download_failed" || coded->code() == "url_unreachable") &&
      coded->has_details() && coded->details().contains("status")) {
    // A non-numeric status reads as 0, which matches none of the codes below.
    int status = coded->details()["status"].is_number() ? coded->details()["status"].get<int>() : 0;
    if (status == 401 || status == 403 || status == 404) {
      return Error::New("stac_access_denied",
                        "The asset could not be downloaded. It may have expired.");
    }
  }
  // Uncoded errors are returned unchanged, without redaction.
  if (!coded) return err;
  Error out = *coded;
  // An empty message is replaced by the code, and the password is redacted from the text.
  out.set_message(redact::Redact(out.message().empty() ? out.code() : out.message(), secrets));
  if (out.has_details() && out.details().contains("url") && out.details()["url"].is_string()) {
    out.SetDetail("url", dataset::RedactURL(out.details()["url"].get<std::string>()));
  }
  return out;
}

// Order of choice: the Content-Disposition name, then the catalog name's base, sanitized, when it
// has an extension and is not "upload", then the general chooser. A catalog name without an
// extension, such as "visual", falls through.
std::string ChooseSTACFilename(std::string_view disposition, const security::URL* url,
                               std::string_view content_type, const std::string& path,
                               std::string_view catalogue_name) {
  if (std::string named = FilenameFromDisposition(disposition); !named.empty()) return named;
  std::string base = BaseName(strx::Trim(catalogue_name));
  std::string safe = security::SanitizeFilename(base);
  if (!safe.empty() && safe != "upload" && LastElementHasExt(safe)) return safe;
  return ChooseFilename(disposition, url, content_type, path);
}

Outcome STAC::Materialize(const ctx::Context& c, const Request& req) const {
  if (options_.disable) return Outcome::Failure(STACDisabled());
  // Only an empty job_dir is refused here, not a blank one.
  if (req.job_dir.empty()) return Outcome::Failure(encerr::WrapInternal());
  const STACRequest& s = req.stac;
  std::string collection = strx::Trim(s.collection), item = strx::Trim(s.item),
              asset_key = strx::Trim(s.asset);
  if (collection.empty()) return Outcome::Failure(Error::New("invalid_parameter", "Select a collection."));
  if (item.empty()) return Outcome::Failure(Error::New("invalid_parameter", "Select an item."));
  if (asset_key.empty()) return Outcome::Failure(Error::New("invalid_parameter", "Select an asset."));

  stac::Client client = Client(s);
  auto cat = client.Connect(c);
  if (!cat) return Outcome::Failure(cat.error());
  auto asset = client.ResolveAsset(c, &*cat, collection, item, asset_key);
  if (!asset) return Outcome::Failure(asset.error());
  // The href must parse as an HTTP URL. invalid_url becomes the not-downloadable error, and other
  // errors pass through.
  auto link = security::ParseHTTPURL(asset->href);
  if (!link) {
    if (encerr::HasCode(link.error(), "invalid_url")) return Outcome::Failure(AssetNotHTTP());
    return Outcome::Failure(link.error());
  }

  auto root = security::ParseURL(strx::TrimSpace(s.url));
  // The catalog URL must parse too, because it is the host the asset is compared against.
  if (!root || asset->href.empty()) return Outcome::Failure(AssetNotHTTP());
  HTTPRequest get;
  // Credentials go only to an asset on the catalog's own host; any other host gets an anonymous
  // request.
  const bool credentialed = CredentialsApply(s) && SameHost(&*link, &*root);
  if (credentialed) {
    get.method = "GET";
    get.url = asset->href;
    get.auth_type = s.auth_type;
    get.username = s.username;
    get.password = s.password;
    get.api_key_name = s.api_key_name;
    get.api_key_in = s.api_key_in;
  }
  const std::string catalogue_name = asset->filename.empty() ? asset->key : asset->filename;
  FetchedFile fetched;
  // The first callback writes the body into fd and fills fetched, which the second callback then
  // reads to name the file, so the two must run in that order.
  auto landed = DownloadIntoInput(
      req.job_dir, "stac-",
      [&](int fd) -> Status {
        auto got = DownloadCatalogueLink(c, LinkDownloadOptions::From(options_), asset->href,
                                         credentialed ? &get : nullptr, fd);
        // The password is redacted even when it was not sent.
        if (!got) return Fail(MapAssetDownloadError(got.error(), s.password, asset->href));
        fetched = std::move(*got);
        return Ok();
      },
      [&](const std::string& tmp) {
        return ChooseSTACFilename(fetched.disposition, &*link, fetched.content_type, tmp,
                                  catalogue_name);
      });
  if (!landed) return Outcome::Failure(landed.error());
  const std::string& final_path = landed->path;
  const std::string& name = landed->name;

  Result result;
  result.origin.kind = "stac";
  result.origin.service_url = dataset::RedactURL(s.url);
  result.origin.dataset = collection;
  // The item id is stored as the version and the asset key as the layer name.
  result.origin.version = item;
  result.origin.layer_name = asset_key;
  // Archives are extracted under the job's "extract" directory, using the request's zip and
  // catalog settings.
  auto info = dataset::LocateAfterUpload(final_path, req.job_dir + "/extract", name, req.zip,
                                         req.catalog);
  if (!info) {
    // When location fails, the outcome still describes the downloaded file alongside the error.
    result.info = std::make_shared<dataset::Info>(PartialInfo(final_path, name));
    return Outcome{std::move(result), info.error()};
  }
  result.info = std::make_shared<dataset::Info>(std::move(*info));
  return Outcome::Success(std::move(result));
}

}  // namespace mirelo::importers
