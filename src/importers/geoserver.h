// The "geoserver" import adapter: one published vector layer of a
// GeoServer, read through its WFS endpoint and stored as the job's input
// (a GeoPackage when a converter is set).
#ifndef MIRELO_IMPORTERS_GEOSERVER_H_
#define MIRELO_IMPORTERS_GEOSERVER_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "geoserverclient/client.h"
#include "importers/adapter.h"
#include "importers/web_requests.h"

namespace mirelo::importers {

struct GeoServerInfo {
  std::string url;  // normalised, credentials removed
  std::vector<std::string> workspaces;
  std::vector<geoserverclient::Layer> layers;
  std::string workspace;
};

class GeoServer final : public Adapter {
 public:
  GeoServer() = default;
  explicit GeoServer(GPKGConvert convert,
                     std::function<geoserverclient::Client(const GeoServerRequest&)> new_client =
                         nullptr)
      : convert_(std::move(convert)), new_client_(std::move(new_client)) {}

  importers::Descriptor Descriptor() const override;
  std::string Kind() const override { return "geoserver"; }
  geoserverclient::Client Client(const GeoServerRequest& req) const;
  mirelo::Result<GeoServerInfo> Discover(const ctx::Context& c, const GeoServerRequest& req) const;
  Outcome Materialize(const ctx::Context& c, const Request& req) const override;

 private:
  GPKGConvert convert_;
  std::function<geoserverclient::Client(const GeoServerRequest&)> new_client_;
};

// The job warning of a WFS read that a failing later page cut short.
ResultWarning TruncatedWFSWarning(std::string_view kind, int64_t kept);

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_GEOSERVER_H_
