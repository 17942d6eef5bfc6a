/*
 * Normalizes a GeoServer address through the shared service-URL rules, passing GeoServer's error
 * code and label, a required scheme and the /rest suffix to strip.
 */
#include "geoserverclient/base_url.h"

#include "security/service_url.h"

namespace mirelo::geoserverclient {

Result<std::string> NormalizeBaseURL(std::string_view text) {
  return security::NormalizeServiceURL(text, {.code = "invalid_geoserver",
                                              .title = "GeoServer",
                                              .api_suffix = "/rest",
                                              .scheme_required = true});
}

}  // namespace mirelo::geoserverclient
