#include "sf/jwt.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "strx/ascii.h"

namespace mirelo::sf {

std::string JWTAccount(std::string_view account) {
  std::string_view a = strx::TrimSpace(account);
  if (size_t dot = a.find('.'); dot != std::string_view::npos) a = a.substr(0, dot);
  return strx::Upper(a);
}

Result<std::string> PublicKeyFingerprint(const RSAKey& key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return Fail("snowflake: the public key could not be encoded");
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return "SHA256:" + codec::Base64Encode(codec::SHA256(bytes));
}

Result<std::string> KeyPairJWT(std::string_view account, std::string_view username,
                               const RSAKey& key, std::chrono::system_clock::time_point now) {
  MIRELO_ASSIGN_OR_RETURN(std::string fingerprint, PublicKeyFingerprint(key));
  const std::string subject =
      JWTAccount(account) + "." + strx::Upper(strx::TrimSpace(username));
  const int64_t iat =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  nlohmann::json claims = {{"iss", subject + "." + fingerprint},
                           {"sub", subject},
                           {"iat", iat},
                           {"exp", iat + kJWTLifetime.count()}};
  const std::string signing_input =
      codec::Base64Encode(header.dump(), codec::Base64Kind::kRawURL) + "." +
      codec::Base64Encode(claims.dump(), codec::Base64Kind::kRawURL);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t sig_len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &sig_len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    return Fail("snowflake: the token could not be signed");
  }
  std::string sig(sig_len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    return Fail("snowflake: the token could not be signed");
  }
  sig.resize(sig_len);
  return signing_input + "." + codec::Base64Encode(sig, codec::Base64Kind::kRawURL);
}

}  // namespace mirelo::sf
