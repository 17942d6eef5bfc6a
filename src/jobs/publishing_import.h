// The GeoServer and GeoNode import adapters as the service configures
// them: with a GDAL runtime the downloaded layer becomes a GeoPackage.
#ifndef MIRELO_JOBS_PUBLISHING_IMPORT_H_
#define MIRELO_JOBS_PUBLISHING_IMPORT_H_

#include <memory>

#include "importers/geonode.h"
#include "importers/geoserver.h"
#include "jobs/remote_import.h"

namespace mirelo::jobs {

// The registered adapter, or one made with the frame's converter.
std::shared_ptr<const importers::GeoServer> GeoServerAdapter(const RemoteImports& frame);
std::shared_ptr<const importers::GeoNode> GeoNodeAdapter(const RemoteImports& frame);

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_PUBLISHING_IMPORT_H_
