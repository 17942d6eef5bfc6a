// The WMS GetMap rules of raster previews: which parameters a browser may
// send, how each is checked, and the query rebuilt for QGIS Server.
//
// Nothing of the caller's query reaches QGIS Server as written: the
// request is rebuilt from nothing out of the checked values, so a caller
// can neither name a project, a file or a layer nor slip in a parameter
// QGIS would act on.
#ifndef MIRELO_QGISPREVIEW_WMS_H_
#define MIRELO_QGISPREVIEW_WMS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "encerr/result.h"
#include "security/url.h"

namespace mirelo::qgispreview {

using QueryValues = security::QueryValues;

// The first value under key as spelled, trimmed, when not blank; else the
// first value, trimmed, of a key equal to it ignoring case; else "".
std::string FirstParam(const QueryValues& query, std::string_view key);

// Checks a GetMap query and returns the query to send, every key but MAP
// (GetMap adds the project's path). Failures are "invalid_parameter":
// "The preview request is not valid.", or "The preview image is too
// large." with {"max_width", "max_height"} for a size above the maxima.
Result<QueryValues> ValidateWMS(const QueryValues& query, int64_t max_width,
                                int64_t max_height);

}  // namespace mirelo::qgispreview

#endif  // MIRELO_QGISPREVIEW_WMS_H_
