// Key-pair authentication keys: reading an RSA private key from the PEM
// text a user pastes (PKCS#1 or PKCS#8, plain, PBES2-enciphered PKCS#8 or
// legacy enciphered PEM), and the strings of a key that must never appear
// in a message.
#ifndef MIRELO_SF_PRIVATE_KEY_H_
#define MIRELO_SF_PRIVATE_KEY_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace mirelo::sf {

// A parsed RSA private key; copies share it.
class RSAKey {
 public:
  explicit RSAKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  // The modulus size.
  int Bits() const;
  // The key itself, valid while this object (or a copy) lives.
  evp_pkey_st* get() const { return key_.get(); }

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

// Reads the first PEM block of the text (CR LF accepted; text around the
// block ignored) with the trimmed passphrase. Refusals are
// "invalid_parameter" without details: a blank or over-long key, no PEM
// block, a missing or wrong passphrase, an enciphered key that cannot be
// read, or a key that is not RSA. A passphrase given with a plain key is
// ignored.
Result<RSAKey> ParsePrivateKey(std::string_view key_text,
                               std::string_view passphrase);

// For the key and then the passphrase, each trimmed and when not blank: the
// whole text, then each trimmed line of 8 bytes or more that is not a PEM
// marker line (no "PRIVATE KEY", "BEGIN" or "END" in upper case).
std::vector<std::string> PrivateKeySecrets(std::string_view private_key,
                                           std::string_view passphrase);

}  // namespace mirelo::sf

#endif  // MIRELO_SF_PRIVATE_KEY_H_
