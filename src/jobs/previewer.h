// Previews and the stored transform of an inspected job: the attribute
// table, the quick map, the before/after map, the previews of the stored
// transform, raster operations, the rendered raster image and clip-area
// conversion (previews.cc, raster_ops.cc, clip_geometry.cc). The answers
// and the rules they share are in previews.h.
//
// Shares the store's locking rules (job_store.h): each operation holds the
// job's op_mu and works on a snapshot of the record; every method may be
// called from any thread.
#ifndef MIRELO_JOBS_PREVIEWER_H_
#define MIRELO_JOBS_PREVIEWER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"
#include "jobs/identity.h"
#include "jobs/job.h"
#include "jobs/job_store.h"
#include "jobs/previews.h"
#include "jobs/sql_step.h"

namespace mirelo::gdal {
class Runtime;
}
namespace mirelo::qgispreview {
class Client;
}

namespace mirelo::jobs {

class Previewer {
 public:
  // store and runtime must outlive the previewer; runtime may be null
  // (previews needing GDAL then answer "runtime_unavailable").
  Previewer(JobStore& store, const gdal::Runtime* runtime) : store_(store), gdal_(runtime) {}
  Previewer(const Previewer&) = delete;
  Previewer& operator=(const Previewer&) = delete;

  // The renderer of raster images; null (the default) or a client that is
  // not available makes them "raster_preview_unavailable". Set before
  // serving; it must outlive the previewer.
  void SetRasterRenderer(qgispreview::Client* client) { qgis_ = client; }

  Result<WorkspaceTransform> SetWorkspaceTransform(const Call& call, std::string_view job_id,
                                                   const WorkspaceTransform& transform);
  Result<WorkspaceTransform> GetWorkspaceTransform(const Call& call, std::string_view job_id);
  Result<DataPreviewResult> DataPreview(const Call& call, std::string_view job_id,
                                        const DataPreviewRequest& request);
  Result<MapPreview> Preview(const Call& call, std::string_view job_id, std::string_view layer,
                             std::string_view declared_crs);
  Result<SpatialPreviewResult> SpatialPreview(const Call& call, std::string_view job_id,
                                              const SpatialPreviewRequest& request);
  Result<TransformPreview> PreviewTransform(const Call& call, std::string_view job_id,
                                            const std::vector<std::string>& layers,
                                            const std::optional<std::vector<std::string>>& keep,
                                            const std::vector<transform::Operation>& operations);
  Result<DataPreviewResult> TransformDataPreview(const Call& call, std::string_view job_id,
                                                 const DataPreviewRequest& request);
  Result<SpatialPreviewResult> TransformSpatialPreview(const Call& call, std::string_view job_id,
                                                       std::string_view layer);
  Result<RasterTransformPreviewResult> RasterTransformPreview(
      const Call& call, std::string_view job_id,
      const std::vector<transform::Operation>& operations);
  Result<RasterImage> RasterPreview(const Call& call, std::string_view job_id,
                                    std::string_view wms_query);
  Result<TransformGeometryResult> TransformGeometry(const Call& call, std::string_view job_id,
                                                    const TransformGeometryRequest& request);
  // The first rows and the map of one SQL query's result (sql_step.cc).
  Result<SQLPreview> PreviewSQL(const Call& call, std::string_view job_id,
                                const SQLPreviewRequest& request);

 private:
  struct DeclaredCRS {
    std::string file_crs;
    std::string effective;
    bool declared = false;
  };
  // The CRS a layer is shown from: its own, else the requested or the
  // job's declared one, which is then kept on the stored job (when given).
  Result<DeclaredCRS> DeclarePreviewCRS(Job* job, std::string_view requested,
                                        const gdal::Layer& layer);
  Result<SpatialPreviewResult> SpatialPreviewOnJob(
      const Call& call, Job* stored, const Job& view, const std::vector<std::string>& layers,
      const std::optional<std::vector<std::string>>& keep,
      const std::vector<transform::Operation>& operations, std::string_view declared_crs);
  Result<SpatialPreviewView> WriteSpatialPreviewGeoJSON(
      const Call& call, const Job& job, const std::string& layer,
      const std::vector<transform::Operation>& operations, const transform::Schema& schema,
      int64_t total, std::string_view label, std::string_view source_crs);
  Result<DataPreviewResult> DataPreviewOnJob(const Call& call, const Job& job,
                                             const DataPreviewRequest& request);
  Result<std::string> WorkspaceExecSource(const Call& call, const Job& job);

  JobStore& store_;
  const gdal::Runtime* const gdal_;
  qgispreview::Client* qgis_ = nullptr;
};

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_PREVIEWER_H_
