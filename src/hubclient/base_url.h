// The dataset hub's base address and version labels, as callers store them
// and as every API path is built on them.
#ifndef MIRELO_HUBCLIENT_BASE_URL_H_
#define MIRELO_HUBCLIENT_BASE_URL_H_

#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::hubclient {

// The trimmed address without query, fragment, a trailing "/api/v1" (any
// case) or a final "/". Refusals, all "invalid_hub": "A Hub URL is
// required."; "The Hub URL is not valid." (unparsable, no host, opaque,
// user information); "Hub URL must use http or https." {scheme}.
Result<std::string> NormalizeBaseURL(std::string_view text);

// "latest" for a blank label or "latest" in any case; otherwise the label
// without one leading "v" and then one leading "V", a whole number above 0
// written in plain decimal ("v007" is "7"), any other text as stripped.
std::string NormalizeVersion(std::string_view label);

}  // namespace mirelo::hubclient

#endif  // MIRELO_HUBCLIENT_BASE_URL_H_
