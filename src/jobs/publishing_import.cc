#include "jobs/publishing_import.h"

namespace mirelo::jobs {

std::shared_ptr<const importers::GeoServer> GeoServerAdapter(const RemoteImports& frame) {
  return frame.AdapterOf<importers::GeoServer>("geoserver", [&frame] {
    importers::GPKGConvert convert;
    if (frame.has_runtime()) {
      convert = frame.GPKGConvertFunc("geoserver_import_failed",
                                      "The GeoServer layer could not be imported.");
    }
    return std::make_shared<const importers::GeoServer>(std::move(convert));
  });
}

std::shared_ptr<const importers::GeoNode> GeoNodeAdapter(const RemoteImports& frame) {
  return frame.AdapterOf<importers::GeoNode>("geonode", [&frame] {
    importers::GPKGConvert convert;
    if (frame.has_runtime()) {
      convert = frame.GPKGConvertFunc("geonode_import_failed",
                                      "The GeoNode resource could not be imported.");
    }
    return std::make_shared<const importers::GeoNode>(std::move(convert));
  });
}

}  // namespace mirelo::jobs
