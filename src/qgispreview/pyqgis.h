// The PyQGIS run that writes a preview project: the embedded script run
// with the QGIS container's Python (docker exec) when the container and
// both views of the data directory are configured, else, or when that
// fails, with a Python on this host.
#ifndef MIRELO_QGISPREVIEW_PYQGIS_H_
#define MIRELO_QGISPREVIEW_PYQGIS_H_

#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"
#include "qgispreview/project.h"

namespace mirelo::qgispreview {

// The script's text (pyqgis_script.cc). Arguments: raster, output project,
// optional layer name.
std::string_view PreviewProjectScript();

// Writes the script to J/work/qgis/_create_preview_project.py and returns
// the project bytes QGIS wrote. A failed container run is logged and the
// host run decides; its failure is "raster_preview_unavailable".
Result<std::string> RunPyQGIS(const ProjectSettings& settings,
                              const ProjectSpec& spec);

// The environment of the host run: PATH, HOME, the locale, TMPDIR and the
// QGIS, GDAL and PROJ variables of this process when set, then
// QT_QPA_PLATFORM=offscreen and QGIS_PREFIX_PATH=/usr. The server's own
// settings and secrets stay out: the run parses user data. environ is
// the list of "NAME=value" entries to choose from.
std::vector<std::string> HostRunEnvironment(const char* const* environ);

}  // namespace mirelo::qgispreview

#endif  // MIRELO_QGISPREVIEW_PYQGIS_H_
