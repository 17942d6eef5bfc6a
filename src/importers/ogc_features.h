// The "ogcfeatures" adapter: lists the collections of an OGC API Features
// or WFS service and imports one collection as a GeoPackage. The vector
// bytes writer below is shared with the other WFS-based importers.
#ifndef MIRELO_IMPORTERS_OGC_FEATURES_H_
#define MIRELO_IMPORTERS_OGC_FEATURES_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "importers/adapter.h"
#include "importers/web_requests.h"
#include "ogcfeatures/client.h"

namespace mirelo::importers {

struct OGCFeaturesOptions {
  bool disable = false;
  bool allow_private = false;  // never set by the server
  int64_t max_bytes = 0;       // zero or below: the reader's 256 MiB
  int max_features = 0;        // zero or below: the reader's 2,000,000
  std::chrono::milliseconds timeout{0};  // discovery and one fetch
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds header_timeout{0};
  int max_redirects = 0;
  security::LookupIP lookup;
  httpc::DialGuard guard;  // tests only
  // Absent: the written file is the dataset.
  GPKGConvert convert;
  std::function<ogcfeatures::Client(const OGCFeaturesRequest&)> new_client;  // tests only
};

struct OGCFeaturesInfo {
  ogcfeatures::Service service;
  std::string selected_id;
};
nlohmann::json OGCFeaturesInfoToJSON(const OGCFeaturesInfo& info);

// Features as a feature service sent them: GeoJSON (with its count) or a
// GML document.
struct VectorBytes {
  std::string geojson;
  std::string gml;
  int64_t count = 0;
};

class OGCFeatures final : public Adapter {
 public:
  OGCFeatures() = default;
  explicit OGCFeatures(OGCFeaturesOptions options) : options_(std::move(options)) {}

  importers::Descriptor Descriptor() const override;
  std::string Kind() const override { return "ogcfeatures"; }
  ogcfeatures::Client Client(const OGCFeaturesRequest& req) const;
  mirelo::Result<OGCFeaturesInfo> Discover(const ctx::Context& c,
                                           const OGCFeaturesRequest& req) const;
  // Fetches req.ogc's collection and writes it as <layer>.gpkg. A fetch
  // that ended early is kept; the number of features kept is then named
  // in the result's warning.
  Outcome Materialize(const ctx::Context& c, const Request& req) const override;

  const OGCFeaturesOptions& options() const { return options_; }

 private:
  OGCFeaturesOptions options_;
};

// Writes the bytes to input/<layer>.geojson (or .gml) and converts them to
// input/<layer>.gpkg when a converter is given. Failures: "empty_layer",
// the converter's coded error, else the caller's code and message.
mirelo::Result<dataset::Info> MaterializeVectorBytes(const ctx::Context& c,
                                                     const std::string& job_dir,
                                                     const std::string& layer,
                                                     const VectorBytes& bytes,
                                                     const GPKGConvert& convert,
                                                     const std::string& fail_code,
                                                     const std::string& fail_message);
// MaterializeVectorBytes of a WFS download; absent features fail with the
// caller's code and message.
mirelo::Result<dataset::Info> MaterializeWFS(const ctx::Context& c, const std::string& job_dir,
                                             const std::string& layer,
                                             const VectorBytes* features,
                                             const GPKGConvert& convert,
                                             const std::string& fail_code,
                                             const std::string& fail_message);

// The id after its last ":" (unless that ends it): "ms:roads" gives "roads".
std::string OGCLayerName(std::string_view collection_id);

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_OGC_FEATURES_H_
