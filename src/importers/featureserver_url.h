// ArcGIS FeatureServer addresses: the service and the optional layer that a
// REST address names, and the address of one layer.
#ifndef MIRELO_IMPORTERS_FEATURESERVER_URL_H_
#define MIRELO_IMPORTERS_FEATURESERVER_URL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::importers {

struct FeatureServerAddress {
  // Up to the FeatureServer segment (its spelling kept), without user
  // information, query, fragment or a final "/".
  std::string service_url;
  // The non-negative decimal segment right after FeatureServer.
  std::optional<int64_t> layer_id;
};

// Accepts .../FeatureServer, .../FeatureServer/<n> and either followed by
// "info", "query" or "legend" segments. Refusals: "invalid_url" "A
// FeatureServer URL is required." for blank text, the ParseHTTPURL
// refusals, and "invalid_featureserver" "This URL is a MapServer, not a
// FeatureServer." or "This URL is not an ArcGIS FeatureServer.".
mirelo::Result<FeatureServerAddress> ParseFeatureServerURL(std::string_view text);

// service_url without one final "/", then "/" and the layer in decimal.
std::string LayerURL(std::string_view service_url, int64_t layer_id);

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_FEATURESERVER_URL_H_
