// Masking of credentials in error texts.
//
// Outside services and tools may quote what they were given: a connection
// string with its password, a request with its token, a private key. Both
// sources and destinations pass such failures through RedactError with the
// credentials at hand before a user sees them.
#ifndef MIRELO_REDACT_REDACT_H_
#define MIRELO_REDACT_REDACT_H_

#include <span>
#include <string>
#include <string_view>

#include "encerr/error.h"

namespace mirelo::redact {

// Secrets of this many bytes or fewer are too short to mask without
// destroying ordinary words; they are left alone.
inline constexpr size_t kShortSecret = 3;

// The text with every secret longer than kShortSecret bytes replaced by
// "***" (exact, case-sensitive, in the order given) and every private-key
// block reduced to one line "***".
std::string Redact(std::string_view text, std::span<const std::string_view> secrets);

// True when some secret longer than kShortSecret bytes occurs in the text,
// or the text still shows a private-key marker.
bool ContainsSecret(std::string_view text, std::span<const std::string_view> secrets);

// True when the text shows the end of a PEM private-key marker line or the
// OpenSSH private-key marker (compared in upper case).
bool ContainsPrivateKeyPEM(std::string_view text);

// Replaces each block from a "BEGIN ... PRIVATE KEY" line through its
// "END ... PRIVATE KEY" line (or the end of the text) by one line "***".
// A text without a marker comes back unchanged.
std::string StripPrivateKeyPEM(std::string_view text);

// Masks a coded error in place and returns it: the message is redacted and,
// when a secret or key marker still shows, replaced by fallback; every text
// detail is redacted (the fallback never applies to details). When err only
// wraps a coded error, that coded error itself is masked and returned. An
// error without a coded error in its chain comes back unchanged.
encerr::Error RedactError(const encerr::Error& err, std::string_view fallback,
                          std::span<const std::string_view> secrets);

}  // namespace mirelo::redact

#endif  // MIRELO_REDACT_REDACT_H_
