/*
 * Turns service configuration into settings for the HTTP and FeatureServer importers and runs
 * those imports as new jobs. The two option builders copy config values across, convert durations
 * to milliseconds and fall back from a feature-server byte cap to the URL download cap to the
 * upload cap. Adapters are fetched from the shared RemoteImports by key, each with a factory that
 * yields an adapter whose options have disable set. InspectHTTP and InspectFeatureServer both pass
 * a step that materialises the download into the job directory to CreateFromAdapter, then run
 * FinishInspect on the created job only if creation succeeded.
 */
#include "jobs/web_import.h"

#include "gdal/runtime.h"
#include "jobs/service.h"

namespace mirelo::jobs {
namespace {

std::chrono::milliseconds WebMillis(config::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// A non-positive url_download_max_bytes means no separate URL cap, so the upload cap applies: 0
// with max_upload_bytes of 256 MiB gives 256 MiB.
int64_t WebURLMaxBytes(const config::Config& cfg) {
  return cfg.url_download_max_bytes > 0 ? cfg.url_download_max_bytes : cfg.max_upload_bytes;
}

}  // namespace

importers::FeatureServerOptions FeatureServerOptionsOf(const config::Config& cfg,
                                                       const RemoteImports& frame) {
  importers::FeatureServerOptions o;
  o.disable = !cfg.feature_server_enabled;
  // Three-level fallback: a positive feature_server_max_bytes wins; otherwise a positive
  // url_download_max_bytes; otherwise max_upload_bytes.
  o.max_bytes = cfg.feature_server_max_bytes > 0 ? cfg.feature_server_max_bytes
                                                 : WebURLMaxBytes(cfg);
  o.max_features = cfg.feature_server_max_features;
  o.timeout = WebMillis(cfg.feature_server_timeout);
  o.connect_timeout = WebMillis(cfg.url_connect_timeout);
  o.header_timeout = WebMillis(cfg.url_header_timeout);
  o.max_redirects = static_cast<int>(cfg.url_max_redirects);
  // The GPKG conversion hook is set only when a runtime is present; otherwise convert keeps its
  // default value.
  if (frame.has_runtime()) {
    o.convert = frame.GPKGConvertFunc("featureserver_import_failed",
                                      "The selected layer could not be imported.");
  }
  return o;
}

importers::HTTPOptions HTTPOptionsOf(const config::Config& cfg) {
  importers::HTTPOptions o;
  o.disable = !cfg.url_import_enabled;
  o.max_bytes = WebURLMaxBytes(cfg);
  o.connect_timeout = WebMillis(cfg.url_connect_timeout);
  o.download_timeout = WebMillis(cfg.url_download_timeout);
  o.header_timeout = WebMillis(cfg.url_header_timeout);
  o.max_redirects = static_cast<int>(cfg.url_max_redirects);
  return o;
}

std::shared_ptr<const importers::FeatureServer> FeatureServerAdapter(const RemoteImports& frame) {
  // The factory passed with the key builds an adapter whose options have only disable set, so its
  // other limits are defaults.
  return frame.AdapterOf<importers::FeatureServer>("featureserver", [] {
    importers::FeatureServerOptions off;
    off.disable = true;
    return std::make_shared<const importers::FeatureServer>(std::move(off));
  });
}

std::shared_ptr<const importers::HTTP> HTTPAdapter(const RemoteImports& frame) {
  return frame.AdapterOf<importers::HTTP>("http", [] {
    importers::HTTPOptions off;
    off.disable = true;
    return std::make_shared<const importers::HTTP>(std::move(off));
  });
}

FeatureServerInfo ToFeatureServerInfo(const importers::FSServiceInfo& info) {
  FeatureServerInfo out;
  out.service_url = info.service_url;
  out.name = info.name;
  out.crs = info.crs;
  out.selected_layer_id = info.selected_layer_id;
  for (const auto& l : info.layers) {
    out.layers.push_back(
        {l.id, l.name, l.geometry_type, l.feature_count, l.crs, l.query_enabled});
  }
  return out;
}

JobOutcome Service::InspectHTTP(const Call& call, const importers::HTTPRequest& request) {
  auto adapter = HTTPAdapter(*remote_);
  const security::ZipLimits zip{static_cast<int>(cfg_.max_zip_files), cfg_.max_uncompressed};
  // The step captures request, adapter, zip and call by reference and is run by CreateFromAdapter
  // with the job directory, so it is only valid during this call.
  auto step = [&](const std::string& dir) {
    importers::Request req;
    req.job_dir = dir;
    req.http = request;
    // Without a GDAL runtime the importer gets a null catalog.
    req.catalog = gdal_ != nullptr ? gdal_->Catalog() : nullptr;
    req.zip = zip;
    return adapter->Materialize(call.ctx(), req);
  };
  dataset::Origin seed;
  seed.kind = "http";
  JobOutcome created = remote_->CreateFromAdapter(call, step, seed);
  // A failed creation is returned unchanged; inspection runs only for a job that was created.
  if (!created.ok()) return created;
  return remote_->FinishInspect(call, created.job);
}

Result<FeatureServerInfo> Service::DiscoverFeatureServer(const Call& call, std::string_view url) {
  // Any error from Discover is returned as is; only a successful service description is converted.
  MIRELO_ASSIGN_OR_RETURN(importers::FSServiceInfo info,
                          FeatureServerAdapter(*remote_)->Discover(call.ctx(), url));
  return ToFeatureServerInfo(info);
}

JobOutcome Service::InspectFeatureServer(const Call& call, std::string_view url,
                                         std::optional<int64_t> layer_id) {
  auto adapter = FeatureServerAdapter(*remote_);
  const security::ZipLimits zip{static_cast<int>(cfg_.max_zip_files), cfg_.max_uncompressed};
  auto step = [&](const std::string& dir) {
    importers::Request req;
    req.job_dir = dir;
    req.url = std::string(url);
    req.layer_id = layer_id;
    req.catalog = gdal_ != nullptr ? gdal_->Catalog() : nullptr;
    req.zip = zip;
    return adapter->Materialize(call.ctx(), req);
  };
  dataset::Origin seed;
  seed.kind = "featureserver";
  JobOutcome created = remote_->CreateFromAdapter(call, step, seed);
  if (!created.ok()) return created;
  return remote_->FinishInspect(call, created.job);
}

}  // namespace mirelo::jobs
