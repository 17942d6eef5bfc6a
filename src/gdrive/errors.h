// How Drive, Google's token endpoint and the network fail, as the user sees
// it: MapAPIError and MapOAuthError turn any failure into a coded error with
// a fixed code and sentence; Diagnose and LogArgs pull out what Google said
// for warning logs, with every token, authorization header and secret query
// parameter blanked and the text cut to 500 bytes.
//
// Everything here is a pure function; any thread may call it.
#ifndef MIRELO_GDRIVE_ERRORS_H_
#define MIRELO_GDRIVE_ERRORS_H_

#include <string>
#include <string_view>
#include <vector>

#include "encerr/error.h"
#include "logx/logx.h"

namespace mirelo::gdrive {

// One entry of Google's per-error list.
struct ErrorItem {
  std::string reason;
  std::string message;
};

// A request Drive answered with an error status, as the client saw it.
struct APIError {
  int status = 0;
  std::string message;             // error.message
  std::vector<ErrorItem> errors;   // error.errors[]
  std::vector<std::string> detail_reasons;  // error.details[].reason, as sent
  std::string body;                // the raw response body
};

// The failure of a Drive request carrying the APIError, and the failure of
// Google's token endpoint carrying its raw response body; both are plain
// errors the mapping functions recognise anywhere in a chain.
encerr::Error DriveAPIFailure(const APIError& api);
encerr::Error TokenEndpointFailure(int status, std::string_view body);
// The APIError of a DriveAPIFailure found in the chain.
std::optional<APIError> FindAPIError(const encerr::Error& err);

// The fixed errors.
encerr::Error AuthExpired();
encerr::Error AuthDenied();
encerr::Error NotConfigured();
encerr::Error InvalidState();

// Operation names: "connect", "list", "stat", "download", "upload", "about".
// A coded error anywhere in the chain comes back unchanged.
encerr::Error MapAPIError(const encerr::Error& err, std::string_view op);
// Operation names: "exchange", "refresh", "revoke".
encerr::Error MapOAuthError(const encerr::Error& err, std::string_view op);

struct Diagnosis {
  int status = 0;
  std::string reason;
  std::string message;
  std::string code;
};
Diagnosis Diagnose(const encerr::Error& err);
// "code", "status", "reason", "google_message", each when known.
std::vector<logx::Attr> LogArgs(const encerr::Error& err);

// A text from Google with its credentials blanked, trimmed and cut to its
// first 500 bytes.
std::string Redact(std::string_view text);

}  // namespace mirelo::gdrive

#endif  // MIRELO_GDRIVE_ERRORS_H_
