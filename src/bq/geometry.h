// GEOGRAPHY values as text: GeoJSON geometries to two-dimensional WKT for
// loads, and WKT read back into GeoJSON geometries for imports. Both
// directions refuse Z (and M) values, since a GEOGRAPHY value holds
// longitude and latitude only. Pure functions; every failure is
// "bigquery_geometry".
#ifndef MIRELO_BQ_GEOMETRY_H_
#define MIRELO_BQ_GEOMETRY_H_

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "encerr/result.h"

namespace mirelo::bq {

// WKT of a decoded GeoJSON geometry; null gives empty text. Numbers are
// written in their shortest exact form, never with an exponent.
Result<std::string> GeoJSONToWKT(const nlohmann::json& geometry);

// The GeoJSON geometry of a WKT text; blank text gives null. Text after a
// complete geometry is ignored. A failure carries the parser's reason as
// details {"detail"}.
Result<nlohmann::json> WKTToGeoJSON(std::string_view text);

// Whether any position of the geometry has more than two members.
bool HasZ(const nlohmann::json& geometry);

}  // namespace mirelo::bq

#endif  // MIRELO_BQ_GEOMETRY_H_
