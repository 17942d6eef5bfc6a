// The address guards: which hosts and addresses the server may contact.
//
// The strict guard (ResolvePublicIPs) is for every place a user names to
// read data from or connect to: it refuses loopback, private, link-local,
// multicast, unspecified and reserved addresses, local names and the
// cloud-metadata and in-cluster API names. The lighter guard
// (ResolveTrustedIPs) is for notification targets: it refuses only the
// cloud-metadata names and addresses and link-local, multicast and
// unspecified addresses.
//
// Both resolve the host themselves; callers must connect only to the
// addresses returned, in that order, so a name cannot resolve to something
// else between the check and the connection.
#ifndef MIRELO_SECURITY_GUARD_H_
#define MIRELO_SECURITY_GUARD_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.h"
#include "encerr/result.h"
#include "security/address.h"
#include "security/url.h"

namespace mirelo::security {

// Name resolution: all addresses of a host name. Tests and deployments
// replace it; an empty function means SystemLookup.
using LookupIP = std::function<Result<std::vector<IP>>(
    const ctx::Context&, const std::string& host)>;

// Asks the system resolver for the addresses of both families, in resolver
// order, without zones. Returns early with the context's error when it ends.
Result<std::vector<IP>> SystemLookup(const ctx::Context& c,
                                     const std::string& host);

// URL shape checks. ParseHTTPURL is for dataset URLs to import (user
// information allowed); ParseOutboundURL for URLs the server sends to or
// reads as a client of a service (user information refused).
Result<URL> ParseHTTPURL(std::string_view raw);
Result<URL> ParseOutboundURL(std::string_view raw);

// Strict guard.
bool BlockedHost(std::string_view host);
bool BlockedIP(const IP& ip);
Result<std::vector<IP>> ResolvePublicIPs(const ctx::Context& c,
                                         std::string_view host,
                                         const LookupIP& lookup = nullptr);

// Lighter guard.
bool BlockedMetadataHost(std::string_view host);
bool BlockedMetadataIP(const IP& ip);
Result<std::vector<IP>> ResolveTrustedIPs(const ctx::Context& c,
                                          std::string_view host,
                                          const LookupIP& lookup = nullptr);

// The host of a URL as written, with its port when one is given; empty text
// when the text does not parse or has no host.
std::string DisplayHost(std::string_view raw);

}  // namespace mirelo::security

#endif  // MIRELO_SECURITY_GUARD_H_
