// The "stac" adapter: browses a STAC catalogue or API (collections, items,
// assets) and imports one asset of one item as a job's input file. The
// asset is fetched with the source's credentials only when it lives on the
// root's own host and port; otherwise with the plain public download.
#ifndef MIRELO_IMPORTERS_STAC_H_
#define MIRELO_IMPORTERS_STAC_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "importers/adapter.h"
#include "importers/web_requests.h"
#include "stac/client.h"

namespace mirelo::importers {

struct STACOptions {
  bool disable = false;
  bool allow_private = false;  // never set by the server
  // The asset download cap (zero or below: 256 MiB); it also lowers the
  // catalogue's 8 MiB cap.
  int64_t max_bytes = 0;
  std::chrono::milliseconds timeout{0};  // each catalogue operation
  std::chrono::milliseconds download_timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds header_timeout{0};
  int max_redirects = 0;
  security::LookupIP lookup;
  httpc::DialGuard guard;  // tests only
  std::function<stac::Client(const STACRequest&)> new_client;  // tests only
};

// The catalogue as the console sees it.
struct STACInfo {
  stac::Catalog catalog;
  std::string selected_id;
};
nlohmann::json STACInfoToJSON(const STACInfo& info);

class STAC final : public Adapter {
 public:
  STAC() = default;
  explicit STAC(STACOptions options) : options_(std::move(options)) {}

  importers::Descriptor Descriptor() const override;
  std::string Kind() const override { return "stac"; }
  stac::Client Client(const STACRequest& req) const;
  // The root and its first page of collections, or the page req.next names.
  mirelo::Result<STACInfo> Discover(const ctx::Context& c, const STACRequest& req) const;
  mirelo::Result<stac::ItemPage> SearchItems(const ctx::Context& c, const STACRequest& req) const;
  mirelo::Result<stac::Item> GetItem(const ctx::Context& c, const STACRequest& req) const;
  // Downloads the chosen asset into a "stac-*" temporary file, names it and
  // identifies it.
  Outcome Materialize(const ctx::Context& c, const Request& req) const override;

  const STACOptions& options() const { return options_; }

 private:
  STACOptions options_;
};

// A download failure of an asset: a signed link refused with 401, 403 or
// 404 "may have expired"; otherwise the secret masked and a "url" detail
// redacted.
encerr::Error MapAssetDownloadError(const encerr::Error& err, std::string_view secret,
                                    std::string_view href);
// The Content-Disposition name unchanged, else the catalogue's name when it
// has an extension, else the download naming rule.
std::string ChooseSTACFilename(std::string_view disposition, const security::URL* url,
                               std::string_view content_type, const std::string& path,
                               std::string_view catalogue_name);

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_STAC_H_
