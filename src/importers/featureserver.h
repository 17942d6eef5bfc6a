// The "featureserver" adapter: describes an ArcGIS FeatureServer (its
// spatial layers, their CRS, counts and paging facts) and imports one
// layer by paging its query endpoint into a GeoJSON file, then converting
// it into a GeoPackage when a converter is configured.
//
// Every request is a JSON GET or form POST through a client that dials
// only public addresses, vets every redirect and caps each answer at
// 128 MiB. ArcGIS error objects (also inside 200 answers) and transport
// failures become coded errors; the remote message is logged at debug
// level only, and neither the address nor the token reaches an error.
#ifndef MIRELO_IMPORTERS_FEATURESERVER_H_
#define MIRELO_IMPORTERS_FEATURESERVER_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "importers/adapter.h"
#include "httpc/client.h"
#include "importers/featureserver_url.h"
#include "security/guard.h"

namespace mirelo::importers {

class GeoJSONWriter;

inline constexpr int64_t kFeatureServerMaxAnswer = 134217728;  // 128 MiB
inline constexpr int64_t kFeatureServerMaxFeatures = 2000000;

struct FeatureServerOptions {
  bool disable = false;
  bool allow_private = false;  // never set by the server
  std::string token;           // added to every request as "token"
  int64_t max_bytes = 0;       // the GeoJSON file; zero or below: 256 MiB
  int64_t max_features = 0;    // zero or below: 2,000,000
  std::chrono::milliseconds timeout{0};  // a whole call; zero or below: 600 s
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds header_timeout{0};
  int max_redirects = 0;
  security::LookupIP lookup;
  httpc::DialGuard guard;  // tests only: replaces the strict guard
  // Without it the GeoJSON file is the result.
  GPKGConvert convert;
};

struct FSLayerInfo {
  int64_t id = 0;
  std::string name;
  std::string geometry_type;  // "Point", "Polyline", ... or the raw type
  std::optional<int64_t> feature_count;
  std::string crs;
  bool query_enabled = false;
  // Paging facts, never shown.
  int max_record_count = 1000;
  std::string object_id_field;
  bool supports_page = false;
  bool supports_order_by = false;
  bool spatial = false;
  std::string layer_url;
};

struct FSServiceInfo {
  std::string service_url;  // redacted
  std::string name;
  std::string crs;
  std::vector<FSLayerInfo> layers;
  std::optional<int64_t> selected_layer_id;
};
// {"service_url", "name"?, "crs"?, "layers": [{"id", "name",
// "geometry_type"?, "feature_count"?, "crs"?, "query_enabled"}],
// "selected_layer_id"?}
nlohmann::json FSServiceInfoToJSON(const FSServiceInfo& info);

using FormValues = std::vector<std::pair<std::string, std::string>>;

class FeatureServer final : public Adapter {
 public:
  FeatureServer() = default;
  explicit FeatureServer(FeatureServerOptions options) : options_(std::move(options)) {}

  importers::Descriptor Descriptor() const override;
  std::string Kind() const override { return "featureserver"; }
  // The service's spatial layers, or the one layer the address names.
  mirelo::Result<FSServiceInfo> Discover(const ctx::Context& c, std::string_view address) const;
  // Pages the chosen layer (req.layer_id, else the address's) into
  // input/<layer name>.geojson, then .gpkg with a converter.
  Outcome Materialize(const ctx::Context& c, const Request& req) const override;

  // The building blocks, for the tests.
  mirelo::Result<nlohmann::json> DoJSON(const ctx::Context& c, std::string_view method,
                                        const std::string& url, std::string_view body) const;
  mirelo::Result<nlohmann::json> PostForm(const ctx::Context& c, const std::string& url,
                                          FormValues values) const;
  mirelo::Result<FSServiceInfo> DescribeService(const ctx::Context& c,
                                                const FeatureServerAddress& addr) const;
  mirelo::Result<FSLayerInfo> FetchLayer(const ctx::Context& c, const std::string& service_url,
                                         int64_t id) const;
  void FillCount(const ctx::Context& c, FSLayerInfo* layer) const;
  // Writes a complete FeatureCollection to path; the caller removes the
  // file on failure.
  mirelo::Result<int64_t> MaterializeLayer(const ctx::Context& c, const std::string& path,
                                           const FSLayerInfo& layer) const;

  const FeatureServerOptions& options() const { return options_; }

 private:
  int64_t FeatureCap() const;
  mirelo::Result<int64_t> FetchAll(const ctx::Context& c, int page, GeoJSONWriter& w,
                                   const FSLayerInfo& layer) const;
  mirelo::Result<int64_t> FetchByOffset(const ctx::Context& c, int page, GeoJSONWriter& w,
                                        const FSLayerInfo& layer) const;
  mirelo::Result<int64_t> FetchByObjectIDs(const ctx::Context& c, int page, GeoJSONWriter& w,
                                           const FSLayerInfo& layer) const;
  mirelo::Result<int64_t> FetchByOIDWhere(const ctx::Context& c, int page, GeoJSONWriter& w,
                                          const FSLayerInfo& layer) const;
  Status CheckHost(const ctx::Context& c, const FeatureServerAddress& addr) const;

  FeatureServerOptions options_;
};

// The coded error of an ArcGIS {"error": {...}} answer, or nothing.
std::optional<encerr::Error> MapArcGISError(const nlohmann::json& answer);
// A transport failure: a coded error in the chain unchanged, else
// "timeout", "url_redirect_not_allowed" or "featureserver_unreachable".
encerr::Error MapFSFetchError(const encerr::Error& err);
// A layer described by its own document (or the service's summary entry).
FSLayerInfo LayerFromBody(const nlohmann::json& doc, std::string_view service_url,
                          int64_t fallback_id);
// "EPSG:<n>" from the extent's, the source's or the layer's spatial
// reference, or a WKT; else empty.
std::string LayerCRS(const nlohmann::json& doc);
// The file stem of a layer: blanks and symbols to "_", at most 80 bytes.
std::string SanitizeFSName(std::string_view name, int64_t id);
// Query parameters in the form encoding, keys in lexical order.
std::string EncodeFSForm(const FormValues& values);

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_FEATURESERVER_H_
