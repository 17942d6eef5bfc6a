// The OGC Features kind in the conversion-job service: its adapter's
// settings and the import of one collection into a new job. A download
// that ended early still completes, with a warning naming what was kept.
#include "importers/ogc_features.h"
#include "jobs/public_data.h"
#include "source/wipe.h"

namespace mirelo::jobs {

// Builds the importer's options from the service config. A positive url_download_max_bytes caps
// downloads, and zero or a negative value falls back to max_upload_bytes, so 0 with a 50 MB upload
// limit gives 50 MB. The three durations are cast to milliseconds, which drops any finer part.
importers::OGCFeaturesOptions OGCFeaturesOptionsOf(const config::Config& cfg) {
  importers::OGCFeaturesOptions o;
  o.max_bytes =
      cfg.url_download_max_bytes > 0 ? cfg.url_download_max_bytes : cfg.max_upload_bytes;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.feature_server_timeout);
  o.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.url_connect_timeout);
  o.header_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.url_header_timeout);
  o.max_redirects = static_cast<int>(cfg.url_max_redirects);
  return o;
}

// The adapter comes from frame_.AdapterOf under the key "ogcfeatures", with the lambda supplying
// its construction. A GPKG convert function with its own error code and message is attached only
// when the frame has a runtime.
std::shared_ptr<const importers::OGCFeatures> PublicDataImports::OGCFeaturesAdapter() const {
  return frame_.AdapterOf<importers::OGCFeatures>("ogcfeatures", [this] {
    importers::OGCFeaturesOptions o = OGCFeaturesOptionsOf(cfg_);
    if (frame_.has_runtime()) {
      o.convert = frame_.GPKGConvertFunc("ogcfeatures_import_failed",
                                         "The OGC collection could not be imported.");
    }
    return std::make_shared<const importers::OGCFeatures>(std::move(o));
  });
}

JobOutcome PublicDataImports::InspectOGCFeatures(const Call& call,
                                                 const importers::OGCFeaturesRequest& request) {
  // The copy lets the password be wiped here without touching the caller's request.
  importers::OGCFeaturesRequest own = request;
  auto adapter = OGCFeaturesAdapter();
  std::vector<importers::ResultWarning> warnings;
  // CreateFromAdapter calls this with the new job's directory. Each call copies the request into
  // req, materializes it, wipes that copy's password and keeps the result's warnings for
  // FinishInspect.
  auto step = [&](const std::string& dir) {
    importers::Request req;
    req.job_dir = dir;
    req.ogc = own;
    importers::Outcome out = adapter->Materialize(call.ctx(), req);
    source::WipeText(req.ogc.password);
    if (out.result) warnings = out.result->warnings;
    return out;
  };
  dataset::Origin seed;
  seed.kind = "ogcfeatures";
  // The origin stores the redacted URL, never the raw one.
  seed.service_url = dataset::RedactURL(own.url);
  seed.layer_name = own.collection;
  JobOutcome created = frame_.CreateFromAdapter(call, step, seed);
  // The password is wiped on success and failure alike, before the early return below.
  source::WipeText(own.password);
  if (!created.ok()) return created;
  // When step produced no result, no warnings are recorded and an empty list is passed.
  return frame_.FinishInspect(call, created.job, warnings);
}

}  // namespace mirelo::jobs
