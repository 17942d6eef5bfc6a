/*
 * Builds the job subsystems once and then forwards nearly every public call to one of them. The
 * constructor wires them in dependency order: the job store first, then intake and the source
 * resolver, then the remote import frame that most database, public-data, Drive and hub imports go
 * through, and finally the parts that take those by reference. Callbacks capturing this let the
 * resolver and probes reach back into Service, so the Service must outlive them. Every adapter
 * registration lands in intake's registry, and the S3, Azure Blob and DuckDB lookups read that
 * registry on each call, falling back to a default built from the configuration.
 */
#include "jobs/service.h"

#include "destination/gdrive.h"
#include "gdrive/client.h"
#include "gdrive/oauth.h"
#include "jobs/converter.h"
#include "duckdb/duckdb.h"
#include "importers/duckdb_import.h"
#include "strx/ascii.h"
#include "jobs/gdrive_access.h"
#include "jobs/hub_access.h"
#include "source/kinds_storage.h"
#include "gdal/catalog.h"
#include "gdal/runtime.h"
#include "jobs/source_probe.h"
#include "jobs/public_data.h"
#include "jobs/web_import.h"
#include "source/public_data.h"
#include "source/kinds.h"
#include "jobs/previewer.h"
#include "jobs/preprocess.h"
#include "jobs/publishing_import.h"
#include "logx/logx.h"
#include "llm/client.h"
#include "llm/parser.h"

namespace mirelo::jobs {
namespace {

// duration_cast truncates toward zero, so any part finer than a millisecond is dropped.
std::chrono::milliseconds Millis(config::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// The store gets the job lifetime from the configuration; the clock and the job-file fault hook
// come from the environment.
StoreOptions StoreOptionsOf(const config::Config& cfg, const ServiceEnv& env) {
  return {.job_ttl = cfg.job_ttl, .clock = env.clock, .job_file_fault = env.job_file_fault};
}

// Rebuilt from cfg on every call. A byte limit that is not positive falls back step by step. For
// example, with url_download_max_bytes 0, max_upload_bytes 100 and s3_max_bytes 0, the URL limit
// becomes 100 and S3 takes 100 from it; Azure falls back the same way.
IntakeOptions IntakeOptionsOf(const config::Config& cfg) {
  IntakeOptions o;
  // The zip file-count limit is narrowed to int here, together with the uncompressed size limit.
  o.zip = {static_cast<int>(cfg.max_zip_files), cfg.max_uncompressed};
  o.url_disabled = !cfg.url_import_enabled;
  o.url_max_bytes =
      cfg.url_download_max_bytes > 0 ? cfg.url_download_max_bytes : cfg.max_upload_bytes;
  o.url_connect_timeout = Millis(cfg.url_connect_timeout);
  o.url_download_timeout = Millis(cfg.url_download_timeout);
  o.url_header_timeout = Millis(cfg.url_header_timeout);
  o.url_max_redirects = static_cast<int>(cfg.url_max_redirects);
  o.s3_disabled = !cfg.s3_import_enabled;
  o.s3_max_bytes = cfg.s3_max_bytes > 0 ? cfg.s3_max_bytes : o.url_max_bytes;
  o.s3_timeout = Millis(cfg.s3_timeout);
  o.azure_disabled = !cfg.azure_blob_import_enabled;
  o.azure_max_bytes = cfg.azure_blob_max_bytes > 0 ? cfg.azure_blob_max_bytes : o.url_max_bytes;
  o.azure_timeout = Millis(cfg.azure_blob_timeout);
  return o;
}

// The registered S3 adapter, or one with the configured settings.
std::shared_ptr<const importers::S3> RegisteredS3(RemoteImports& remote,
                                                  const config::Config& cfg) {
  // AdapterOf calls the lambda synchronously, so capturing cfg by reference lasts only for this
  // call. A default is built anew each time no S3 adapter of this type is registered.
  return remote.AdapterOf<importers::S3>("s3", [&cfg] {
    return std::make_shared<const importers::S3>(S3OptionsOf(IntakeOptionsOf(cfg)));
  });
}

}  // namespace

Service::Service(config::Config cfg, storage::Root store, const gdal::Runtime* runtime,
                 std::shared_ptr<logx::Logger> log, ServiceEnv env)
    : cfg_(std::move(cfg)), gdal_(runtime) {
  // Falls back to a default logger when none is given; every subsystem below shares this one.
  log = logx::OrDefault(std::move(log));
  parser_ = std::make_shared<const llm::Parser>(llm::Client::FromConfig(cfg_.llm));
  // Built first: intake, the resolver, the frame and the others keep references to the store, so
  // it has to exist before them.
  store_ = std::make_unique<JobStore>(std::move(store), log, StoreOptionsOf(cfg_, env));
  intake_ = std::make_unique<Intake>(*store_, gdal_, log, IntakeOptionsOf(cfg_));
  sources_ = std::make_unique<SourceResolver>(*store_, *intake_);
  // A blank tmp_dir makes the frame use TMPDIR, or /tmp, for scratch when the data directory
  // cannot be used.
  remote_ = std::make_unique<RemoteImports>(
      *store_, *intake_, gdal_, RemoteImportOptions{.data_dir = cfg_.data_dir, .tmp_dir = ""});
  // The resolver calls back into Service's own inspect methods, which go through remote_ and the
  // registered adapters.
  sources_->SetS3Inspect(
      [this](const Call& call, const objectstore::Config& request) {
        return InspectS3(call, request);
      });
  sources_->SetWebInspect(
      [this](const Call& call, const importers::HTTPRequest& request) {
        return InspectHTTP(call, request);
      },
      [this](const Call& call, std::string_view url, std::optional<int64_t> layer) {
        return InspectFeatureServer(call, url, layer);
      });
  sources_->SetAzureBlobInspect([this](const Call& call, const blobstore::Config& request) {
    return InspectAzureBlob(call, request);
  });
  probes_ = std::make_unique<SourceProbes>(*sources_, *remote_, *intake_, IntakeOptionsOf(cfg_));
  // The S3 and Azure client lambdas look up the registered adapter each time they run, not here.
  // An adapter registered after construction is therefore the one delivery uses. strict_guard is
  // on unless the deployment is self-hosted.
  delivery_ = std::make_unique<Delivery>(*store_, gdal_, log,
                                         DeliveryOptions{.scratch_parent = cfg_.data_dir,
                                                         .strict_guard = !cfg_.IsSelfHosted(),
                                                         .s3_client = [this] {
                                                           return RegisteredS3(*remote_, cfg_)
                                                               ->Client();
                                                         },
                                                         .azure_client = [this] {
                                                           return RegisteredAzureBlob()->Client();
                                                         }});
  converter_ = std::make_unique<Converter>(*store_, *intake_, *delivery_, gdal_, log);
  previewer_ = std::make_unique<Previewer>(*store_, gdal_);
  preprocessor_ = std::make_unique<Preprocessor>(*store_, *intake_, gdal_);
  // The database adapters are registered through RegisterImporter, so they land in intake's
  // registry like every other adapter.
  databases_ = std::make_unique<DatabaseImports>(*remote_, *sources_, *delivery_, gdal_);
  databases_->SetSnowflakeMaxFeatures(cfg_.snowflake_max_features);
  databases_->RegisterAdapters(
      [this](std::shared_ptr<const importers::Adapter> a) { RegisterImporter(std::move(a)); });
  // The resolver and probes get plain pointers to databases_, which Service owns and keeps alive.
  sources_->SetDatabaseImports(databases_.get());
  probes_->SetDatabaseImports(databases_.get());
  RegisterImporter(std::make_shared<importers::HTTP>(HTTPOptionsOf(cfg_)));
  RegisterImporter(
      std::make_shared<importers::FeatureServer>(FeatureServerOptionsOf(cfg_, *remote_)));
  RegisterImporter(std::make_shared<importers::STAC>(STACOptionsOf(cfg_)));
  RegisterImporter(std::make_shared<importers::CKAN>(CKANOptionsOf(cfg_)));
  // Built after the HTTP, FeatureServer, STAC and CKAN registrations; its OGC Features adapter is
  // registered right after.
  public_data_ = std::make_unique<PublicDataImports>(*store_, *intake_, *remote_, gdal_, cfg_);
  sources_->SetPublicDataImports(public_data_.get());
  RegisterImporter(public_data_->OGCFeaturesAdapter());
  RegisterImporter(GeoServerAdapter(*remote_));
  RegisterImporter(GeoNodeAdapter(*remote_));
  sources_->SetPublishingInspect(
      [this](const Call& call, const importers::GeoServerRequest& request) {
        return InspectGeoServer(call, request);
      },
      [this](const Call& call, const importers::GeoNodeRequest& request) {
        return InspectGeoNode(call, request);
      });
  probes_->SetPublicDataImports(public_data_.get());
  // Returns the registered duckdb adapter when one of that type exists, otherwise a default that
  // uses the local tool; either one is then registered.
  RegisterImporter(DuckDBAdapter());
  gdrive_ = std::make_unique<GDriveAccess>(
      *remote_, gdal_,
      GDriveAccessOptions{.max_bytes = cfg_.google_drive_max_bytes,
                          .zip = IntakeOptionsOf(cfg_).zip});
  sources_->SetGDriveInspect([this](const Call& call, const source::Spec& spec) {
    return gdrive_->InspectSpec(call, spec);
  });
  probes_->SetGDriveProbe([this](const Call& call, const source::Spec& spec) {
    return gdrive_->Probe(call, spec);
  });
  // Delivery gets a plain pointer to the Drive access object, which Service owns.
  delivery_->SetGDrive(gdrive_.get());
  {
    // Computed once for the block, so that hub access and the Hub adapter get the same byte,
    // timeout and zip limits, which are taken from the URL settings.
    const IntakeOptions intake = IntakeOptionsOf(cfg_);
    const HubAccessOptions hub_opts{.max_bytes = intake.url_max_bytes,
                                    .connect_timeout = intake.url_connect_timeout,
                                    .download_timeout = intake.url_download_timeout,
                                    .header_timeout = intake.url_header_timeout,
                                    .zip = intake.zip};
    hub_ = std::make_unique<HubAccess>(*remote_, *sources_, *delivery_, gdal_, hub_opts);
    RegisterImporter(std::make_shared<importers::Hub>(HubAdapterOptions(hub_opts)));
    sources_->SetHubInspect(
        [this](const Call& call, const source::Spec& spec, const source::Secrets& secrets) {
          return hub_->InspectSpec(call, spec, secrets);
        });
    probes_->SetHubProbe(
        [this](const Call& call, const source::Spec& spec, const source::Secrets& secrets) {
          return hub_->Probe(call, spec, secrets);
        });
  }
}

// The hub calls forward unchanged to hub_, which exists once the constructor has finished.
JobOutcome Service::InspectHub(const Call& call, const importers::HubRequest& request) {
  return hub_->Inspect(call, request);
}

Result<std::vector<hubclient::Folder>> Service::ListHubFolders(
    const Call& call, const source::Spec* source, const destination::Spec* destination,
    bool tree) {
  return hub_->ListFolders(call, source, destination, tree);
}

Result<std::vector<hubclient::Dataset>> Service::ListHubDatasets(
    const Call& call, const source::Spec* source, const destination::Spec* destination,
    int64_t folder) {
  return hub_->ListDatasets(call, source, destination, folder);
}

Result<hubclient::VersionList> Service::ListHubVersions(const Call& call,
                                                        const source::Spec* source,
                                                        const destination::Spec* destination,
                                                        int64_t folder,
                                                        std::string_view dataset) {
  return hub_->ListVersions(call, source, destination, folder, dataset);
}

Result<source::HubResource> Service::PinHubLatest(const Call& call, const source::Spec* spec) {
  return hub_->PinLatest(call, spec);
}

// Defaulted here, where the included headers make the owned subsystem types complete, as the
// unique_ptr members' destructors require.
Service::~Service() = default;

// Every registration goes to intake, which is the registry that the frame's AdapterOf lookups
// read.
void Service::RegisterImporter(std::shared_ptr<const importers::Adapter> adapter) {
  intake_->RegisterImporter(std::move(adapter));
}

Result<SQLPreview> Service::PreviewSQL(const Call& call, std::string_view job_id,
                                      const SQLPreviewRequest& request) {
  return previewer_->PreviewSQL(call, job_id, request);
}

JobOutcome Service::Preprocess(const Call& call, std::string_view job_id, std::string_view script,
                               std::string_view filename) {
  return preprocessor_->Preprocess(call, job_id, script, filename);
}

// Get looks a job up by id alone, while GetForRequest also receives the call.
Result<SharedJob> Service::Get(std::string_view id) { return store_->Get(id); }

Result<SharedJob> Service::GetForRequest(const Call& call, std::string_view id) {
  return store_->GetForRequest(call, id);
}

Result<ResultFile> Service::OpenResult(const Call& call, std::string_view id) {
  return store_->OpenResult(call, id);
}

void Service::ExpireOnce() { store_->ExpireOnce(); }

void Service::ExpireLoop(const ctx::Context& ctx) { store_->ExpireLoop(ctx); }

// Forwards to the store and passes its integer result on unchanged.
int Service::TransferAnonymousJobs(std::string_view anon_hash, std::string_view user_id) {
  return store_->TransferAnonymousJobs(anon_hash, user_id);
}

int Service::RecoverInterrupted() { return store_->RecoverInterrupted(); }

JobOutcome Service::InspectUpload(const Call& call, std::string_view filename,
                                  std::shared_ptr<httpc::BodySource> body) {
  return intake_->InspectUpload(call, filename, std::move(body));
}

JobOutcome Service::ValidateUpload(const Call& call, std::string_view filename,
                                   std::shared_ptr<httpc::BodySource> body) {
  return intake_->ValidateUpload(call, filename, std::move(body));
}

// The error is passed through MaybeOfferAIImport only when a job was also created; an error
// without a job is returned as it is.
JobOutcome Service::InspectURL(const Call& call, std::string_view url) {
  JobOutcome out = intake_->InspectURL(call, url);
  if (out.error && out.job) out.error = MaybeOfferAIImport(*out.job, *out.error);
  return out;
}

JobOutcome Service::InspectSaved(const Call& call, const source::Spec* spec) {
  return sources_->InspectSaved(call, spec);
}

Result<FeatureServerInfo> Service::DiscoverFeatureServerSpec(const Call& call,
                                                             const source::Spec* spec) {
  // Parsing with false; the secrets are cleared right away, because only the FeatureServer url
  // from the spec is used after this.
  MIRELO_ASSIGN_OR_RETURN(source::Parsed parsed, sources_->ParseSource(call, spec, false));
  parsed.secrets.Clear();
  MIRELO_ASSIGN_OR_RETURN(source::FeatureServerTarget target,
                          source::ImportFeatureServer(parsed.spec));
  return DiscoverFeatureServer(call, target.url);
}

Result<source::ProbeResult> Service::TestSource(const Call& call, const source::Spec* spec) {
  return probes_->TestSource(call, spec);
}

// Sets the Drive store, OAuth settings and API on the shared access object, which the inspect,
// probe, list and delivery paths all use.
void Service::SetGDrive(gdrive::Store* store, const gdrive::OAuth& oauth,
                        std::shared_ptr<const gdrive::API> api) {
  gdrive_->Set(store, oauth, std::move(api));
}

std::shared_ptr<const gdrive::API> Service::DriveAPI() const { return gdrive_->api(); }

Result<gdrive::ListResult> Service::ListGDrive(const Call& call, const source::Spec* spec,
                                               std::string_view folder_id,
                                               std::string_view page_token, int page_size,
                                               bool folders_only) {
  // The same steps as the FeatureServer discovery: parse, drop the secrets, then list with the
  // connection id only.
  MIRELO_ASSIGN_OR_RETURN(source::Parsed parsed, sources_->ParseSource(call, spec, false));
  parsed.secrets.Clear();
  MIRELO_ASSIGN_OR_RETURN(std::string id, source::GDriveConnectionID(parsed.spec));
  return gdrive_->List(call, id, folder_id, page_token, page_size, folders_only, false);
}

Result<gdrive::ListResult> Service::ListGDriveDest(const Call& call,
                                                   const destination::Spec* spec,
                                                   std::string_view folder_id,
                                                   std::string_view page_token, int page_size) {
  MIRELO_ASSIGN_OR_RETURN(destination::Parsed parsed, delivery_->ParseConnection(call, spec));
  parsed.secrets.Clear();
  MIRELO_ASSIGN_OR_RETURN(std::string id, destination::GDriveConnectionID(parsed.spec));
  // Destination listings always ask for folders only, and pass true for the last flag where source
  // listings pass false.
  return gdrive_->List(call, id, folder_id, page_token, page_size, true, true);
}

JobOutcome Service::InspectS3(const Call& call, const objectstore::Config& request) {
  auto adapter = RegisteredS3(*remote_, cfg_);
  const IntakeOptions opts = IntakeOptionsOf(cfg_);
  // The step captures by reference; CreateFromAdapter runs it during its own call, before these
  // locals go out of scope.
  auto step = [&](const std::string& dir) {
    importers::Request req;
    req.job_dir = dir;
    req.s3 = request;
    // Without a runtime the request has no catalog.
    req.catalog = gdal_ != nullptr ? gdal_->Catalog() : nullptr;
    req.zip = opts.zip;
    return adapter->Materialize(call.ctx(), req);
  };
  // The seed keeps kind s3 on the job unless the adapter's origin brings a kind of its own.
  dataset::Origin seed;
  seed.kind = "s3";
  JobOutcome created = remote_->CreateFromAdapter(call, step, seed);
  // A failed creation is returned with its recorded job and no inspection; only a created job goes
  // on to FinishInspect.
  if (!created.ok()) return created;
  return remote_->FinishInspect(call, created.job);
}

JobOutcome Service::InspectGeoServer(const Call& call,
                                     const importers::GeoServerRequest& request) {
  return InspectGeoServerLayer(*remote_, call, request);
}

JobOutcome Service::InspectGeoNode(const Call& call, const importers::GeoNodeRequest& request) {
  return InspectGeoNodeDataset(*remote_, call, request);
}

JobOutcome Service::InspectSTAC(const Call& call, const importers::STACRequest& request) {
  return public_data_->InspectSTAC(call, request);
}

JobOutcome Service::InspectCKAN(const Call& call, const importers::CKANRequest& request) {
  return public_data_->InspectCKAN(call, request);
}

JobOutcome Service::InspectOGCFeatures(const Call& call,
                                       const importers::OGCFeaturesRequest& request) {
  return public_data_->InspectOGCFeatures(call, request);
}

// Looked up on every call, so a registered azureblob adapter of this type wins over the default
// built from the configuration.
std::shared_ptr<const importers::AzureBlob> Service::RegisteredAzureBlob() const {
  return remote_->AdapterOf<importers::AzureBlob>("azureblob", [this] {
    return std::make_shared<const importers::AzureBlob>(
        AzureBlobOptionsOf(IntakeOptionsOf(cfg_)));
  });
}

Status Service::RequireDuckDB() const {
  // Needs both a runtime and DuckDB support in its driver registry; otherwise it fails with
  // duckdb::Unavailable.
  if (gdal_ != nullptr && gdal::DuckDBSupported(gdal_->registry(), false)) return Ok();
  return Fail(duckdb::Unavailable(false));
}

std::shared_ptr<const importers::DuckDB> Service::DuckDBAdapter() const {
  return remote_->AdapterOf<importers::DuckDB>("duckdb", [this] {
    // The default DuckDB adapter uses the local tool, which runs ogrinfo or ogr2ogr without
    // network access or environment entries.
    return std::make_shared<const importers::DuckDB>(remote_->LocalToolFunc(),
                                                     gdal_ != nullptr ? gdal_->registry() : nullptr);
  });
}

Result<DuckDBInfo> Service::DiscoverDuckDB(const Call& call, std::string_view filename,
                                           std::shared_ptr<httpc::BodySource> body) {
  // The DuckDB check comes first, so no scratch directory is made when DuckDB is unavailable.
  MIRELO_RETURN_IF_ERROR(RequireDuckDB());
  MIRELO_ASSIGN_OR_RETURN(Scratch scratch, remote_->ScratchDir());
  auto listed = DuckDBAdapter()->Discover(call.ctx(), scratch.path, filename, std::move(body));
  // Cleanup runs before the result is checked, so the scratch directory is removed whether the
  // listing succeeded or failed.
  scratch.Cleanup();
  if (!listed) return Fail(listed.error());
  DuckDBInfo out;
  out.filename = listed->filename;
  // Copies each listed table into the frame's DuckDBTable, field by field in the same order.
  for (const auto& t : listed->tables) {
    out.tables.push_back({t.name, t.has_geometry, t.geometry_type, t.geometry_column});
  }
  return out;
}

JobOutcome Service::InspectDuckDB(const Call& call, std::string_view filename,
                                  std::shared_ptr<httpc::BodySource> body, std::string_view table) {
  // Refused before any job exists, so the outcome has no job and only the error.
  if (Status ok = RequireDuckDB(); !ok) return {nullptr, ok.error()};
  auto adapter = DuckDBAdapter();
  dataset::Origin seed;
  seed.kind = "duckdb";
  // The seed stores the table name with surrounding white space trimmed.
  seed.table = std::string(strx::TrimSpace(table));
  JobOutcome created = remote_->CreateFromAdapter(
      call,
      [&](const std::string& job_dir) {
        importers::Request r;
        r.job_dir = job_dir;
        r.filename = std::string(filename);
        // Copies the shared body pointer into the request; the step runs within CreateFromAdapter,
        // like the S3 step.
        r.body = body;
        r.duckdb = {std::string(filename), std::string(table)};
        return adapter->Materialize(call.ctx(), r);
      },
      seed);
  if (!created.ok()) return created;
  return remote_->FinishInspect(call, created.job);
}

Result<const gdal::Driver*> Service::LookupOutput(std::string_view format,
                                                  std::string_view dataset_type) const {
  return jobs::LookupOutput(gdal_, format, dataset_type);
}

Status Service::CheckOutputFormat(std::string_view format) const {
  // An empty dataset type asks only whether the format exists; the driver that is found is
  // discarded.
  MIRELO_RETURN_IF_ERROR(LookupOutput(format, ""));
  return Ok();
}

JobOutcome Service::Convert(const Call& call, std::string_view job_id, std::string_view filename,
                            std::shared_ptr<httpc::BodySource> body,
                            const ConvertRequest& request) {
  return converter_->Convert(call, job_id, filename, std::move(body), request);
}

JobOutcome Service::Reproject(const Call& call, std::string_view job_id, std::string_view filename,
                              std::shared_ptr<httpc::BodySource> body,
                              const ConvertRequest& request) {
  return converter_->Reproject(call, job_id, filename, std::move(body), request);
}

// Delivery, conversion and every preview below forward to their subsystem without adding anything.
JobOutcome Service::Deliver(const Call& call, std::string_view job_id,
                            const destination::Spec* spec) {
  return delivery_->Deliver(call, job_id, spec);
}

Result<destination::ProbeResult> Service::TestDestination(const Call& call,
                                                          const destination::Spec* spec) {
  return delivery_->TestDestination(call, spec);
}

Result<WorkspaceTransform> Service::SetWorkspaceTransform(const Call& call, std::string_view job_id,
                                                          const WorkspaceTransform& transform) {
  return previewer_->SetWorkspaceTransform(call, job_id, transform);
}

Result<WorkspaceTransform> Service::GetWorkspaceTransform(const Call& call,
                                                          std::string_view job_id) {
  return previewer_->GetWorkspaceTransform(call, job_id);
}

Result<DataPreviewResult> Service::DataPreview(const Call& call, std::string_view job_id,
                                               const DataPreviewRequest& request) {
  return previewer_->DataPreview(call, job_id, request);
}

Result<MapPreview> Service::Preview(const Call& call, std::string_view job_id,
                                    std::string_view layer, std::string_view declared_crs) {
  return previewer_->Preview(call, job_id, layer, declared_crs);
}

Result<SpatialPreviewResult> Service::SpatialPreview(const Call& call, std::string_view job_id,
                                                     const SpatialPreviewRequest& request) {
  return previewer_->SpatialPreview(call, job_id, request);
}

Result<TransformPreview> Service::PreviewTransform(
    const Call& call, std::string_view job_id, const std::vector<std::string>& layers,
    const std::optional<std::vector<std::string>>& keep,
    const std::vector<transform::Operation>& operations) {
  return previewer_->PreviewTransform(call, job_id, layers, keep, operations);
}

Result<DataPreviewResult> Service::TransformDataPreview(const Call& call, std::string_view job_id,
                                                        const DataPreviewRequest& request) {
  return previewer_->TransformDataPreview(call, job_id, request);
}

Result<SpatialPreviewResult> Service::TransformSpatialPreview(const Call& call,
                                                              std::string_view job_id,
                                                              std::string_view layer) {
  return previewer_->TransformSpatialPreview(call, job_id, layer);
}

Result<RasterTransformPreviewResult> Service::RasterTransformPreview(
    const Call& call, std::string_view job_id,
    const std::vector<transform::Operation>& operations) {
  return previewer_->RasterTransformPreview(call, job_id, operations);
}

// The raster preview client is handed to the previewer as its raster renderer; calls made before
// this have none set.
void Service::SetRasterPreviewClient(qgispreview::Client* client) {
  previewer_->SetRasterRenderer(client);
}

Result<RasterImage> Service::RasterPreview(const Call& call, std::string_view job_id,
                                           std::string_view wms_query) {
  return previewer_->RasterPreview(call, job_id, wms_query);
}

Result<TransformGeometryResult> Service::TransformGeometry(
    const Call& call, std::string_view job_id, const TransformGeometryRequest& request) {
  return previewer_->TransformGeometry(call, job_id, request);
}

}  // namespace mirelo::jobs
