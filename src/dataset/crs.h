// CRS codes: the server names a coordinate reference system only as
// "EPSG:" followed by the code's digits.
#ifndef MIRELO_DATASET_CRS_H_
#define MIRELO_DATASET_CRS_H_

#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::dataset {

// Brings a requested CRS ("epsg:3857", " EPSG:4326 ") to "EPSG:<digits>",
// leading zeros kept; blank text gives empty text. Anything but EPSG and 1
// to 8 digits is "invalid_target_crs" with details target_crs = the text as
// received.
Result<std::string> NormalizeCRS(std::string_view text);

// The EPSG code of a CRS printed by the GDAL tools as WKT1, WKT2 or
// PROJJSON, as "EPSG:<digits>"; empty text when none can be found. The
// CRS's own identifier wins over those of units, ellipsoids, methods and
// other nested clauses; a geographic WGS 84 definition without any
// identifier gives "EPSG:4326".
std::string EPSGFromWKT(std::string_view text);

// True when an "EPSG:" text can name a CRS at all: false without the prefix
// and for the codes of units, ellipsoids, the Greenwich meridian and the
// methods that also occur inside CRS definitions.
bool IsLayerEPSG(std::string_view text);

}  // namespace mirelo::dataset

#endif  // MIRELO_DATASET_CRS_H_
