// Credentials kept out of the errors of destinations. Outside services and
// tools sometimes echo what they were given (a connection string, a URL
// with a token, a key file), so every failure a delivery or connection test
// reports passes through SanitizeError first; notification texts use Redact.
//
// Pure functions over the shared rules of package redact: secrets of more
// than 3 bytes become "***", private-key blocks one line "***".
#ifndef MIRELO_DESTINATION_SANITIZE_H_
#define MIRELO_DESTINATION_SANITIZE_H_

#include <span>
#include <string>
#include <string_view>

#include "destination/spec.h"
#include "encerr/error.h"

namespace mirelo::destination {

// The text with each secret replaced in list order (a later secret is
// sought in the text as earlier ones left it), then private-key blocks
// stripped.
std::string Redact(std::string_view text, std::span<const std::string> secrets);

// Whether the text still shows a secret of more than 3 bytes or a
// private-key marker.
bool ContainsSecret(std::string_view text, std::span<const std::string> secrets);

// The coded error found in err's chain, masked in place with every value of
// secrets (Secrets::Values(), header values included) and returned without
// its wrapping: the message redacted, or replaced by fallback when a secret
// or key marker would still show; string details redacted, other details
// and the code untouched. An error without a coded error comes back as it
// is. The caller must own the coded error: holders of copies see the change.
encerr::Error SanitizeError(const encerr::Error& err, std::string_view fallback,
                            const Secrets& secrets);

}  // namespace mirelo::destination

#endif  // MIRELO_DESTINATION_SANITIZE_H_
