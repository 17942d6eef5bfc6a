/*
 * Builds the STAC and CKAN adapter settings from the configuration and imports one STAC asset or
 * CKAN resource into a new, inspected job. InspectSTAC and InspectCKAN copy the request, take the
 * adapter from the shared RemoteImports frame, and hand the frame a step that materialises the
 * download into the job directory it creates. The seed origin records what was chosen. Each
 * password copy is wiped once its use ends. A created job then goes through Inspect, which holds
 * the job's operation lock while its status moves from inspecting to completed or failed.
 */
#include "jobs/public_data.h"

#include "gdal/runtime.h"
#include "jobs/intake.h"
#include "source/wipe.h"

namespace mirelo::jobs {
namespace {

// duration_cast truncates, so any remainder finer than a millisecond is dropped rather than
// rounded.
std::chrono::milliseconds Ms(config::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// Only a positive URL limit counts: a URL limit of 0 with an upload limit of 100 gives a cap of
// 100.
int64_t DownloadCap(const config::Config& cfg) {
  return cfg.url_download_max_bytes > 0 ? cfg.url_download_max_bytes : cfg.max_upload_bytes;
}

}  // namespace

// Both option builders fill the same fields from the same settings, so STAC and CKAN downloads
// share one set of limits.
importers::STACOptions STACOptionsOf(const config::Config& cfg) {
  importers::STACOptions o;
  o.max_bytes = DownloadCap(cfg);
  o.timeout = Ms(cfg.feature_server_timeout);
  o.download_timeout = Ms(cfg.url_download_timeout);
  o.connect_timeout = Ms(cfg.url_connect_timeout);
  o.header_timeout = Ms(cfg.url_header_timeout);
  o.max_redirects = static_cast<int>(cfg.url_max_redirects);
  return o;
}

importers::CKANOptions CKANOptionsOf(const config::Config& cfg) {
  importers::CKANOptions o;
  o.max_bytes = DownloadCap(cfg);
  o.timeout = Ms(cfg.feature_server_timeout);
  o.download_timeout = Ms(cfg.url_download_timeout);
  o.connect_timeout = Ms(cfg.url_connect_timeout);
  o.header_timeout = Ms(cfg.url_header_timeout);
  o.max_redirects = static_cast<int>(cfg.url_max_redirects);
  return o;
}

PublicDataImports::PublicDataImports(JobStore& store, Intake& intake, RemoteImports& frame,
                                     const gdal::Runtime* runtime, const config::Config& cfg)
    : store_(store), intake_(intake), frame_(frame), gdal_(runtime), cfg_(cfg) {}

// The maker builds an adapter through this object's cfg_; frame_ decides whether an adapter under
// "stac" is used instead.
std::shared_ptr<const importers::STAC> PublicDataImports::STACAdapter() const {
  return frame_.AdapterOf<importers::STAC>(
      "stac", [this] { return std::make_shared<const importers::STAC>(STACOptionsOf(cfg_)); });
}

std::shared_ptr<const importers::CKAN> PublicDataImports::CKANAdapter() const {
  return frame_.AdapterOf<importers::CKAN>(
      "ckan", [this] { return std::make_shared<const importers::CKAN>(CKANOptionsOf(cfg_)); });
}

JobOutcome PublicDataImports::Inspect(const Call& call, SharedJob job) {
  // op_mu stays held for the whole inspection, so other operations on this job wait until it ends.
  std::lock_guard op(*job->op_mu);
  {
    // mu guards only the operation field and is released before the store and intake calls run.
    std::lock_guard l(*job->mu);
    job->operation = kOpInspect;
  }
  store_.SetStatus(*job, kStatusInspecting);
  // A failed inspection is recorded on the job, and the same error is returned along with the job.
  if (Status inspected = intake_.InspectJob(call, *job); !inspected) {
    store_.FailJob(*job, inspected.error());
    return {job, inspected.error()};
  }
  // Any successful inspection completes the job; nothing here checks whether the import produced
  // features.
  store_.SetStatus(*job, kStatusCompleted);
  return {job, std::nullopt};
}

JobOutcome PublicDataImports::InspectSTAC(const Call& call, const importers::STACRequest& request) {
  // The copy lets the password be wiped without touching the caller's request. The step captures
  // it by reference, so it must outlive CreateFromAdapter.
  importers::STACRequest own = request;
  auto adapter = STACAdapter();
  auto step = [&](const std::string& dir) {
    importers::Request req;
    req.job_dir = dir;
    req.stac = own;
    // With no runtime the adapter gets a null catalog.
    req.catalog = gdal_ != nullptr ? gdal_->Catalog() : nullptr;
    req.zip = {static_cast<int>(cfg_.max_zip_files), cfg_.max_uncompressed};
    importers::Outcome out = adapter->Materialize(call.ctx(), req);
    // req.stac is a second copy of the password, so it is wiped after Materialize whether or not
    // the download succeeded.
    source::WipeText(req.stac.password);
    return out;
  };
  // The collection is recorded as the dataset, the item as the version and the asset as the layer
  // name.
  dataset::Origin seed;
  seed.kind = "stac";
  seed.dataset = own.collection;
  seed.version = own.item;
  seed.layer_name = own.asset;
  JobOutcome created = frame_.CreateFromAdapter(call, step, seed);
  // This wipe runs before the early return, so the copy is cleared on failure too.
  source::WipeText(own.password);
  // When creation fails, no inspection is run and the frame's outcome is returned as it is.
  if (!created.ok()) return created;
  return Inspect(call, created.job);
}

JobOutcome PublicDataImports::InspectCKAN(const Call& call, const importers::CKANRequest& request) {
  // The copy lets the password be wiped without touching the caller's request, and the step below
  // captures it by reference.
  importers::CKANRequest own = request;
  auto adapter = CKANAdapter();
  auto step = [&](const std::string& dir) {
    importers::Request req;
    req.job_dir = dir;
    req.ckan = own;
    req.catalog = gdal_ != nullptr ? gdal_->Catalog() : nullptr;
    req.zip = {static_cast<int>(cfg_.max_zip_files), cfg_.max_uncompressed};
    importers::Outcome out = adapter->Materialize(call.ctx(), req);
    // This wipes the request's own copy of the password, whatever Materialize returned.
    source::WipeText(req.ckan.password);
    return out;
  };
  // CKAN has no version level: the package is recorded as the dataset and the resource as the
  // layer name.
  dataset::Origin seed;
  seed.kind = "ckan";
  seed.dataset = own.package;
  seed.layer_name = own.resource;
  JobOutcome created = frame_.CreateFromAdapter(call, step, seed);
  // This wipe runs before the early return, so the copy is cleared on failure too.
  source::WipeText(own.password);
  if (!created.ok()) return created;
  return Inspect(call, created.job);
}

}  // namespace mirelo::jobs
