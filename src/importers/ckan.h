// The "ckan" adapter: answers the console's CKAN questions (the portal's
// facts, a page of datasets, one dataset with its resources) and imports
// one resource of one dataset. The API token goes with the file download
// only as X-CKAN-API-Key and only to the portal's own host and port.
#ifndef MIRELO_IMPORTERS_CKAN_H_
#define MIRELO_IMPORTERS_CKAN_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ckan/client.h"
#include "importers/adapter.h"
#include "importers/web_requests.h"

namespace mirelo::importers {

struct CKANOptions {
  bool disable = false;
  bool allow_private = false;  // never set by the server
  // The download cap (zero or below: 256 MiB); CKAN answers get at most
  // 8 MiB, less when this is smaller.
  int64_t max_bytes = 0;
  std::chrono::milliseconds timeout{0};  // each portal operation
  std::chrono::milliseconds download_timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds header_timeout{0};
  int max_redirects = 0;
  security::LookupIP lookup;
  httpc::DialGuard guard;  // tests only
  std::function<ckan::Client(const CKANRequest&)> new_client;  // tests only
};

class CKAN final : public Adapter {
 public:
  CKAN() = default;
  explicit CKAN(CKANOptions options) : options_(std::move(options)) {}

  importers::Descriptor Descriptor() const override;
  std::string Kind() const override { return "ckan"; }
  ckan::Client Client(const CKANRequest& req) const;
  // The portal's facts; url and site_url redacted.
  mirelo::Result<ckan::Portal> Discover(const ctx::Context& c, const CKANRequest& req) const;
  mirelo::Result<ckan::SearchPage> SearchDatasets(const ctx::Context& c,
                                                  const CKANRequest& req) const;
  mirelo::Result<ckan::Dataset> GetDataset(const ctx::Context& c, const CKANRequest& req) const;
  // Downloads the chosen resource (or its datastore dump as CSV) into a
  // "ckan-*" temporary file, names it and identifies it.
  Outcome Materialize(const ctx::Context& c, const Request& req) const override;

  const CKANOptions& options() const { return options_; }

 private:
  CKANOptions options_;
};

// The name of a downloaded resource: the Content-Disposition name, else
// the hint (with the format's extension when it has none), else the link's
// last element with the format's extension, else the download naming rule.
std::string ChooseCKANFilename(std::string_view disposition, const security::URL* link,
                               std::string_view content_type, const std::string& path,
                               std::string_view hint, std::string_view format);

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_CKAN_H_
