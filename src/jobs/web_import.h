// The FeatureServer and HTTP/API adapters as the service configures them,
// and the FeatureServer description in the service's own terms.
#ifndef MIRELO_JOBS_WEB_IMPORT_H_
#define MIRELO_JOBS_WEB_IMPORT_H_

#include <memory>

#include "config/config.h"
#include "importers/featureserver.h"
#include "importers/http.h"
#include "jobs/remote_import.h"
#include "jobs/source_resolution.h"

namespace mirelo::jobs {

// With a GDAL runtime the layer is converted into a GeoPackage; a failed
// conversion is "featureserver_import_failed" {cause}.
importers::FeatureServerOptions FeatureServerOptionsOf(const config::Config& cfg,
                                                       const RemoteImports& frame);
importers::HTTPOptions HTTPOptionsOf(const config::Config& cfg);

// The registered adapter, or a disabled one.
std::shared_ptr<const importers::FeatureServer> FeatureServerAdapter(const RemoteImports& frame);
std::shared_ptr<const importers::HTTP> HTTPAdapter(const RemoteImports& frame);

FeatureServerInfo ToFeatureServerInfo(const importers::FSServiceInfo& info);

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_WEB_IMPORT_H_
