// The API's error answers: the status of each error code and the body
// limit error.
#ifndef MIRELO_API_ERRORS_H_
#define MIRELO_API_ERRORS_H_

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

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

class Response;

// Answers with a conversion job's public view: 200 unless an error was
// passed or the view's "status" is "failed"; then the status of the view's
// own error code, else of the passed coded error (which then also goes into
// the view under "error"), else of "internal_error". Without a view it
// answers the error envelope.
void WriteJob(Response& res, std::optional<nlohmann::json> view,
              const encerr::Error* err);

}  // namespace mirelo::api

#endif  // MIRELO_API_ERRORS_H_
