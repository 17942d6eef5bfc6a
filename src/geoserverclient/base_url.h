// The base address of a GeoServer, as every REST and WFS path is appended
// to it.
#ifndef MIRELO_GEOSERVERCLIENT_BASE_URL_H_
#define MIRELO_GEOSERVERCLIENT_BASE_URL_H_

#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::geoserverclient {

// The trimmed address without query, fragment, a trailing "/rest" (any
// case) or a final "/". Refusals, all "invalid_geoserver": "A GeoServer
// URL is required."; "The GeoServer URL is not valid." (unparsable, no
// host or scheme, opaque, user information); "GeoServer URL must use http
// or https." {scheme}.
Result<std::string> NormalizeBaseURL(std::string_view text);

}  // namespace mirelo::geoserverclient

#endif  // MIRELO_GEOSERVERCLIENT_BASE_URL_H_
