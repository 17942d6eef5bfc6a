/*
 * Normalizes a GeoNode site address with the shared service-URL normalizer, supplying GeoNode's
 * error code, title, the "/api/v2" suffix to strip and a required scheme.
 */
#include "geonodeclient/base_url.h"

#include "security/service_url.h"

namespace mirelo::geonodeclient {

Result<std::string> NormalizeBaseURL(std::string_view text) {
  return security::NormalizeServiceURL(text, {.code = "invalid_geonode",
                                              .title = "GeoNode",
                                              .api_suffix = "/api/v2",
                                              .scheme_required = true});
}

}  // namespace mirelo::geonodeclient
