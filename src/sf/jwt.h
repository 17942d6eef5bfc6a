// Key-pair sign-in: the JWT the statement API takes as a bearer token.
// Never log a token: it is a credential for its whole lifetime.
#ifndef MIRELO_SF_JWT_H_
#define MIRELO_SF_JWT_H_

#include <chrono>
#include <string>
#include <string_view>

#include "encerr/result.h"
#include "sf/private_key.h"

namespace mirelo::sf {

// Tokens live this long; Snowflake refuses anything longer than an hour.
inline constexpr std::chrono::seconds kJWTLifetime{3540};

// The account as the token names it: upper case, with a locator's region
// ("xy12345.eu-west-1") dropped.
std::string JWTAccount(std::string_view account);

// "SHA256:" and the standard Base64 of the SHA-256 of the public key's DER
// (SubjectPublicKeyInfo), as Snowflake shows it for the user.
Result<std::string> PublicKeyFingerprint(const RSAKey& key);

// An RS256 token: iss "ACCOUNT.USER.SHA256:…", sub "ACCOUNT.USER", iat
// now, exp now + kJWTLifetime.
Result<std::string> KeyPairJWT(std::string_view account, std::string_view username,
                               const RSAKey& key, std::chrono::system_clock::time_point now);

}  // namespace mirelo::sf

#endif  // MIRELO_SF_JWT_H_
