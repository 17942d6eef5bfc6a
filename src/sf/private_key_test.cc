// Private keys read wrongly: a key form refused that a user may paste, a
// wrong or missing passphrase reported as something else, a key that is
// not RSA accepted. The keys are made here with OpenSSL, none is checked in.
#include "sf/private_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "strx/ascii.h"

namespace mirelo::sf {
namespace {

constexpr const char* kPass = "correct horse";

EVP_PKEY* RSA() {
  static EVP_PKEY* key = EVP_RSA_gen(2048);
  return key;
}

std::string Drain(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// Writes the key with one of OpenSSL's PEM writers.
template <class Write>
std::string PEM(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(write(bio), 1);
  return Drain(bio);
}

std::string PKCS1() {
  return PEM([](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, RSA(), nullptr, nullptr, 0,
                                                nullptr, nullptr);
  });
}
std::string PKCS8() {
  return PEM([](BIO* b) {
    return PEM_write_bio_PrivateKey(b, RSA(), nullptr, nullptr, 0, nullptr,
                                    nullptr);
  });
}
// PBES2 with PBKDF2 and the given cipher and pseudo-random function.
std::string EncryptedPKCS8(const EVP_CIPHER* cipher, int prf_nid,
                           const char* label = nullptr) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(RSA());
  X509_ALGOR* pbe =
      PKCS5_pbe2_set_iv(cipher, 2048, nullptr, 0, nullptr, prf_nid);
  X509_SIG* sig =
      PKCS8_set0_pbe(kPass, static_cast<int>(strlen(kPass)), info, pbe);
  PKCS8_PRIV_KEY_INFO_free(info);
  std::string pem = PEM([&](BIO* b) { return PEM_write_bio_PKCS8(b, sig); });
  X509_SIG_free(sig);
  if (label != nullptr) {
    // The same bytes under another block label.
    for (const char* marker : {"BEGIN ", "END "}) {
      std::string from = std::string(marker) + "ENCRYPTED PRIVATE KEY";
      pem.replace(pem.find(from), from.size(), std::string(marker) + label);
    }
  }
  return pem;
}
std::string LegacyEncrypted() {
  return PEM([](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(
        b, RSA(), EVP_aes_128_cbc(),
        reinterpret_cast<const unsigned char*>(kPass),
        static_cast<int>(strlen(kPass)), nullptr, nullptr);
  });
}
std::string PBES1() {
  return PEM([](BIO* b) {
    return PEM_write_bio_PKCS8PrivateKey_nid(
        b, RSA(), NID_pbe_WithSHA1And3_Key_TripleDES_CBC, kPass,
        static_cast<int>(strlen(kPass)), nullptr, nullptr);
  });
}
std::string ECKey() {
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  std::string pem = PEM([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, ec, nullptr, nullptr, 0, nullptr,
                                    nullptr);
  });
  EVP_PKEY_free(ec);
  return pem;
}

std::string WithCRLF(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\r\n";
    else
      out.push_back(c);
  }
  return out;
}

TEST(SnowflakePrivateKeyTest, KeyFormsAndRefusals) {
  const std::string aes256 =
      EncryptedPKCS8(EVP_aes_256_cbc(), NID_hmacWithSHA256);
  struct Case {
    const char* name;
    std::string key;
    std::string passphrase;
    const char* want_message;  // empty: parses
  };
  const Case cases[] = {
      {"PKCS#1", PKCS1(), "", ""},
      {"PKCS#1 with an unused passphrase", PKCS1(), "x", ""},
      {"PKCS#8", PKCS8(), "", ""},
      {"CR LF line ends, blank lines and a comment around",
       "\r\n# my key\r\n" + WithCRLF(PKCS8()) + "\r\n\r\n", "", ""},
      {"a second block after the first is ignored", PKCS8() + ECKey(), "", ""},
      {"PBES2 AES-256 HMAC-SHA-256", aes256, kPass, ""},
      {"PBES2 AES-128 HMAC-SHA-1",
       EncryptedPKCS8(EVP_aes_128_cbc(), NID_hmacWithSHA1), kPass, ""},
      {"PBES2 AES-192", EncryptedPKCS8(EVP_aes_192_cbc(), NID_hmacWithSHA256),
       kPass, ""},
      {"PBES2 triple DES",
       EncryptedPKCS8(EVP_des_ede3_cbc(), NID_hmacWithSHA256), kPass, ""},
      {"passphrase trimmed", aes256, "  correct horse \t", ""},
      {"enciphered PKCS#8 under a plain label",
       EncryptedPKCS8(EVP_aes_256_cbc(), NID_hmacWithSHA256, "PRIVATE KEY"),
       kPass, ""},
      {"legacy enciphered PEM", LegacyEncrypted(), kPass, ""},
      {"blank", " \r\n ", "", "A Snowflake private key is required."},
      {"too large", std::string(65537, 'A'), "",
       "The Snowflake private key is too large."},
      {"no PEM block", "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC", "",
       "The private key is not valid PEM."},
      {"broken base64",
       "-----BEGIN PRIVATE KEY-----\n@@@@\n-----END PRIVATE KEY-----\n", "",
       "The private key is not valid PEM."},
      {"enciphered without passphrase", aes256, "   ",
       "This encrypted private key requires a passphrase."},
      {"legacy without passphrase", LegacyEncrypted(), "",
       "This encrypted private key requires a passphrase."},
      {"wrong passphrase", aes256, "wrong horse",
       "The private-key passphrase is not correct."},
      {"legacy wrong passphrase", LegacyEncrypted(), "wrong horse",
       "The private-key passphrase is not correct."},
      {"PBES1", PBES1(), kPass, "The encrypted private key could not be read."},
      {"elliptic-curve key", ECKey(), "",
       "The private key is not a supported RSA key."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RSAKey> got = ParsePrivateKey(c.key, c.passphrase);
    if (*c.want_message == '\0') {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Bits(), 2048);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "invalid_parameter");
    EXPECT_EQ(got.error().message(), c.want_message);
    EXPECT_FALSE(got.error().has_details());
  }
  // The size limit counts characters of the trimmed text.
  std::string padded = std::string(65536 - PKCS8().size(), ' ');
  EXPECT_EQ(
      ParsePrivateKey("x" + padded.substr(1) + PKCS8(), "").error().message(),
      "The private key is not valid PEM.");
}

TEST(SnowflakePrivateKeyTest, SecretsCoverBodyLinesAndPassphrase) {
  const std::string key =
      "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkq\nshort\n-----END PRIVATE "
      "KEY-----\n";
  std::vector<std::string> got =
      PrivateKeySecrets(" " + key, " pass phrase words ");
  const std::vector<std::string> want = {
      std::string(strx::TrimSpace(key)), "MIIEvQIBADANBgkq",
      "pass phrase words", "pass phrase words"};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(PrivateKeySecrets("  ", "").empty());
}

// A PBES2 structure asking for more PBKDF2 rounds than the reader allows;
// the enciphered bytes are never reached, so they are arbitrary.
std::string OverIterated() {
  X509_ALGOR* pbe =
      PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 10'000'001, nullptr, 0, nullptr, NID_hmacWithSHA256);
  X509_SIG* sig = X509_SIG_new();
  X509_ALGOR* alg = nullptr;
  ASN1_OCTET_STRING* data = nullptr;
  X509_SIG_getm(sig, &alg, &data);
  EXPECT_EQ(X509_ALGOR_copy(alg, pbe), 1);
  const unsigned char junk[32] = {1, 2, 3};
  ASN1_OCTET_STRING_set(data, junk, sizeof junk);
  std::string pem = PEM([&](BIO* b) { return PEM_write_bio_PKCS8(b, sig); });
  X509_SIG_free(sig);
  X509_ALGOR_free(pbe);
  return pem;
}

// Runs the openssl tool on the PKCS#1 key and returns what it printed.
std::string OpenSSLTool(const std::string& args) {
  char dir[] = "/tmp/sf-key-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  const std::string in = std::string(dir) + "/in.pem";
  const std::string out = std::string(dir) + "/out.pem";
  std::ofstream(in) << PKCS1();
  const std::string cmd = "openssl " + args + " -in " + in + " -out " + out + " 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::stringstream ss;
  ss << std::ifstream(out).rdbuf();
  std::system(("rm -rf " + std::string(dir)).c_str());
  return ss.str();
}

TEST(SnowflakePrivateKeyTest, DESKeysFromTheOpenSSLTool) {
  // Single DES lives in the tool's legacy provider too.
  const std::string pass =
      std::string(" -provider legacy -provider default -passout pass:'") + kPass + "'";
  const std::pair<const char*, std::string> keys[] = {
      {"PKCS#8 DES-CBC", OpenSSLTool("pkcs8 -topk8 -v2 des-cbc" + pass)},
      {"PKCS#8 DES-EDE3-CBC", OpenSSLTool("pkcs8 -topk8 -v2 des3" + pass)},
      {"legacy PEM DES-EDE3", OpenSSLTool("rsa -traditional -des3" + pass)},
      {"legacy PEM DES", OpenSSLTool("rsa -traditional -des" + pass)},
  };
  for (const auto& [name, pem] : keys) {
    SCOPED_TRACE(name);
    ASSERT_NE(pem.find("-----BEGIN"), std::string::npos);
    Result<RSAKey> got = ParsePrivateKey(pem, kPass);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Bits(), 2048);
    EXPECT_EQ(ParsePrivateKey(pem, "wrong horse").error().message(),
              "The private-key passphrase is not correct.");
  }
}

TEST(SnowflakePrivateKeyTest, IterationCountAboveTheCapIsUnreadable) {
  Result<RSAKey> got = ParsePrivateKey(OverIterated(), kPass);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "The encrypted private key could not be read.");
}

}  // namespace
}  // namespace mirelo::sf
