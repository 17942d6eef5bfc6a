// What a Snowflake failure means to a user. The client returns the
// service's and the transport's failures as plain errors (the statement
// API's "code (sqlState): message", or a network error tagged
// kNetworkTag); the three call-site adapters classify them into coded
// errors by one ordered table and scrub every credential out of the result.
// A coded error already in the chain keeps its code and message.
#ifndef MIRELO_SF_ERRORS_H_
#define MIRELO_SF_ERRORS_H_

#include <span>
#include <string>
#include <string_view>

#include "encerr/error.h"

namespace mirelo::sf {

// Tags of the client's plain errors: the service could not be reached
// (refused connection, DNS, TLS, time-out, the address guard), and an
// answer that ended before it was whole.
inline constexpr std::string_view kNetworkTag = "snowflake_network";
inline constexpr std::string_view kEndOfInputTag = "snowflake_eof";

// The importer: opening, discovery, describing, reading.
encerr::Error WrapSource(const encerr::Error& err, std::span<const std::string> secrets);
// The destination: inspection of the result, opening, existence check, load.
encerr::Error WrapDest(const encerr::Error& err, std::span<const std::string> secrets);
// A failed login, and the destination's connection test.
encerr::Error WrapProbe(const encerr::Error& err, std::span<const std::string> secrets);

// The coded error a plain failure becomes: the first rule of the table
// that fits, else code and message.
encerr::Error MapSnowflake(const encerr::Error& err, std::string_view code,
                           std::string_view message);

// True when the text shows a private-key marker or a "PRIVATE_KEY" member.
bool ContainsPEM(std::string_view text);

}  // namespace mirelo::sf

#endif  // MIRELO_SF_ERRORS_H_
