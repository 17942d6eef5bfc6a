// Classification of failed GDAL tool runs into coded errors.
#ifndef MIRELO_GDAL_ERRORS_H_
#define MIRELO_GDAL_ERRORS_H_

#include <string>
#include <string_view>

#include "encerr/error.h"

namespace mirelo::gdal {

// Classifies a failed local GDAL run from its standard error (lower-cased,
// first matching rule wins; anything unmatched is "gdal_failed").
encerr::Error MapError(std::string_view stderr_text);

// The error an operation reports for a failed step: "timeout",
// "invalid_target_crs" and "runtime_unavailable" pass unchanged, a missing
// or unknown CRS becomes "unknown_crs", any other coded error becomes the
// operation's code and message with the step's details, and a plain error
// the operation's code and message alone.
encerr::Error RemapOp(const encerr::Error& err, std::string_view code,
                      std::string_view message);
encerr::Error RemapOp(std::string_view code, std::string_view message);

// True when the error carries "missing_crs", "unknown_crs",
// "invalid_target_crs" or "reprojection_failed".
bool IsReprojectionCause(const encerr::Error& err);

// The first 400 bytes of a tool's output, then "..." when longer.
std::string Excerpt(std::string_view text, size_t limit = 400);

}  // namespace mirelo::gdal

#endif  // MIRELO_GDAL_ERRORS_H_
