// The base address of a GeoNode site, as every API path is appended to it.
#ifndef MIRELO_GEONODECLIENT_BASE_URL_H_
#define MIRELO_GEONODECLIENT_BASE_URL_H_

#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::geonodeclient {

// The trimmed address without query, fragment, a trailing "/api/v2" (any
// case) or a final "/". Refusals, all "invalid_geonode": "A GeoNode URL is
// required."; "The GeoNode URL is not valid." (unparsable, no host or
// scheme, opaque, user information); "GeoNode URL must use http or https."
// {scheme}.
Result<std::string> NormalizeBaseURL(std::string_view text);

}  // namespace mirelo::geonodeclient

#endif  // MIRELO_GEONODECLIENT_BASE_URL_H_
