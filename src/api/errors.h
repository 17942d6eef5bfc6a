// The API's error answers: the status of each error code and the body
// limit error.
#ifndef MIRELO_API_ERRORS_H_
#define MIRELO_API_ERRORS_H_

#include <string_view>

#include "encerr/error.h"

namespace mirelo::api {

// The HTTP status for an error code; 400 for every code not listed.
int HttpStatus(std::string_view code);

// The error a capped request body yields once the cap is passed.
encerr::Error BodyTooLarge();

// True when the error is or wraps the body-limit error, or its text holds
// "request body too large" in any letter case.
bool IsTooLarge(const encerr::Error& err);

// "invalid_parameter" "The request JSON could not be read."
encerr::Error UnreadableJSON();

// "not_implemented": answered by routes whose handler is not built yet.
encerr::Error NotImplemented();

}  // namespace mirelo::api

#endif  // MIRELO_API_ERRORS_H_
