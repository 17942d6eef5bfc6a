// The address rules of a CKAN portal: whatever form a user typed (the site,
// its API root or one action's address), the portal root it names.
#ifndef MIRELO_CKAN_PORTAL_H_
#define MIRELO_CKAN_PORTAL_H_

#include <string>
#include <string_view>

#include "encerr/result.h"
#include "security/url.h"

namespace mirelo::ckan {

// scheme://host[:port][/root] without user information, query, fragment or
// trailing "/": the path is cut where "/api/3/action" (else "/api/action")
// begins, or loses a final "/api/3" or "/api". The only refusal is
// "invalid_ckan" "The CKAN portal URL is not valid." without details
// (blank, not http(s), no host, user information).
Result<std::string> NormalizePortalURL(std::string_view text);
// The root of a parsed portal URL by the rules above, without query,
// fragment or escaped form of the path.
security::URL PortalRoot(security::URL url);

}  // namespace mirelo::ckan

#endif  // MIRELO_CKAN_PORTAL_H_
