// Source resolution: a source definition from a request turned into a
// usable definition with its credentials, inline or from the caller's saved
// sources, and the inspection of a new job from any definition by kind.
//
// Shares the store's locking rules (job_store.h); every method may be
// called from any thread once start-up has installed the saved sources.
#ifndef MIRELO_JOBS_SOURCE_RESOLUTION_H_
#define MIRELO_JOBS_SOURCE_RESOLUTION_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"
#include "jobs/identity.h"
#include "jobs/job_store.h"
#include "blobstore/settings.h"
#include "importers/adapter.h"
#include "objectstore/settings.h"
#include "source/kinds.h"
#include "source/spec.h"

namespace mirelo::jobs {

class DatabaseImports;
class PublicDataImports;
class Intake;

// Resolves an owner's saved source (the saved-sources store).
class SavedSources {
 public:
  virtual ~SavedSources() = default;
  // The definition in its public form with source_id set, and its
  // decrypted credentials; with a non-blank type the saved source must be
  // of that kind. A missing or foreign id is "source_not_found".
  virtual Result<source::Parsed> Resolve(std::string_view source_id,
                                         std::string_view owner_user_id,
                                         std::string_view type) = 0;
};

// An ArcGIS FeatureServer as its discovery describes it.
struct FeatureServerLayer {
  int64_t id = 0;
  std::string name;
  std::string geometry_type;
  std::optional<int64_t> feature_count;
  std::string crs;
  bool query_enabled = false;
};
struct FeatureServerInfo {
  std::string service_url;
  std::string name;
  std::string crs;
  std::vector<FeatureServerLayer> layers;
  std::optional<int64_t> selected_layer_id;
};

class SourceResolver {
 public:
  // store and intake must outlive the resolver.
  SourceResolver(JobStore& store, Intake& intake) : store_(store), intake_(intake) {}
  SourceResolver(const SourceResolver&) = delete;
  SourceResolver& operator=(const SourceResolver&) = delete;

  // May be null (every saved source is then not found); set before serving.
  void SetSavedSources(SavedSources* saved) { saved_ = saved; }
  // May be null (the database kinds then answer "unsupported_source"); set
  // before serving.
  void SetDatabaseImports(DatabaseImports* db) { db_ = db; }
  // The STAC and CKAN imports; may be null.
  void SetPublicDataImports(PublicDataImports* p) { public_data_ = p; }

  // The import operations of the kinds whose importer runs in the remote
  // frame; unset, the kind answers "unsupported_source". Set by the service.
  using S3Inspect = std::function<JobOutcome(const Call&, const objectstore::Config&)>;
  void SetS3Inspect(S3Inspect inspect) { inspect_s3_ = std::move(inspect); }
  // The HTTP/API and FeatureServer imports of a definition.
  using HTTPInspect = std::function<JobOutcome(const Call&, const importers::HTTPRequest&)>;
  using FeatureServerInspect =
      std::function<JobOutcome(const Call&, std::string_view, std::optional<int64_t>)>;
  void SetWebInspect(HTTPInspect http, FeatureServerInspect featureserver) {
    inspect_http_ = std::move(http);
    inspect_featureserver_ = std::move(featureserver);
  }
  using AzureBlobInspect = std::function<JobOutcome(const Call&, const blobstore::Config&)>;
  void SetAzureBlobInspect(AzureBlobInspect inspect) { inspect_azure_ = std::move(inspect); }
  using GeoServerInspect =
      std::function<JobOutcome(const Call&, const importers::GeoServerRequest&)>;
  using GeoNodeInspect = std::function<JobOutcome(const Call&, const importers::GeoNodeRequest&)>;
  void SetPublishingInspect(GeoServerInspect geoserver, GeoNodeInspect geonode) {
    inspect_geoserver_ = std::move(geoserver);
    inspect_geonode_ = std::move(geonode);
  }
  using GDriveInspect = std::function<JobOutcome(const Call&, const source::Spec&)>;
  void SetGDriveInspect(GDriveInspect inspect) { inspect_gdrive_ = std::move(inspect); }
  using HubInspect =
      std::function<JobOutcome(const Call&, const source::Spec&, const source::Secrets&)>;
  void SetHubInspect(HubInspect inspect) { inspect_hub_ = std::move(inspect); }

  // The definition of a request and its credentials, which the caller
  // clears. A saved reference resolves among the caller's sources; for an
  // import (for_import) the request's configuration is laid over it as the
  // run's selection, otherwise it is ignored. An inline definition is
  // parsed for a run (for_import) or for a connection. A null spec is
  // "invalid_source" "A source is required.".
  Result<source::Parsed> ParseSource(const Call& call, const source::Spec* spec, bool for_import);

  // A new job from the definition, inspected by the operation of its kind.
  // A job that was created comes back (failed when inspection failed) and
  // records the saved source id in its origin.
  JobOutcome InspectSaved(const Call& call, const source::Spec* spec);

  // The layers of the FeatureServer the definition's configuration names
  // by its "url", whatever the definition's kind.
  Result<FeatureServerInfo> DiscoverFeatureServerSpec(const Call& call, const source::Spec* spec);

 private:
  S3Inspect inspect_s3_;
  HTTPInspect inspect_http_;
  FeatureServerInspect inspect_featureserver_;
  AzureBlobInspect inspect_azure_;
  GDriveInspect inspect_gdrive_;
  GeoServerInspect inspect_geoserver_;
  GeoNodeInspect inspect_geonode_;
  HubInspect inspect_hub_;
  Result<source::Parsed> ResolveSavedSource(const Call& call, const source::Spec& spec);
  JobOutcome InspectResolved(const Call& call, const source::Spec& spec,
                             const source::Secrets& secrets);
  // Builds the kind's import request and runs its inspect operation; the
  // request's password is emptied when the operation returns.
  template <class Req>
  JobOutcome InspectWith(const Call& call, const source::Spec& spec,
                         const source::Secrets& secrets,
                         Result<Req> (*build)(const source::Spec&, const source::Secrets&),
                         JobOutcome (DatabaseImports::*inspect)(const Call&, const Req&)) {
    Result<Req> req = build(spec, secrets);
    if (!req) return {nullptr, req.error()};
    JobOutcome out = (db_->*inspect)(call, *req);
    for (char& ch : req->password) ch = '\0';
    req->password.clear();
    return out;
  }
  // Records the saved source on the job; a failed write is not reported.
  void AttachSourceID(const SharedJob& job, std::string_view source_id);

  JobStore& store_;
  Intake& intake_;
  SavedSources* saved_ = nullptr;
  DatabaseImports* db_ = nullptr;
  PublicDataImports* public_data_ = nullptr;
};

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_SOURCE_RESOLUTION_H_
