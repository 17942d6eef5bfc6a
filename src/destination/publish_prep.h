// The preparation shared by the destinations that publish a layer on a map
// server (GeoServer, GeoNode): the opening checks, the inspection of the
// result, the choice and checks of the one layer to publish, and the
// GeoPackage artifact holding that layer alone.
#ifndef MIRELO_DESTINATION_PUBLISH_PREP_H_
#define MIRELO_DESTINATION_PUBLISH_PREP_H_

#include <functional>
#include <string>
#include <string_view>

#include "destination/spec.h"
#include "gdal/inspection.h"

namespace mirelo::destination {

// The service's words and its artifact rules.
struct PublishService {
  std::string word;     // "GeoServer"
  std::string scratch;  // folder under <job>/work
  // The artifact's base name for a table name.
  std::function<std::string(std::string_view)> default_name;
};

// Vector kind, a result path, a runtime.
Status CheckPublishable(const PublishService& s, const Input& input);
mirelo::Result<gdal::Inspection> InspectPublishable(const ctx::Context& c,
                                                    const PublishService& s,
                                                    const Input& input);
// The layer named by source_layer (exact), or the only one.
mirelo::Result<std::string> SelectPublishLayer(const gdal::Inspection& inspection,
                                               std::string_view source_layer);
// Geometry, a CRS, and not known to be empty.
Status ValidatePublishableLayer(const PublishService& s, const gdal::Inspection& inspection,
                                const std::string& layer);
// Writes the layer as the one table `table` of a GeoPackage under the
// service's scratch folder, named by the service's rule inside a folder
// of this call's own.
mirelo::Result<std::string> PreparePublishArtifact(const ctx::Context& c,
                                                   const PublishService& s,
                                                   const std::string& layer,
                                                   const std::string& table,
                                                   const Input& input);
// Removes the artifact and its folder; failures are ignored.
void RemovePublishArtifact(const std::string& path);

}  // namespace mirelo::destination

#endif  // MIRELO_DESTINATION_PUBLISH_PREP_H_
