// The conversion-job service: the one object through which the server
// creates, inspects, converts and delivers conversion jobs.
//
// Built once at start-up and shared by reference by the JSON API and the
// saved-Job runner; every public method may be called from any thread.
// Jobs live in a map guarded by mu_ and in their workspace directories
// (<data dir>/jobs/<id>/ with job.json); a restart reloads them on demand.
// Operations on one job are serialised by the job's own op_mu, taken after
// the ownership check and never while mu_ is held, so different jobs run
// side by side.
#ifndef MIRELO_JOBS_SERVICE_H_
#define MIRELO_JOBS_SERVICE_H_

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appdb/job_index.h"
#include "config/config.h"
#include "destination/spec.h"
#include "encerr/error.h"
#include "encerr/result.h"
#include "importers/registry.h"
#include "jobs/atomic_file.h"
#include "jobs/identity.h"
#include "jobs/job.h"
#include "storage/root.h"
#include "timex/timex.h"

namespace mirelo::gdal {
class Runtime;
struct Driver;
struct Layer;
struct RasterTransformResult;
}
namespace mirelo::transform {
struct Operation;
struct Schema;
}
namespace mirelo::httpc {
class BodySource;
}
namespace mirelo::logx {
class Logger;
}

namespace mirelo::jobs {

struct DataPreviewRequest;
struct DataPreviewResult;
struct MapPreview;
struct SpatialPreviewRequest;
struct SpatialPreviewResult;
struct SpatialPreviewView;
struct TransformPreview;
struct RasterTransformPreviewResult;
struct RasterImage;
struct TransformGeometryRequest;
struct TransformGeometryResult;
struct ResolvedLayer;

using SharedJob = std::shared_ptr<Job>;
using OwnerIndex = appdb::OwnerIndex;

// Resolves an owner's saved destination (the saved-destinations store).
class SavedDestinations {
 public:
  virtual ~SavedDestinations() = default;
  // The destination in its public form with its decrypted secrets; with a
  // non-empty kind the saved destination must be of that kind.
  virtual Result<destination::Parsed> Resolve(std::string_view destination_id,
                                              std::string_view owner_user_id,
                                              std::string_view kind) = 0;
};

// A job together with the error of the operation. The job is set whenever
// one exists (a failed job comes back with the error that failed it).
struct JobOutcome {
  SharedJob job;
  std::optional<encerr::Error> error;
  bool ok() const { return !error.has_value(); }
};

// An open result file; the descriptor is closed with the object.
class ResultFile {
 public:
  ResultFile() = default;
  ResultFile(SharedJob job, int fd, int64_t size) : job_(std::move(job)), fd_(fd), size_(size) {}
  ResultFile(ResultFile&& o) noexcept { *this = std::move(o); }
  ResultFile& operator=(ResultFile&& o) noexcept;
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;
  ~ResultFile();
  const SharedJob& job() const { return job_; }
  int fd() const { return fd_; }
  int64_t size() const { return size_; }

 private:
  SharedJob job_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// The environment a Service runs in besides its configuration. Tests
// replace the clock and the file seam.
struct ServiceEnv {
  const timex::Clock* clock = &timex::SystemClock();  // outlives the service
  FileFault job_file_fault;  // called by every job.json write
};

class Service {
 public:
  // cfg is copied. store is the data directory's root; runtime may be null
  // (every operation needing GDAL then answers "runtime_unavailable") and
  // must outlive the service; a null log means the process default. The
  // import registry is built here from cfg (see RegisterImporter).
  Service(config::Config cfg, storage::Root store, const gdal::Runtime* runtime,
          std::shared_ptr<logx::Logger> log, ServiceEnv env = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Start-up attachments; call before serving. May be null.
  void SetOwnerIndex(OwnerIndex* index) { index_ = index; }
  void SetSavedDestinations(SavedDestinations* saved) { saved_dest_ = saved; }
  // Adds or replaces the adapter of its kind; a null adapter is ignored.
  void RegisterImporter(std::shared_ptr<const importers::Adapter> adapter);
  const importers::Registry& importers() const { return importers_; }

  // ---- The store -------------------------------------------------------
  // The job with the lifetime check: "job_not_found" / "job_expired".
  Result<SharedJob> Get(std::string_view id);
  // Get plus the ownership check: another owner's job is "job_not_found".
  Result<SharedJob> GetForRequest(const Call& call, std::string_view id);
  // Opens the result of a completed job for download. The file is never
  // followed through a symbolic link.
  Result<ResultFile> OpenResult(const Call& call, std::string_view id);
  // One expiry pass: removes workspaces older than the lifetime (by
  // directory modification time) and forgets their jobs.
  void ExpireOnce();
  // Runs ExpireOnce now and every 60 s until ctx ends.
  void ExpireLoop(const ctx::Context& ctx);
  // Hands an anonymous visitor's jobs to the user; returns the count.
  int TransferAnonymousJobs(std::string_view anon_hash, std::string_view user_id);
  // A consistent copy of the record, taken under its lock.
  static Job Snapshot(const Job& job);

  // ---- Creation and inspection -----------------------------------------
  JobOutcome InspectUpload(const Call& call, std::string_view filename,
                           std::shared_ptr<httpc::BodySource> body);
  JobOutcome ValidateUpload(const Call& call, std::string_view filename,
                            std::shared_ptr<httpc::BodySource> body);
  JobOutcome InspectURL(const Call& call, std::string_view url);

  // ---- Output formats --------------------------------------------------
  // The writable driver for a format name and dataset type ("" for any).
  Result<const gdal::Driver*> LookupOutput(std::string_view format,
                                           std::string_view dataset_type) const;
  Status CheckOutputFormat(std::string_view format) const;

  // ---- Conversion ------------------------------------------------------
  // With a job id the existing job is converted; without one, the upload
  // (filename, body) becomes a new job first.
  JobOutcome Convert(const Call& call, std::string_view job_id, std::string_view filename,
                     std::shared_ptr<httpc::BodySource> body, const ConvertRequest& request);
  JobOutcome Reproject(const Call& call, std::string_view job_id, std::string_view filename,
                       std::shared_ptr<httpc::BodySource> body, const ConvertRequest& request);

  // ---- Delivery --------------------------------------------------------
  // Delivers a converted job's result; a null spec is the download kind.
  JobOutcome Deliver(const Call& call, std::string_view job_id, const destination::Spec* spec);
  Result<destination::ProbeResult> TestDestination(const Call& call,
                                                   const destination::Spec* spec);

  // ---- Transforms and previews (previews.h) ---------------------------
  // The stored transform: replaced whole when stored, a copy returned.
  Result<WorkspaceTransform> SetWorkspaceTransform(const Call& call, std::string_view job_id,
                                                   const WorkspaceTransform& transform);
  Result<WorkspaceTransform> GetWorkspaceTransform(const Call& call, std::string_view job_id);
  // The attribute table of one layer, untransformed.
  Result<DataPreviewResult> DataPreview(const Call& call, std::string_view job_id,
                                        const DataPreviewRequest& request);
  // The quick map: a raster's outline or up to 500 features of a layer.
  Result<MapPreview> Preview(const Call& call, std::string_view job_id, std::string_view layer,
                             std::string_view declared_crs);
  // One layer before and after an unsaved plan.
  Result<SpatialPreviewResult> SpatialPreview(const Call& call, std::string_view job_id,
                                              const SpatialPreviewRequest& request);
  // Basic operations applied to five sample rows.
  Result<TransformPreview> PreviewTransform(const Call& call, std::string_view job_id,
                                            const std::vector<std::string>& layers,
                                            const std::optional<std::vector<std::string>>& keep,
                                            const std::vector<transform::Operation>& operations);
  // The stored transform applied to the table and to the map.
  Result<DataPreviewResult> TransformDataPreview(const Call& call, std::string_view job_id,
                                                 const DataPreviewRequest& request);
  Result<SpatialPreviewResult> TransformSpatialPreview(const Call& call, std::string_view job_id,
                                                       std::string_view layer);
  // Raster operations written to the job's view files.
  Result<RasterTransformPreviewResult> RasterTransformPreview(
      const Call& call, std::string_view job_id,
      const std::vector<transform::Operation>& operations);
  // A rendered image of a raster job (needs a rendering server).
  Result<RasterImage> RasterPreview(const Call& call, std::string_view job_id,
                                    std::string_view wms_query);
  // A clip area moved between the map's CRS and the dataset's.
  Result<TransformGeometryResult> TransformGeometry(const Call& call, std::string_view job_id,
                                                    const TransformGeometryRequest& request);

  const config::Config& config() const { return cfg_; }
  const storage::Root& store() const { return store_; }

 private:
  using Creation = std::function<importers::Outcome(const std::string& job_dir)>;

  Result<std::string> NewID() const;
  void Put(const SharedJob& job);
  SharedJob Load(std::string_view id);
  void Persist(Job& job);
  void PersistLocked(Job& job);
  void SetStatus(Job& job, std::string_view status);
  void FailJob(Job& job, const encerr::Error& err);
  void FinishCreate(const Call& call, const SharedJob& job);
  void IndexJob(const Job& job);
  Status Authorize(const Call& call, const Job& job) const;

  JobOutcome CreateFromAdapter(const Call& call, const Creation& step,
                               const dataset::Origin& default_origin, bool upload,
                               std::string_view rescue_name);
  JobOutcome CreateFromReader(const Call& call, std::string_view filename,
                              std::shared_ptr<httpc::BodySource> body);
  JobOutcome CreateFromURL(const Call& call, std::string_view url);
  JobOutcome InspectNew(const Call& call, JobOutcome created);
  // Inspects and validates the job's input. With `counting`, the slow
  // invalid-geometry count is started on its own thread instead, to run
  // beside the conversion that follows; FinishValidation adds its warnings.
  using InvalidCounts = std::vector<std::optional<int64_t>>;
  Status InspectJob(const Call& call, Job& job,
                    std::future<InvalidCounts>* counting = nullptr);
  void FinishValidation(Job& job, std::future<InvalidCounts>& counting);

  JobOutcome Process(const Call& call, std::string_view operation, std::string_view job_id,
                     std::string_view filename, std::shared_ptr<httpc::BodySource> body,
                     ConvertRequest request, bool reproject);
  Status ConvertJob(const Call& call, Job& job, const std::string& driver_id,
                    const std::string& target_crs, const std::vector<std::string>& layers);
  Result<destination::Parsed> ParseDestination(const Call& call, const destination::Spec* spec);
  Result<destination::Parsed> ParseConnection(const Call& call, const destination::Spec* spec);
  Result<destination::Parsed> ResolveSaved(const Call& call, const destination::Spec& spec);
  Status DeliverDestination(const Call& call, Job& job, const destination::Spec* spec,
                            const destination::Secrets& secrets);

  // Previews and transforms (previews.cc, raster_ops.cc).
  Result<SharedJob> LoadInspected(const Call& call, std::string_view job_id,
                                  const char* not_ready_message);
  struct DeclaredCRS {
    std::string file_crs;
    std::string effective;
    bool declared = false;
  };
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
  Result<gdal::RasterTransformResult> ApplyRasterOps(
      const Call& call, const Job& job, const std::vector<transform::Operation>& operations);

  const config::Config cfg_;
  const storage::Root store_;
  const gdal::Runtime* const gdal_;
  const std::shared_ptr<logx::Logger> log_;
  const ServiceEnv env_;
  importers::Registry importers_;
  OwnerIndex* index_ = nullptr;
  SavedDestinations* saved_dest_ = nullptr;

  std::mutex mu_;
  std::map<std::string, SharedJob, std::less<>> jobs_;  // guarded by mu_
};

// The coded form a failure is stored in: a coded error of the chain as it
// is, anything else "internal_error".
encerr::Error ToEncErr(const encerr::Error& err);

// The refusal for a destination kind that takes vector data only, or
// nullptr: on delivery of a converted job, or (delivering false) before a
// conversion, where fewer kinds are checked.
const char* VectorOnlyMessage(std::string_view kind, bool delivering);

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_SERVICE_H_
