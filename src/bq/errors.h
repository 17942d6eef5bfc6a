// BigQuery error classification and redaction: every failure of the
// REST client becomes a coded error that carries no part of the
// service-account key. The client raises two plain error kinds the table
// below tells apart (Google API answers with a status, and exchanges that
// never completed); everything else is classified by its text.
#ifndef MIRELO_BQ_ERRORS_H_
#define MIRELO_BQ_ERRORS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encerr/error.h"

namespace mirelo::bq {

// Tags of the plain errors the client raises.
inline constexpr std::string_view kEndOfStream = "bq_end_of_stream";
inline constexpr std::string_view kNetworkError = "bq_network";

// An answer of a Google API with an error status; message is the
// service's own text (may be empty).
encerr::Error GoogleAPIError(int status, std::string message);
// The exchange never completed (no connection, name look-up, time-out).
encerr::Error NetworkError(std::string text);
// The status and message of a Google API error in the chain.
bool AsGoogleAPIError(const encerr::Error& err, int* status,
                      std::string* message);

// The coded error for a failure, with the call site's code and message as
// the fallback; nullopt for no error. Results carry no details.
std::optional<encerr::Error> MapGoogle(const std::optional<encerr::Error>& err,
                                       std::string_view code,
                                       std::string_view message);
encerr::Error MapHTTPStatus(int status, std::string_view service_message,
                            std::string_view code, std::string_view message);
// Google's message as it may be shown: trimmed, at most 240 bytes, empty
// when it mentions key material.
std::string SanitizeGoogleMessage(std::string_view text);
// A PEM private-key marker or the JSON member "private_key", any case.
bool ContainsPEM(std::string_view text);
// Masks each secret of 4 bytes or more in the coded error of the chain
// (message and text details, in place); a message still showing key
// material becomes safe_message. An error without a coded one is returned
// unchanged.
encerr::Error RedactErr(const encerr::Error& err,
                        const std::vector<std::string>& secrets,
                        std::string_view safe_message);
// The one exit for client errors: a coded error in the chain is redacted
// and returned, anything else is classified (MapGoogle) and redacted.
std::optional<encerr::Error> Wrap(const std::optional<encerr::Error>& err,
                                  const std::vector<std::string>& secrets,
                                  std::string_view safe_message,
                                  std::string_view code,
                                  std::string_view message);

// Wrap with the texts of the importer, the destination and the
// destination's connection test.
encerr::Error WrapSource(const encerr::Error& err,
                         const std::vector<std::string>& secrets);
encerr::Error WrapDest(const encerr::Error& err,
                       const std::vector<std::string>& secrets);
encerr::Error WrapProbe(const encerr::Error& err,
                        const std::vector<std::string>& secrets);

}  // namespace mirelo::bq

#endif  // MIRELO_BQ_ERRORS_H_
