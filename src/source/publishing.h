// The publishing-service source kinds: "geonode" (a dataset resource of a
// GeoNode site) and "geoserver" (a layer of a GeoServer workspace). A
// connection-level definition, as a saved source holds it, never keeps the
// resource; it arrives per run through the merges.
#ifndef MIRELO_SOURCE_PUBLISHING_H_
#define MIRELO_SOURCE_PUBLISHING_H_

#include <string_view>

#include "encerr/result.h"
#include "importers/web_requests.h"
#include "source/kinds.h"
#include "source/spec.h"

namespace mirelo::source {

// Kind parses for the table (both flags honoured).
Result<Parsed> ParseGeoNodeKind(std::string_view configuration, const KindFlags& flags);
Result<Parsed> ParseGeoServerKind(std::string_view configuration, const KindFlags& flags);

// Requests from a stored or parsed definition and its credential: an import
// needs the resource, a connection leaves it empty. Neither checks that a
// credential is present. A GeoNode credential goes to password for
// "password" authentication and to token otherwise.
Result<importers::GeoNodeRequest> ImportGeoNode(const Spec& spec, const Secrets& secrets);
Result<importers::GeoNodeRequest> GeoNodeConnection(const Spec& spec, const Secrets& secrets);
Result<importers::GeoServerRequest> ImportGeoServer(const Spec& spec, const Secrets& secrets);
Result<importers::GeoServerRequest> GeoServerConnection(const Spec& spec,
                                                        const Secrets& secrets);

// Selection merges: every selection field replaces the saved one, blank or
// missing included, and the result must name a resource.
Result<Spec> ApplyGeoNodeResource(const Spec& spec, std::string_view selection);
Result<Spec> ApplyGeoServerResource(const Spec& spec, std::string_view selection);

}  // namespace mirelo::source

#endif  // MIRELO_SOURCE_PUBLISHING_H_
