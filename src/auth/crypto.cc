/*
 * Makes random hex ids and secrets, and hashes tokens with SHA-256 into hex for storage and
 * look-up.
 */
#include "auth/crypto.h"

#include "codec/codec.h"

namespace mirelo::auth {

Result<std::string> NewID() { return codec::RandomHex(16); }

Result<std::string> NewSecret() { return codec::RandomHex(32); }

std::string HashToken(std::string_view text) {
  return codec::HexEncode(codec::SHA256(text));
}

}  // namespace mirelo::auth
