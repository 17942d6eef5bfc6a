// The GeoServer and GeoNode import adapters as the service configures
// them: with a GDAL runtime the downloaded layer becomes a GeoPackage.
#ifndef MIRELO_JOBS_PUBLISHING_IMPORT_H_
#define MIRELO_JOBS_PUBLISHING_IMPORT_H_

#include <memory>

#include "importers/geonode.h"
#include "importers/geoserver.h"
#include "importers/web_requests.h"
#include "jobs/job_store.h"
#include "jobs/remote_import.h"

namespace mirelo::jobs {

// The registered adapter, or one made with the frame's converter.
std::shared_ptr<const importers::GeoServer> GeoServerAdapter(const RemoteImports& frame);
std::shared_ptr<const importers::GeoNode> GeoNodeAdapter(const RemoteImports& frame);

// One layer or dataset into a new job, inspected; a layer holding no
// feature fails "empty_layer". The adapter's warnings (a WFS read cut
// short) are kept on the completed job. The credentials of the job's own
// copy of the request are wiped once the import returns.
JobOutcome InspectGeoServerLayer(RemoteImports& frame, const Call& call,
                                 const importers::GeoServerRequest& request);
JobOutcome InspectGeoNodeDataset(RemoteImports& frame, const Call& call,
                                 const importers::GeoNodeRequest& request);

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_PUBLISHING_IMPORT_H_
