// The STAC and CKAN kinds in the conversion-job service: their adapters'
// settings from the configuration, and the import of one asset or
// resource into a new job with its own inspection (a raster completes; no
// emptiness rule).
#ifndef MIRELO_JOBS_PUBLIC_DATA_H_
#define MIRELO_JOBS_PUBLIC_DATA_H_

#include <memory>

#include "config/config.h"
#include "importers/ckan.h"
#include "importers/ogc_features.h"
#include "importers/stac.h"
#include "importers/web_requests.h"
#include "jobs/identity.h"
#include "jobs/job_store.h"
#include "jobs/remote_import.h"

namespace mirelo::gdal {
class Runtime;
}

namespace mirelo::jobs {

class Intake;

// The download cap is the URL limit, else the upload limit; catalogue
// operations take the FeatureServer time-out; the rest are the URL
// import's settings. Neither kind follows the URL import switch.
importers::STACOptions STACOptionsOf(const config::Config& cfg);
importers::CKANOptions CKANOptionsOf(const config::Config& cfg);
// As STAC's; the GeoPackage converter is added by the adapter's maker.
importers::OGCFeaturesOptions OGCFeaturesOptionsOf(const config::Config& cfg);

class PublicDataImports {
 public:
  // Every reference must outlive this; runtime may be null.
  PublicDataImports(JobStore& store, Intake& intake, RemoteImports& frame,
                    const gdal::Runtime* runtime, const config::Config& cfg);
  PublicDataImports(const PublicDataImports&) = delete;
  PublicDataImports& operator=(const PublicDataImports&) = delete;

  // A job around the chosen asset or resource, inspected. The request's
  // copy of the credential is emptied once the import returns.
  JobOutcome InspectSTAC(const Call& call, const importers::STACRequest& request);
  JobOutcome InspectCKAN(const Call& call, const importers::CKANRequest& request);
  // One collection of a feature service, converted and inspected.
  JobOutcome InspectOGCFeatures(const Call& call, const importers::OGCFeaturesRequest& request);

  // The registered adapters, or ones with the configured settings.
  std::shared_ptr<const importers::STAC> STACAdapter() const;
  std::shared_ptr<const importers::CKAN> CKANAdapter() const;
  std::shared_ptr<const importers::OGCFeatures> OGCFeaturesAdapter() const;

 private:
  JobOutcome Inspect(const Call& call, SharedJob job);

  JobStore& store_;
  Intake& intake_;
  RemoteImports& frame_;
  const gdal::Runtime* const gdal_;
  const config::Config& cfg_;
};

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_PUBLIC_DATA_H_
