#include "sf/private_key.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <optional>

#include "codec/codec.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::sf {
namespace {

using encerr::Error;

constexpr size_t kMaxKeyChars = 65536;
// PBKDF2 rounds are the key's to choose; above this a pasted key would pin
// a core for minutes, so it is refused as unreadable.
constexpr long kMaxIterations = 10'000'000;

// OpenSSL 3 keeps single DES in its legacy provider. Loading it (with the
// default provider, which an explicit load would otherwise displace) once
// per process lets DES-enciphered keys open.
void LoadLegacyCiphers() {
  static const bool loaded = [] {
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
    ERR_clear_error();
    return true;
  }();
  (void)loaded;
}

Error Invalid(const char* message) {
  return Error::New("invalid_parameter", message);
}

std::string ReplaceCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}


struct PEMBlock {
  std::string type;
  std::map<std::string, std::string> headers;
  std::string der;
};

// One line without its line end and trailing blanks, and the text after it.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  size_t nl = data.find('\n');
  std::string_view line =
      nl == std::string_view::npos ? data : data.substr(0, nl);
  std::string_view rest =
      nl == std::string_view::npos ? "" : data.substr(nl + 1);
  while (!line.empty() &&
         (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return {line, rest};
}

// The first well-formed PEM block, searched the way Go's encoding/pem does:
// a malformed candidate is skipped and the search goes on after it.
std::optional<PEMBlock> FirstPEMBlock(std::string_view data) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kDashes = "-----";
  std::string_view rest = data;
  while (true) {
    if (rest.starts_with(kBegin)) {
      rest.remove_prefix(kBegin.size());
    } else if (size_t at = rest.find("\n" + std::string(kBegin));
               at != std::string_view::npos) {
      rest.remove_prefix(at + 1 + kBegin.size());
    } else {
      return std::nullopt;
    }
    auto [type_line, after_type] = GetLine(rest);
    rest = after_type;
    if (!type_line.ends_with(kDashes)) continue;
    type_line.remove_suffix(kDashes.size());
    PEMBlock block{.type = std::string(type_line), .headers = {}, .der = ""};
    std::string_view body = rest;
    bool truncated = false;
    while (true) {
      if (body.empty()) {
        truncated = true;
        break;
      }
      auto [line, next] = GetLine(body);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      block.headers[std::string(strx::TrimSpace(line.substr(0, colon)))] =
          std::string(strx::TrimSpace(line.substr(colon + 1)));
      body = next;
    }
    if (truncated) return std::nullopt;
    size_t end_index, trailer_index;
    if (block.headers.empty() && body.starts_with(kEnd)) {
      end_index = 0;
      trailer_index = kEnd.size();
    } else {
      end_index = body.find("\n" + std::string(kEnd));
      if (end_index == std::string_view::npos) continue;
      trailer_index = end_index + 1 + kEnd.size();
    }
    std::string_view trailer = body.substr(trailer_index);
    const std::string want_trailer =
        std::string(type_line) + std::string(kDashes);
    if (!trailer.starts_with(want_trailer)) continue;
    if (!GetLine(trailer.substr(want_trailer.size())).first.empty()) continue;
    std::string base64;
    for (char c : body.substr(0, end_index)) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') base64.push_back(c);
    }
    Result<std::string> der = codec::Base64Decode(base64);
    if (!der) continue;
    block.der = std::move(*der);
    return block;
  }
}

using PKey = std::shared_ptr<EVP_PKEY>;

PKey Own(EVP_PKEY* key) { return PKey(key, EVP_PKEY_free); }

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A PKCS#8 PrivateKeyInfo holding an RSA key, else a PKCS#1 RSAPrivateKey.
// A PKCS#8 key of another algorithm is refused without the second try.
PKey ParseRSAKey(std::string_view der) {
  const unsigned char* p = Bytes(der);
  PKCS8_PRIV_KEY_INFO* info =
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info != nullptr) {
    bool whole = p == Bytes(der) + der.size();
    PKey key = Own(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    if (whole && key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA)
      return key;
    if (whole) return nullptr;
  }
  p = Bytes(der);
  PKey key = Own(
      d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  if (!key || p != Bytes(der) + der.size()) return nullptr;
  return key;
}

// Why an enciphered PKCS#8 key did not open.
enum class DecryptFailure { kNone, kUnreadable, kPassphrase };

bool SupportedScheme(int nid) {
  switch (nid) {
    case NID_aes_128_cbc:
    case NID_aes_192_cbc:
    case NID_aes_256_cbc:
    case NID_des_cbc:
    case NID_des_ede3_cbc:
      return true;
    default:
      return false;
  }
}

// Deciphers a PBES2/PBKDF2 EncryptedPrivateKeyInfo into the DER of the key
// it encloses. Other schemes (PBES1 among them) count as unreadable, as
// does a cipher this OpenSSL build does not offer (single DES needs the
// legacy provider).
DecryptFailure DecryptPKCS8(std::string_view der, std::string_view passphrase,
                            std::string* out) {
  const unsigned char* p = Bytes(der);
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return DecryptFailure::kUnreadable;
  std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sig_owner(sig,
                                                                X509_SIG_free);
  if (p != Bytes(der) + der.size()) return DecryptFailure::kUnreadable;
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* data = nullptr;
  X509_SIG_get0(sig, &alg, &data);
  const ASN1_OBJECT* alg_oid = nullptr;
  X509_ALGOR_get0(&alg_oid, nullptr, nullptr, alg);
  if (OBJ_obj2nid(alg_oid) != NID_pbes2) return DecryptFailure::kUnreadable;
  PBE2PARAM* params = static_cast<PBE2PARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
  if (params == nullptr) return DecryptFailure::kUnreadable;
  std::unique_ptr<PBE2PARAM, decltype(&PBE2PARAM_free)> params_owner(
      params, PBE2PARAM_free);
  if (OBJ_obj2nid(params->keyfunc->algorithm) != NID_id_pbkdf2) {
    return DecryptFailure::kUnreadable;
  }
  PBKDF2PARAM* kdf = static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(
      ASN1_ITEM_rptr(PBKDF2PARAM), params->keyfunc->parameter));
  if (kdf == nullptr) return DecryptFailure::kUnreadable;
  const long iterations = ASN1_INTEGER_get(kdf->iter);
  PBKDF2PARAM_free(kdf);
  if (iterations <= 0 || iterations > kMaxIterations) return DecryptFailure::kUnreadable;
  int scheme = OBJ_obj2nid(params->encryption->algorithm);
  if (!SupportedScheme(scheme)) return DecryptFailure::kUnreadable;
  LoadLegacyCiphers();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, OBJ_nid2sn(scheme), nullptr);
  if (cipher == nullptr) return DecryptFailure::kUnreadable;
  EVP_CIPHER_free(cipher);

  unsigned char* plain = nullptr;
  int plain_len = 0;
  std::string pass(passphrase);
  unsigned char* ok =
      PKCS12_pbe_crypt(alg, pass.c_str(), static_cast<int>(pass.size()),
                       data->data, data->length, &plain, &plain_len, 0);
  OPENSSL_cleanse(pass.data(), pass.size());
  if (ok == nullptr) return DecryptFailure::kPassphrase;
  out->assign(reinterpret_cast<const char*>(plain),
              static_cast<size_t>(plain_len));
  OPENSSL_clear_free(plain, static_cast<size_t>(plain_len));
  return DecryptFailure::kNone;
}

int CopyPassphrase(char* buf, int size, int /*rwflag*/, void* u) {
  const std::string_view* pass = static_cast<const std::string_view*>(u);
  if (pass->size() > static_cast<size_t>(size)) return -1;
  std::copy(pass->begin(), pass->end(), buf);
  return static_cast<int>(pass->size());
}

// Legacy PEM encryption (RFC 1423): the DEK-Info header names the cipher
// and IV; OpenSSL derives the key from the passphrase as the format does.
bool DecryptLegacy(const PEMBlock& block, std::string_view passphrase,
                   std::string* out) {
  std::string header =
      "Proc-Type: 4,ENCRYPTED\nDEK-Info: " + block.headers.at("DEK-Info") +
      "\n";
  EVP_CIPHER_INFO cipher;
  if (PEM_get_EVP_CIPHER_INFO(header.data(), &cipher) != 1) return false;
  std::string data = block.der;
  long len = static_cast<long>(data.size());
  bool ok =
      PEM_do_header(&cipher, reinterpret_cast<unsigned char*>(data.data()),
                    &len, CopyPassphrase, &passphrase) == 1;
  if (ok) out->assign(data.data(), static_cast<size_t>(len));
  OPENSSL_cleanse(data.data(), data.size());
  return ok;
}

}  // namespace

int RSAKey::Bits() const { return EVP_PKEY_get_bits(key_.get()); }

Result<RSAKey> ParsePrivateKey(std::string_view key_text,
                               std::string_view passphrase_text) {
  std::string normalised = ReplaceCRLF(key_text);
  std::string_view text = strx::TrimSpace(normalised);
  if (text.empty())
    return Fail(Invalid("A Snowflake private key is required."));
  if (strx::RuneCount(text) > kMaxKeyChars) {
    return Fail(Invalid("The Snowflake private key is too large."));
  }
  std::optional<PEMBlock> block = FirstPEMBlock(text);
  if (!block) return Fail(Invalid("The private key is not valid PEM."));
  std::string_view passphrase = strx::TrimSpace(passphrase_text);
  LoadLegacyCiphers();
  const bool legacy = block->headers.contains("DEK-Info");
  const bool enciphered = legacy || strx::Upper(strx::TrimSpace(block->type)) ==
                                        "ENCRYPTED PRIVATE KEY";

  std::string der;
  PKey key;
  if (enciphered) {
    if (passphrase.empty()) {
      return Fail(Invalid("This encrypted private key requires a passphrase."));
    }
    if (legacy) {
      if (!DecryptLegacy(*block, passphrase, &der)) {
        ERR_clear_error();
        return Fail(Invalid("The private-key passphrase is not correct."));
      }
    } else {
      switch (DecryptPKCS8(block->der, passphrase, &der)) {
        case DecryptFailure::kNone:
          break;
        case DecryptFailure::kPassphrase:
          ERR_clear_error();
          return Fail(Invalid("The private-key passphrase is not correct."));
        case DecryptFailure::kUnreadable:
          ERR_clear_error();
          return Fail(Invalid("The encrypted private key could not be read."));
      }
    }
    key = ParseRSAKey(der);
    OPENSSL_cleanse(der.data(), der.size());
  } else {
    key = ParseRSAKey(block->der);
    // A PKCS#8 key enciphered under a plain "PRIVATE KEY" label.
    if (!key && !passphrase.empty() &&
        DecryptPKCS8(block->der, passphrase, &der) == DecryptFailure::kNone) {
      key = ParseRSAKey(der);
      OPENSSL_cleanse(der.data(), der.size());
    }
  }
  OPENSSL_cleanse(block->der.data(), block->der.size());
  ERR_clear_error();
  if (!key) return Fail(Invalid("The private key is not a supported RSA key."));
  return RSAKey(std::move(key));
}

std::vector<std::string> PrivateKeySecrets(std::string_view private_key,
                                           std::string_view passphrase) {
  std::vector<std::string> out;
  for (std::string_view value : {private_key, passphrase}) {
    std::string_view v = strx::TrimSpace(value);
    if (v.empty()) continue;
    out.emplace_back(v);
    size_t start = 0;
    while (start <= v.size()) {
      size_t end = v.find('\n', start);
      if (end == std::string_view::npos) end = v.size();
      std::string_view line = strx::TrimSpace(v.substr(start, end - start));
      start = end + 1;
      if (line.size() < 8) continue;
      std::string upper = strx::Upper(line);
      if (upper.find("PRIVATE KEY") != std::string::npos ||
          upper.find("BEGIN") != std::string::npos ||
          upper.find("END") != std::string::npos) {
        continue;
      }
      out.emplace_back(line);
    }
  }
  return out;
}

}  // namespace mirelo::sf
