// The "geoserver" destination: one vector layer of a result published on a
// GeoServer as a new GeoPackage data store of a workspace, and the
// connection test. Publication never replaces anything: an existing store
// or layer fails the delivery before anything is uploaded.
#ifndef MIRELO_DESTINATION_GEOSERVER_H_
#define MIRELO_DESTINATION_GEOSERVER_H_

#include <string>
#include <string_view>

#include "destination/spec.h"

namespace mirelo::destination {

struct GeoServerConfig {
  std::string url;
  std::string username;
  std::string workspace;
  std::string store;
  std::string layer;
  std::string collision_mode;
  std::string source_layer;
  std::string publish_as;
  std::string store_mode;
};

// Without require_target the publication fields are dropped; the password
// moves into Secrets.password, untrimmed.
mirelo::Result<Parsed> ParseGeoServer(std::string_view configuration, bool require_secrets,
                                      bool require_target);
// The publication fields of a saved Job's target (url and username are
// not looked at).
Status ValidateGeoServerTarget(GeoServerConfig config);

mirelo::Result<Result> DeliverGeoServer(const ctx::Context& ctx, const Spec& spec,
                                        const Secrets& secrets, const Input& input);
mirelo::Result<ProbeResult> ProbeGeoServer(const ctx::Context& ctx, const Spec& spec,
                                           const Secrets& secrets, const Input& input);

}  // namespace mirelo::destination

#endif  // MIRELO_DESTINATION_GEOSERVER_H_
