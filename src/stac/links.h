// Link handling of STAC documents: relation matching, reference
// resolution, cleaning of next links and the query form of a box.
#ifndef MIRELO_STAC_LINKS_H_
#define MIRELO_STAC_LINKS_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirelo::stac {

// Both trimmed and lower-cased: equal, or rel ends in "/" or ":" followed
// by wanted, or contains "/rel/" followed by it.
bool LinkRelMatch(std::string_view rel, std::string_view wanted);
// ref resolved against base (RFC 3986); empty for a blank or unparsable
// ref; ref as parsed without a base.
std::string ResolveRef(std::string_view base, std::string_view ref);
// The link without user information, fragment, credential or signature
// parameters, or parameters whose value holds a secret; the rest sorted by
// name. Empty when it does not parse or lacks scheme or host.
std::string PublicLink(std::string_view link, std::span<const std::string> secrets);
// Names of credential and signed-URL query parameters.
bool SignedQueryKey(std::string_view name);
// The four numbers in plain decimal, fewest digits that read back, ",".
std::string JoinBBox(const std::vector<double>& bbox);
// The 2-D corners of a 4- or 6-number box; empty otherwise.
std::vector<double> BBox2D(const std::vector<double>& values);

}  // namespace mirelo::stac

#endif  // MIRELO_STAC_LINKS_H_
