// The "geonode" import adapter: one vector dataset of a GeoNode site, read
// through the WFS of the GeoServer behind the site and stored as the job's
// input (a GeoPackage when a converter is set).
#ifndef MIRELO_IMPORTERS_GEONODE_H_
#define MIRELO_IMPORTERS_GEONODE_H_

#include <functional>
#include <string>
#include <vector>

#include "geonodeclient/client.h"
#include "importers/adapter.h"
#include "importers/web_requests.h"

namespace mirelo::importers {

struct GeoNodeInfo {
  std::string url;  // normalised, credentials removed
  std::vector<geonodeclient::Resource> resources;
};

class GeoNode final : public Adapter {
 public:
  GeoNode() = default;
  explicit GeoNode(GPKGConvert convert,
                   std::function<geonodeclient::Client(const GeoNodeRequest&)> new_client = nullptr)
      : convert_(std::move(convert)), new_client_(std::move(new_client)) {}

  importers::Descriptor Descriptor() const override;
  std::string Kind() const override { return "geonode"; }
  // Basic authentication for auth_type "password"; otherwise the token,
  // or the password when the token is empty, as a bearer token.
  geonodeclient::Client Client(const GeoNodeRequest& req) const;
  mirelo::Result<GeoNodeInfo> Discover(const ctx::Context& c, const GeoNodeRequest& req) const;
  Outcome Materialize(const ctx::Context& c, const Request& req) const override;

 private:
  GPKGConvert convert_;
  std::function<geonodeclient::Client(const GeoNodeRequest&)> new_client_;
};

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_GEONODE_H_
