// The QGIS project of a raster preview: J/work/qgis/preview.qgs, holding
// the job's raster as the layer "preview".
//
// QGIS itself writes the project (pyqgis.h); this file confines every path
// to the job's directory, refuses remote and virtual rasters, names the
// raster in the project by a path relative to the project file (so the
// project reads the same under the server's and QGIS Server's view of the
// data directory), and makes the project and the raster readable for QGIS
// Server, which runs as another user.
//
// Paths are checked lexically, after making them absolute; directories
// along them are not resolved. A final symbolic link is refused.
#ifndef MIRELO_QGISPREVIEW_PROJECT_H_
#define MIRELO_QGISPREVIEW_PROJECT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::gdal {
struct Inspection;
}
namespace mirelo::logx {
class Logger;
}

namespace mirelo::qgispreview {

// What a project generator is given. inspect may be null.
struct ProjectSpec {
  std::string job_dir;
  std::string raster_path;
  const gdal::Inspection* inspect = nullptr;
};
// Project bytes for a spec, or an error.
using ProjectGenerator = std::function<Result<std::string>(const ProjectSpec&)>;

// The settings of the project step, from the client's configuration.
struct ProjectSettings {
  std::string host_data;  // the data directory as this server sees it
  std::string qgis_data;  // the same directory as QGIS Server sees it
  std::chrono::milliseconds timeout{15000};
  std::string docker_bin;
  std::string qgis_container;
  std::string qgis_python;            // blank: "python3"
  std::shared_ptr<logx::Logger> log;  // never null
};

// "raster_preview_unavailable" "Raster visual preview is currently
// unavailable."
encerr::Error PreviewUnavailable();

// Writes the project of spec's raster (bytes from gen when set, else a
// PyQGIS run) and returns its path on this host. Failures (codes):
//   blank paths, raster missing or unreadable     "invalid_dataset"
//   a path outside the job or the data directory,
//   a raster that is a symbolic link              "path_traversal"
//   a remote or virtual raster location           "invalid_parameter"
//   both PyQGIS runs failed                       "raster_preview_unavailable"
//   files that could not be written               "internal_error"
// The callers serialise runs of one job.
Result<std::string> WritePreviewProject(const ProjectSettings& settings,
                                        const ProjectGenerator& gen,
                                        const ProjectSpec& spec);

// The steps, exposed for their tests.

// The path made absolute against the working directory and cleaned.
Result<std::string> AbsPath(std::string_view path);
// The relative path from base to target, both absolute and clean.
std::string RelPath(std::string_view base, std::string_view target);
// True for a location QGIS would fetch from elsewhere: "/vsicurl/",
// "http://", "s3://" and the like anywhere in the path, in any case, a
// ".vrt" name, and a blank path.
bool RefusedLocation(std::string_view path);
// The raster's path relative to the project's directory, after the
// confinement and location checks.
Result<std::string> RelativeDatasource(const std::string& job_dir,
                                       const std::string& project,
                                       const std::string& raster);
// A path as QGIS Server sees it: unchanged when either data directory is
// blank, else moved from the host data directory into the QGIS one
// ("path_traversal" for a path outside it).
Result<std::string> MapPathForQGIS(std::string_view host_data,
                                   std::string_view qgis_data,
                                   std::string_view path);
// "&" first, then "<", ">" and '"'; apostrophes stay.
std::string XmlEscape(std::string_view text);
// Every spelling of the raster's location in the project (as given,
// absolute, inside the container; raw and escaped) replaced by rel.
std::string RewriteQgsDatasource(std::string project, const std::string& raster,
                                 const std::string& rel,
                                 const ProjectSettings& settings);
// Makes the jobs directory, the job directory and every directory down to
// the project and the raster 0755, and both files 0644.
Status ExposePreviewForQGIS(const std::string& job_dir,
                            const std::string& project,
                            const std::string& raster);

}  // namespace mirelo::qgispreview

#endif  // MIRELO_QGISPREVIEW_PROJECT_H_
