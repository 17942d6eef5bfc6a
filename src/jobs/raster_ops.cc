// Raster operations on a job, its rendered image and its CRS.
#include <strings.h>

#include "dataset/crs.h"
#include "gdal/runtime.h"
#include "jobs/previews.h"
#include "jobs/previewer.h"
#include "qgispreview/client.h"
#include "security/url.h"
#include "transform/raster.h"
#include "strx/ascii.h"

namespace mirelo::jobs {
namespace {

using encerr::Error;
using json = nlohmann::json;

// False for a job not yet inspected; the dataset type is compared ignoring case, so "Raster"
// counts.
bool IsRaster(const Job& job) {
  return job.inspection && strcasecmp(job.inspection->dataset_type.c_str(), "raster") == 0;
}

}  // namespace

// Returns the trimmed target when either the target or the Reproject CRS of ops is blank. When
// both are set, both are normalised; if they then match ignoring case, the empty string is
// returned so only the Transform reprojection remains, e.g. Reproject EPSG:3857 with a target of
// EPSG:3857 gives "". Any other pair fails invalid_parameter, naming both normalised CRSs. A CRS
// that fails to normalise fails with that error.
Result<std::string> ReconcileRasterConvertCRS(const std::vector<transform::Operation>& ops,
                                              std::string_view target_crs) {
  std::string target(strx::TrimSpace(target_crs));
  std::string reproject = transform::RasterReprojectCRS(ops);
  if (target.empty() || strx::TrimSpace(reproject).empty()) return target;
  MIRELO_ASSIGN_OR_RETURN(std::string a, dataset::NormalizeCRS(reproject));
  MIRELO_ASSIGN_OR_RETURN(std::string b, dataset::NormalizeCRS(target));
  if (strcasecmp(a.c_str(), b.c_str()) == 0) return std::string();
  return Fail(Error::New("invalid_parameter",
                         "Reproject is already configured in Transform. Clear the Convert target CRS, "
                         "or remove the Reproject step.",
                         json{{"transform_crs", a}, {"convert_crs", b}}));
}

// Uses the transform view under the job directory when RasterTransformViewPath gives one; an empty
// path falls back to the job's source file.
std::string RasterPreviewSource(const Job& job) {
  std::string view = gdal::RasterTransformViewPath(job.dir);
  return view.empty() ? job.source_path : view;
}

// Candidates are tried in this order: the inspected CRS, the inspected EPSG, the requested one,
// then the job's preview CRS. With none of them set the result is unknown_crs; otherwise the
// chosen text is normalised, and a normalisation error is returned as is.
Result<std::string> RasterSourceCRS(const Job* job, std::string_view requested) {
  if (job == nullptr || !job->inspection) {
    return Fail(Error::New("job_not_ready", "Inspect the dataset before requesting a preview."));
  }
  std::string crs =
      FirstNonEmpty({job->inspection->crs, job->inspection->epsg, requested, job->preview_crs});
  if (crs.empty()) {
    return Fail(Error::New("unknown_crs", "The raster has no identifiable CRS.",
                           json{{"code", "unknown_crs"}}));
  }
  return dataset::NormalizeCRS(crs);
}

Result<gdal::RasterTransformResult> ApplyRasterOps(
    const gdal::Runtime* runtime, const ctx::Context& ctx, const Job& job,
    const std::vector<transform::Operation>& operations) {
  // The SQL and Output Fields refusals come before the runtime check, so they are reported even
  // when no runtime is present.
  if (job.request && !strx::TrimSpace(job.request->sql).empty()) {
    return Fail(Error::New("invalid_parameter",
                           "SQL Transform is available for vector and tabular datasets."));
  }
  if (job.request && job.request->keep_columns) {
    return Fail(Error::New("invalid_parameter", "Output Fields apply to vector datasets."));
  }
  if (runtime == nullptr) return Fail(encerr::RuntimeDown());
  return runtime->ApplyRasterTransform(ctx, job.dir, job.source_path,
                                       job.inspection ? &*job.inspection : nullptr, operations);
}

// The job's operation lock is held for the whole preview, and the work uses a snapshot taken under
// it.
Result<RasterTransformPreviewResult> Previewer::RasterTransformPreview(
    const Call& call, std::string_view job_id, const std::vector<transform::Operation>& operations) {
  MIRELO_ASSIGN_OR_RETURN(SharedJob shared, store_.GetForRequest(call, job_id));
  std::lock_guard op(*shared->op_mu);
  Job job = JobStore::Snapshot(*shared);
  if (!job.inspection) {
    return Fail(Error::New("job_not_ready", "Inspect the dataset before previewing transformations."));
  }
  if (!IsRaster(job)) {
    return Fail(Error::New("invalid_parameter", "Raster Transform is available for raster datasets."));
  }
  // Checked here so a missing runtime gives RuntimeDown only after the readiness and raster checks
  // have passed.
  if (gdal_ == nullptr) return Fail(encerr::RuntimeDown());
  MIRELO_ASSIGN_OR_RETURN(gdal::RasterTransformResult applied, ApplyRasterOps(gdal_, call.ctx(), job, operations));
  RasterTransformPreviewResult out;
  out.job_id = job.id;
  out.operations = applied.operations;
  // When the runtime returns no new inspection, the job's own inspection is reported.
  if (applied.inspection) {
    out.inspection = *applied.inspection;
  } else {
    out.inspection = job.inspection;
  }
  out.unchanged = applied.unchanged;
  return out;
}

// Readiness and the raster type are checked before the QGIS service, so a vector job gets
// invalid_parameter even while QGIS is unavailable.
Result<RasterImage> Previewer::RasterPreview(const Call& call, std::string_view job_id,
                                           std::string_view wms_query) {
  MIRELO_ASSIGN_OR_RETURN(SharedJob shared, store_.GetForRequest(call, job_id));
  Job job = JobStore::Snapshot(*shared);
  if (!job.inspection) {
    return Fail(Error::New("job_not_ready", "Inspect the dataset before requesting a preview."));
  }
  if (!IsRaster(job)) {
    return Fail(Error::New("invalid_parameter", "Raster visual preview is available for raster datasets."));
  }
  if (qgis_ == nullptr || !qgis_->Available()) {
    return Fail(Error::New("raster_preview_unavailable",
                           "Raster visual preview is currently unavailable."));
  }
  // Pairs that do not decode are dropped, as a browser's form reader would.
  MIRELO_ASSIGN_OR_RETURN(qgispreview::Image img,
                          qgis_->GetMap(call.ctx(), job.dir, RasterPreviewSource(job),
                                        &*job.inspection, security::ParseQuery(wms_query)));
  // The renderer's status, content type and body are handed back as they are.
  return RasterImage{img.status, std::move(img.content_type), std::move(img.body)};
}

}  // namespace mirelo::jobs
