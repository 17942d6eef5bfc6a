// The conversion-job service: the one object through which the server
// creates, inspects, converts, previews and delivers conversion jobs.
//
// Built once at start-up and shared by reference by the JSON API and the
// saved-Job runner; every public method may be called from any thread. The
// service is a facade: each method hands the call to the part that does
// that one job (job_store.h, intake.h, source_resolution.h, converter.h,
// delivery.h, previewer.h), so the operations keep one place to be called
// by while each part stays small. The parts share the store's locking rules.
#ifndef MIRELO_JOBS_SERVICE_H_
#define MIRELO_JOBS_SERVICE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blobstore/client.h"
#include "config/config.h"
#include "destination/spec.h"
#include "encerr/error.h"
#include "encerr/result.h"
#include "importers/registry.h"
#include "jobs/atomic_file.h"
#include "jobs/delivery.h"
#include "jobs/identity.h"
#include "jobs/intake.h"
#include "jobs/job.h"
#include "jobs/job_store.h"
#include "jobs/database_import.h"
#include "jobs/remote_import.h"
#include "jobs/source_resolution.h"
#include "hubclient/client.h"
#include "source/hub.h"
#include "storage/root.h"
#include "timex/timex.h"

namespace mirelo::gdal {
class Runtime;
struct Driver;
}  // namespace mirelo::gdal
namespace mirelo::transform {
struct Operation;
}
namespace mirelo::httpc {
class BodySource;
}
namespace mirelo::logx {
class Logger;
}
namespace mirelo::objectstore {
struct Config;
}
namespace mirelo::qgispreview {
class Client;
}
namespace mirelo::llm {
class Parser;
struct ParseResult;
}
namespace mirelo::importers {
class DuckDB;
struct HTTPRequest;
struct STACRequest;
struct CKANRequest;
struct OGCFeaturesRequest;
struct GDriveRequest;
struct STACInfo;
struct OGCFeaturesInfo;
struct GeoServerRequest;
struct GeoNodeRequest;
struct GeoServerInfo;
struct GeoNodeInfo;
}
namespace mirelo::geoserverclient {
struct Store;
}
namespace mirelo::geonodeclient {
struct Category;
struct Capabilities;
}
namespace mirelo::stac {
struct ItemPage;
}
namespace mirelo::ckan {
struct Portal;
struct SearchPage;
struct Dataset;
}
namespace mirelo::gdrive {
class API;
class Store;
struct OAuth;
struct ListResult;
}

namespace mirelo::jobs {

class Converter;
class Preprocessor;
class GDriveAccess;
class HubAccess;
class Previewer;
class SourceProbes;
class PublicDataImports;
struct DataPreviewRequest;
struct DataPreviewResult;
struct MapPreview;
struct SpatialPreviewRequest;
struct SQLPreview;
struct SQLPreviewRequest;
struct SpatialPreviewResult;
struct TransformPreview;
struct RasterTransformPreviewResult;
struct RasterImage;
struct TransformGeometryRequest;
struct TransformGeometryResult;

// The environment a Service runs in besides its configuration. Tests
// replace the clock and the file seam.
struct ServiceEnv {
  const timex::Clock* clock = &timex::SystemClock();  // outlives the service
  FileFault job_file_fault;                           // called by every job.json write
};

class Service {
 public:
  // cfg is copied; each part takes the settings it uses from it. store is
  // the data directory's root; runtime may be null (every operation needing
  // GDAL then answers "runtime_unavailable") and must outlive the service;
  // a null log means the process default. The import registry is built
  // here from cfg (see RegisterImporter).
  Service(config::Config cfg, storage::Root store, const gdal::Runtime* runtime,
          std::shared_ptr<logx::Logger> log, ServiceEnv env = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Start-up attachments; call before serving. May be null.
  void SetOwnerIndex(OwnerIndex* index) { store_->SetOwnerIndex(index); }
  void SetSavedDestinations(SavedDestinations* saved) { delivery_->SetSavedDestinations(saved); }
  void SetSavedSources(SavedSources* saved) { sources_->SetSavedSources(saved); }
  // The QGIS Server client that renders raster previews (previewer.h).
  void SetRasterPreviewClient(qgispreview::Client* client);
  // Adds or replaces the adapter of its kind; a null adapter is ignored.
  void RegisterImporter(std::shared_ptr<const importers::Adapter> adapter);
  const importers::Registry& importers() const { return intake_->importers(); }
  // Google Drive (gdrive_access.h): the connection store, the OAuth client
  // and the Drive client; store must outlive the service. Call before
  // serving.
  void SetGDrive(gdrive::Store* store, const gdrive::OAuth& oauth,
                 std::shared_ptr<const gdrive::API> api);
  // Null until SetGDrive gave one.
  std::shared_ptr<const gdrive::API> DriveAPI() const;
  // One page of a Drive folder through the connection of a source
  // definition (saved or inline), or of a destination (folders only).
  Result<gdrive::ListResult> ListGDrive(const Call& call, const source::Spec* spec,
                                        std::string_view folder_id, std::string_view page_token,
                                        int page_size, bool folders_only);
  Result<gdrive::ListResult> ListGDriveDest(const Call& call, const destination::Spec* spec,
                                            std::string_view folder_id,
                                            std::string_view page_token, int page_size);

  // The store (job_store.h).
  Result<SharedJob> Get(std::string_view id);
  Result<SharedJob> GetForRequest(const Call& call, std::string_view id);
  Result<ResultFile> OpenResult(const Call& call, std::string_view id);
  void ExpireOnce();
  void ExpireLoop(const ctx::Context& ctx);
  int TransferAnonymousJobs(std::string_view anon_hash, std::string_view user_id);
  // Fails the jobs a stopped server left inspecting or processing
  // ("job_interrupted") and removes their partial files; run once at
  // start-up, before serving. Returns how many there were.
  int RecoverInterrupted();
  static Job Snapshot(const Job& job) { return JobStore::Snapshot(job); }

  // Creation and inspection (intake.h).
  JobOutcome InspectUpload(const Call& call, std::string_view filename,
                           std::shared_ptr<httpc::BodySource> body);
  JobOutcome ValidateUpload(const Call& call, std::string_view filename,
                            std::shared_ptr<httpc::BodySource> body);
  JobOutcome InspectURL(const Call& call, std::string_view url);

  // Sources by definition, inline or saved (source_resolution.h).
  JobOutcome InspectSaved(const Call& call, const source::Spec* spec);
  Result<FeatureServerInfo> DiscoverFeatureServerSpec(const Call& call, const source::Spec* spec);
  // Whether the definition's source can be reached (source_probe.h).
  Result<source::ProbeResult> TestSource(const Call& call, const source::Spec* spec);

  // Direct imports of the remote kinds. Until a kind's importer is part of
  // the build its operation answers the kind's "unsupported_source"; the
  // DuckDB ones need a runtime that reads DuckDB ("duckdb_unavailable").
  JobOutcome InspectHTTP(const Call& call, const importers::HTTPRequest& request);
  Result<FeatureServerInfo> DiscoverFeatureServer(const Call& call, std::string_view url);
  JobOutcome InspectFeatureServer(const Call& call, std::string_view url,
                                  std::optional<int64_t> layer_id);
  JobOutcome InspectS3(const Call& call, const objectstore::Config& request);
  // One STAC asset or CKAN resource into a new job (public_data.h).
  JobOutcome InspectSTAC(const Call& call, const importers::STACRequest& request);
  JobOutcome InspectCKAN(const Call& call, const importers::CKANRequest& request);
  JobOutcome InspectOGCFeatures(const Call& call, const importers::OGCFeaturesRequest& request);
  // Browsing a STAC catalogue, a CKAN portal or a feature service before
  // anything is imported (public_data_browse.cc), inline or saved. Only the
  // named browsing fields come from the caller; the rest is the
  // definition's. Failures name no credential ("***", or the operation's
  // own sentence when one would still show).
  Result<importers::STACInfo> DiscoverSTACSpec(const Call& call, const source::Spec* spec,
                                               std::string_view next);
  // query: collection (when not blank), item, bbox, datetime, limit, next.
  Result<stac::ItemPage> SearchSTACItemsSpec(const Call& call, const source::Spec* spec,
                                             const importers::STACRequest& query);
  // One item as a page of one.
  Result<stac::ItemPage> GetSTACItemSpec(const Call& call, const source::Spec* spec,
                                         std::string_view collection, std::string_view item);
  Result<ckan::Portal> DiscoverCKANSpec(const Call& call, const source::Spec* spec);
  // query: the query text, start and limit.
  Result<ckan::SearchPage> SearchCKANSpec(const Call& call, const source::Spec* spec,
                                          const importers::CKANRequest& query);
  Result<ckan::Dataset> GetCKANPackageSpec(const Call& call, const source::Spec* spec,
                                           std::string_view package);
  Result<importers::OGCFeaturesInfo> DiscoverOGCFeaturesSpec(const Call& call,
                                                             const source::Spec* spec);
  // GeoServer and GeoNode (publishing_browse.cc, publishing_import.cc).
  // A layer or dataset into a new inspected job; no feature is
  // "empty_layer". Browsing a source: the workspaces and the vector layers
  // of the workspace named by the definition passed in (blank: every
  // workspace; a saved source's own workspace is never used), or the vector
  // resources of a GeoNode. Anonymous callers are refused.
  JobOutcome InspectGeoServer(const Call& call, const importers::GeoServerRequest& request);
  JobOutcome InspectGeoNode(const Call& call, const importers::GeoNodeRequest& request);
  Result<importers::GeoServerInfo> DiscoverGeoServerSpec(const Call& call,
                                                         const source::Spec* spec);
  Result<importers::GeoNodeInfo> DiscoverGeoNodeSpec(const Call& call, const source::Spec* spec);
  // The pickers of a publishing destination (saved as stored, or inline
  // without its target): one call on a client built from its connection.
  Result<std::vector<geonodeclient::Category>> ListGeoNodeCategories(
      const Call& call, const destination::Spec* spec);
  Result<geonodeclient::Capabilities> GeoNodeCapabilities(const Call& call,
                                                         const destination::Spec* spec);
  Result<std::vector<std::string>> ListGeoServerWorkspaces(const Call& call,
                                                           const destination::Spec* spec);
  // The workspace's GeoPackage data stores.
  Result<std::vector<geoserverclient::Store>> ListGeoServerStores(const Call& call,
                                                                  const destination::Spec* spec,
                                                                  std::string_view workspace);
  // Azure Blob (azure_blob.cc): one blob into a new inspected job, and the
  // container and blob pickers of a source definition (inline or saved; a
  // container in the request's configuration overrides the saved one).
  // The client settings are the registered Azure Blob adapter's.
  JobOutcome InspectAzureBlob(const Call& call, const blobstore::Config& request);
  Result<blobstore::ListContainersResult> ListAzureContainers(const Call& call,
                                                              const source::Spec* spec,
                                                              std::string_view marker,
                                                              int32_t page_size);
  Result<blobstore::ListBlobsResult> ListAzureBlobs(const Call& call, const source::Spec* spec,
                                                    std::string_view prefix,
                                                    std::string_view marker, int32_t page_size);
  Result<DuckDBInfo> DiscoverDuckDB(const Call& call, std::string_view filename,
                                    std::shared_ptr<httpc::BodySource> body);
  JobOutcome InspectDuckDB(const Call& call, std::string_view filename,
                           std::shared_ptr<httpc::BodySource> body, std::string_view table);
  // "duckdb_unavailable" unless the runtime reads DuckDB databases.
  Status RequireDuckDB() const;

  // AI Import of an existing job (ai_import.cc): analysis asks the model
  // for a plan and stores it on the job; applying runs the stored plan over
  // the original file without the model and inspects the GeoJSON result.
  bool AIImportEnabled() const;
  JobOutcome AnalyzeJobImport(const Call& call, std::string_view job_id);
  // Downloads the URL (or the caller's saved URL source) into a new job and
  // analyses it even when GDAL could not open the download.
  JobOutcome AnalyzeURLImport(const Call& call, std::string_view url, std::string_view source_id);
  // The error a failed URL import reports: an unreadable but textual
  // download is marked eligible for AI import (details ai_import_eligible,
  // job_id) and stored on the job; anything else is returned unchanged.
  encerr::Error MaybeOfferAIImport(Job& job, const encerr::Error& err);
  JobOutcome ApplyAIImport(const Call& call, std::string_view job_id);

  // The dataset hub (hub_access.h): a version imported into a new
  // inspected job, the folder, dataset and version pickers of a hub source
  // or destination, and "latest" pinned to a version number.
  JobOutcome InspectHub(const Call& call, const importers::HubRequest& request);
  Result<std::vector<hubclient::Folder>> ListHubFolders(const Call& call,
                                                        const source::Spec* source,
                                                        const destination::Spec* destination,
                                                        bool tree);
  Result<std::vector<hubclient::Dataset>> ListHubDatasets(const Call& call,
                                                          const source::Spec* source,
                                                          const destination::Spec* destination,
                                                          int64_t folder);
  Result<hubclient::VersionList> ListHubVersions(const Call& call, const source::Spec* source,
                                                 const destination::Spec* destination,
                                                 int64_t folder, std::string_view dataset);
  Result<source::HubResource> PinHubLatest(const Call& call, const source::Spec* spec);

  // The shared frame of the remote imports (remote_import.h).
  RemoteImports& remote() { return *remote_; }
  // Database listings and imports (database_import.h).
  DatabaseImports& databases() { return *databases_; }

  // Output formats and conversion (converter.h).
  Result<const gdal::Driver*> LookupOutput(std::string_view format,
                                           std::string_view dataset_type) const;
  Status CheckOutputFormat(std::string_view format) const;
  JobOutcome Convert(const Call& call, std::string_view job_id, std::string_view filename,
                     std::shared_ptr<httpc::BodySource> body, const ConvertRequest& request);
  JobOutcome Reproject(const Call& call, std::string_view job_id, std::string_view filename,
                       std::shared_ptr<httpc::BodySource> body, const ConvertRequest& request);

  // Python pre-processing of the job's source (preprocess.h).
  JobOutcome Preprocess(const Call& call, std::string_view job_id, std::string_view script,
                        std::string_view filename);

  // Delivery (delivery.h).
  JobOutcome Deliver(const Call& call, std::string_view job_id, const destination::Spec* spec);
  Result<destination::ProbeResult> TestDestination(const Call& call, const destination::Spec* spec);

  // Transforms and previews (previewer.h, previews.h).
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
  Result<SQLPreview> PreviewSQL(const Call& call, std::string_view job_id,
                                const SQLPreviewRequest& request);

  // The language-model parser (transform_parse.cc): built from the model
  // settings, never null after construction; SetParser replaces it at
  // start-up only (tests). ParseTransform asks it for the operations a
  // plain-language request means over the selected layers' union schema.
  std::shared_ptr<const llm::Parser> Parser() const { return parser_; }
  void SetParser(std::shared_ptr<const llm::Parser> parser) { parser_ = std::move(parser); }
  Result<llm::ParseResult> ParseTransform(const Call& call, std::string_view job_id,
                                          const std::vector<std::string>& layers,
                                          std::string_view prompt);

  const config::Config& config() const { return cfg_; }
  const storage::Root& store() const { return store_->root(); }

 private:
  // The registered Azure Blob adapter, or one with the configured settings.
  std::shared_ptr<const importers::AzureBlob> RegisteredAzureBlob() const;
  std::shared_ptr<const importers::DuckDB> DuckDBAdapter() const;

  const config::Config cfg_;
  const gdal::Runtime* const gdal_;
  // Built in this order; each part refers only to those above it.
  std::unique_ptr<JobStore> store_;
  std::unique_ptr<Intake> intake_;
  std::unique_ptr<SourceResolver> sources_;
  std::unique_ptr<RemoteImports> remote_;
  std::unique_ptr<SourceProbes> probes_;
  std::unique_ptr<Delivery> delivery_;
  std::unique_ptr<Converter> converter_;
  std::unique_ptr<Previewer> previewer_;
  std::unique_ptr<Preprocessor> preprocessor_;
  std::unique_ptr<DatabaseImports> databases_;
  std::unique_ptr<PublicDataImports> public_data_;
  std::unique_ptr<GDriveAccess> gdrive_;
  std::shared_ptr<const llm::Parser> parser_;
  std::unique_ptr<HubAccess> hub_;
};

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_SERVICE_H_
