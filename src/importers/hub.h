// The "hub" import adapter: one version of a dataset kept on the dataset
// hub, downloaded with the caller's personal access token into the job's
// input directory, named and identified. The hub's catalogue (folders,
// datasets, versions) is asked of the hub client directly, not of this
// adapter.
#ifndef MIRELO_IMPORTERS_HUB_H_
#define MIRELO_IMPORTERS_HUB_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hubclient/client.h"
#include "importers/adapter.h"

namespace mirelo::importers {

struct HubOptions {
  bool disable = false;
  int64_t max_bytes = 0;  // the downloaded file; zero: the client's 256 MiB
  // Zero leaves the client's defaults (60 s, 120 s, 10 s, 30 s).
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds download_timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds header_timeout{0};
  // A template client used instead of the settings above: its base URL
  // and token are the request's, its cap the adapter's when that is set.
  std::optional<hubclient::Client> http = std::nullopt;
};

class Hub final : public Adapter {
 public:
  Hub() = default;
  explicit Hub(HubOptions options) : options_(std::move(options)) {}
  importers::Descriptor Descriptor() const override;
  std::string Kind() const override { return "hub"; }
  // Reads req.hub. The download goes to a temporary "hub-*" file of the
  // input directory, removed on every failure before it is renamed; a file
  // that is stored but not identified comes back partial with the error.
  Outcome Materialize(const ctx::Context& c, const Request& req) const override;
  const HubOptions& options() const { return options_; }
  // The client of one request (base URL already normalised).
  hubclient::Client ClientFor(const std::string& base_url, const std::string& token) const;

 private:
  HubOptions options_;
};

// {kind "hub", url without credentials, dataset (trimmed), version
// (normalised), folder}.
dataset::Origin HubOrigin(std::string_view base_url, const HubRequest& req);

// The download's name when it sanitises to something other than "upload"
// (an extension sniffed from the file or the content type added when it
// has none); else the sanitised dataset name, or "download", with the
// sniffed extension.
std::string ChooseHubFilename(std::string_view download_name, std::string_view dataset,
                              std::string_view content_type, const std::string& path);

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_HUB_H_
