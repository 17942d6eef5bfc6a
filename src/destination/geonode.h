// The "geonode" destination: one vector layer of a result published as a
// new dataset of a GeoNode catalogue (upload, processing, metadata and
// visibility), and the connection test. Publication never replaces
// anything: a dataset of the same name fails the delivery before anything
// is uploaded.
#ifndef MIRELO_DESTINATION_GEONODE_H_
#define MIRELO_DESTINATION_GEONODE_H_

#include <string>
#include <string_view>
#include <vector>

#include "destination/spec.h"

namespace mirelo::destination {

struct GeoNodeConfig {
  std::string url;
  std::string auth_type;  // "password" or "token" once normalised
  std::string username;
  std::string title;
  std::string resource_name;
  std::string category_id;
  std::vector<std::string> keywords;
  std::string permission_mode;  // "private" or "public_view"
  std::string source_layer;
  std::string abstract;
};

// Without require_target the publication fields are dropped. The one
// secret (the token, trimmed, else the password as given) moves into
// Secrets.password.
mirelo::Result<Parsed> ParseGeoNode(std::string_view configuration, bool require_secrets,
                                    bool require_target);
// The publication fields of a saved Job's target; url, auth_type and
// username may be empty.
Status ValidateGeoNodeTarget(GeoNodeConfig config);
// url, auth_type and (for password authentication) username of a spec.
mirelo::Result<GeoNodeConfig> GeoNodeConnection(const Spec& spec);

mirelo::Result<ProbeResult> ProbeGeoNode(const ctx::Context& ctx, const Spec& spec,
                                         const Secrets& secrets, const Input& input);
mirelo::Result<Result> DeliverGeoNode(const ctx::Context& ctx, const Spec& spec,
                                      const Secrets& secrets, const Input& input);

}  // namespace mirelo::destination

#endif  // MIRELO_DESTINATION_GEONODE_H_
