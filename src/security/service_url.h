// The base address of a web service that API paths are appended to, as the
// publishing and hub clients normalise it.
#ifndef MIRELO_SECURITY_SERVICE_URL_H_
#define MIRELO_SECURITY_SERVICE_URL_H_

#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::security {

struct ServiceURLRule {
  std::string_view code;   // of every refusal, e.g. "invalid_geonode"
  std::string_view title;  // names the service in messages, e.g. "GeoNode"
  // A trailing API path (compared ignoring case) that is dropped, e.g.
  // "/api/v2"; empty: none.
  std::string_view api_suffix;
  // Whether a missing scheme reads as "not valid" (else it is refused as a
  // scheme other than http or https).
  bool scheme_required = true;
};

// The trimmed address without query, fragment, the API suffix or a final
// "/". Refusals, all with the rule's code: "A <title> URL is required.";
// "The <title> URL is not valid." (unparsable, no host, opaque, user
// information); "<title> URL must use http or https." {scheme}.
Result<std::string> NormalizeServiceURL(std::string_view text, const ServiceURLRule& rule);

}  // namespace mirelo::security

#endif  // MIRELO_SECURITY_SERVICE_URL_H_
