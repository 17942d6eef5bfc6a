// The flat JSON bodies of the web-service import and browsing routes (STAC,
// CKAN, OGC feature services, GeoServer, GeoNode) as source definitions: a
// saved reference with its selection, or an inline definition whose
// credential (token, else api_key, else password, as the kind has them)
// travels as "password". The browsing fields beside the definition come
// along.
#ifndef MIRELO_API_PUBLIC_DATA_SPEC_H_
#define MIRELO_API_PUBLIC_DATA_SPEC_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "encerr/result.h"
#include "source/spec.h"

namespace mirelo::api {

struct PublicDataBody {
  source::Spec spec;
  // Browsing fields, texts trimmed; never part of the definition.
  std::string next;
  std::string collection;
  std::string item;
  std::string datetime;
  std::string q;
  std::string package;
  std::string layer;
  std::vector<double> bbox;  // as sent
  int64_t limit = 0;
  int64_t start = 0;
};

// kind is "stac", "ckan", "ogcfeatures", "geoserver" or "geonode". A saved
// reference carries the kind's selection always for an import (GeoNode:
// only what is set), else only the fields that are not blank (GeoServer:
// the workspace alone). Every secret of body is emptied, whatever the outcome; the only
// failure is an unreadable body.
Result<PublicDataBody> PublicDataDefinition(std::string_view kind, bool for_import,
                                            nlohmann::json& body);

}  // namespace mirelo::api

#endif  // MIRELO_API_PUBLIC_DATA_SPEC_H_
