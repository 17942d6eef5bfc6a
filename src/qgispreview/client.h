// Client: rendered raster previews through the operator's QGIS Server.
//
// For each map image the console asks for, GetMap writes a small QGIS
// project for the job's raster into the job's workspace (project.h), sends
// one checked WMS GetMap (wms.h) to QGIS Server naming that project, and
// returns the image. The QGIS Server URL is the operator's own sidecar, so
// the exchange goes through the trusted-peer guard (loopback and private
// addresses allowed, cloud metadata refused); redirects are never followed.
//
// Built once at start-up and shared; GetMap and EnsureProject may be called
// from any thread. The setters are for tests and must be called before the
// client is shared.
#ifndef MIRELO_QGISPREVIEW_CLIENT_H_
#define MIRELO_QGISPREVIEW_CLIENT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ctx/context.h"
#include "encerr/result.h"
#include "qgispreview/project.h"
#include "security/url.h"

namespace mirelo::config {
struct Config;
}
namespace mirelo::httpc {
class Client;
}
namespace mirelo::logx {
class Logger;
}

namespace mirelo::qgispreview {

// Largest answer of QGIS Server that is returned.
inline constexpr int64_t kMaxImageBytes = int64_t{32} << 20;

// A rendered image: always status 200 and "image/png".
struct Image {
  int status = 200;
  std::string content_type;
  std::string body;
};

class Client {
 public:
  // The settings are read from cfg (MIRELO_QGIS_*, the data directory and
  // the Docker client). A blank or unusable QGIS Server URL gives a client
  // that is not available ("qgis server url invalid" is logged for an
  // unusable one). A null log means the process default.
  Client(std::shared_ptr<logx::Logger> log, const config::Config& cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Available() const;

  // The image of the raster at raster_path (inside job_dir) for a WMS
  // GetMap query. Refused queries answer "invalid_parameter" (wms.h);
  // every other failure is logged and answers "raster_preview_unavailable".
  // Waiting for a free exchange slot ends with c.
  Result<Image> GetMap(const ctx::Context& c, const std::string& job_dir,
                       const std::string& raster_path,
                       const gdal::Inspection* inspect,
                       const security::QueryValues& query);

  // Writes job_dir/work/qgis/preview.qgs for the raster and returns its
  // path on this host, or a coded error (project.h). Runs of one job are
  // serialised; the project is replaced by rename, so QGIS Server never
  // reads half of one.
  Result<std::string> EnsureProject(const std::string& job_dir,
                                    const std::string& raster_path,
                                    const gdal::Inspection* inspect);

  // Project bytes then come from gen instead of a PyQGIS run.
  void SetGenerateProject(ProjectGenerator gen) {
    generate_project_ = std::move(gen);
  }

 private:
  struct Gate;
  struct JobLock;
  class GateSlot;

  std::shared_ptr<JobLock> LockJob(const std::string& job_dir);
  void UnlockJob(const std::string& job_dir, std::shared_ptr<JobLock> lock);

  std::shared_ptr<logx::Logger> log_;
  std::optional<security::URL> base_;
  ProjectSettings settings_;
  int64_t max_width_ = 2048;
  int64_t max_height_ = 2048;
  std::unique_ptr<httpc::Client> http_;
  std::unique_ptr<Gate> gate_;
  ProjectGenerator generate_project_;

  std::mutex jobs_mu_;
  std::map<std::string, std::shared_ptr<JobLock>>
      job_locks_;  // guarded by jobs_mu_
};

}  // namespace mirelo::qgispreview

#endif  // MIRELO_QGISPREVIEW_CLIENT_H_
