// Identifiers, secrets and digests of the accounts package.
//
// Every secret handed out (session tokens, access tokens, verification
// tokens) is 32 random bytes written as lower-case hex; only its SHA-256 hex
// is stored, and look-ups go by that digest.
#ifndef MIRELO_AUTH_CRYPTO_H_
#define MIRELO_AUTH_CRYPTO_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::auth {

// Fills out from the operating system's secure random source.
Status RandomBytes(std::span<std::uint8_t> out);

// n random bytes as 2n lower-case hex characters.
Result<std::string> RandomHex(std::size_t n);

// A row id: 16 random bytes as 32 lower-case hex characters.
Result<std::string> NewID();

// SHA-256 of the text's bytes as 64 lower-case hex characters.
std::string HashToken(std::string_view text);

std::string HexEncode(std::span<const std::uint8_t> bytes);

// Equality whose running time depends only on the lengths, never on where
// the first difference lies.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace mirelo::auth

#endif  // MIRELO_AUTH_CRYPTO_H_
