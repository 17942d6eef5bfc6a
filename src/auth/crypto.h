// Identifiers and secrets of the accounts package.
//
// Every secret handed out (session tokens, access tokens, verification
// tokens) is 32 random bytes written as lower-case hex; only its SHA-256 hex
// is stored, and look-ups go by that digest.
#ifndef MIRELO_AUTH_CRYPTO_H_
#define MIRELO_AUTH_CRYPTO_H_

#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::auth {

// A row id: 16 random bytes as 32 lower-case hex characters.
Result<std::string> NewID();

// A secret: 32 random bytes as 64 lower-case hex characters.
Result<std::string> NewSecret();

// SHA-256 of the text's bytes as 64 lower-case hex characters.
std::string HashToken(std::string_view text);

}  // namespace mirelo::auth

#endif  // MIRELO_AUTH_CRYPTO_H_
