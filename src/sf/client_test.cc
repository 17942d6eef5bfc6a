// Answers of the statement API read wrongly, and tokens Snowflake refuses.
#include "sf/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "sf/jwt.h"

namespace mirelo::sf {
namespace {

using json = nlohmann::json;

// Each case gives a column type, scale and raw API text with the JSON a row should hold; a
// 30-digit integer and a scaled decimal stay text, and a JSON null stays null.
TEST(SnowflakeValuesTest, DecodedByRowType) {
  const std::tuple<const char*, int, json, json> cases[] = {
      {"fixed", 0, "42", 42},
      {"fixed", 0, "123456789012345678901234567890", "123456789012345678901234567890"},
      {"fixed", 2, "12.50", "12.50"},  // precision kept as text
      {"real", 0, "1.5", 1.5},
      {"boolean", 0, "true", true},
      {"text", 0, "héllo", "héllo"},
      {"date", 0, "18262", "2020-01-01T00:00:00Z"},
      {"time", 0, "3723.500000000", "01:02:03.5"},
      {"timestamp_ntz", 0, "1600000000.120000000", "2020-09-13T12:26:40.12Z"},
      {"timestamp_ltz", 0, "1600000000.000000000", "2020-09-13T12:26:40Z"},
      {"timestamp_tz", 0, "1600000000.000000000 1500", "2020-09-13T12:26:40Z"},
      {"timestamp_ntz", 0, "-1.500000000", "1969-12-31T23:59:58.5Z"},
      {"binary", 0, "48656c6c6f", "SGVsbG8="},
      {"variant", 0, "{\n  \"a\": 1\n}", "{\n  \"a\": 1\n}"},
      {"fixed", 0, nullptr, nullptr},
  };
  // The timestamp_tz case decodes to the same UTC text as timestamp_ltz despite its offset suffix,
  // and a negative value counts back across the epoch.
  for (const auto& [type, scale, raw, want] : cases) {
    EXPECT_EQ(DecodeValue(type, scale, raw), want) << type << " " << raw.dump();
  }
}

// Generated once and shared, so the signing and verifying sides use the same key.
EVP_PKEY* TestKey() {
  static EVP_PKEY* key = EVP_RSA_gen(2048);
  return key;
}

// Copies the unencrypted PEM out before freeing the BIO, whose data pointer points into its own
// buffer.
std::string PEMOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

TEST(SnowflakeJWTTest, ClaimsAndSignature) {
  Result<RSAKey> key = ParsePrivateKey(PEMOf(TestKey()), "");
  ASSERT_TRUE(key);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // The expected claims show the padded account trimmed, its region dropped, and both names
  // upper-cased.
  Result<std::string> token = KeyPairJWT(" xy12345.eu-west-1 ", "etl_user", *key, now);
  ASSERT_TRUE(token);
  // The claims are the segment between the first and last dots.
  const size_t dot1 = token->find('.'), dot2 = token->rfind('.');
  json claims = json::parse(
      *codec::Base64Decode(token->substr(dot1 + 1, dot2 - dot1 - 1), codec::Base64Kind::kRawURL));
  EXPECT_EQ(claims["sub"], "XY12345.ETL_USER");
  EXPECT_EQ(claims["iss"], "XY12345.ETL_USER." + *PublicKeyFingerprint(*key));
  EXPECT_EQ(claims["iat"], 1700000000);
  EXPECT_LE(claims["exp"].get<int64_t>() - 1700000000, 3600);
  EXPECT_EQ(JWTAccount("myorg-acct"), "MYORG-ACCT");

  // The signature covers the text before the last dot.
  std::string sig = *codec::Base64Decode(token->substr(dot2 + 1), codec::Base64Kind::kRawURL);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, TestKey()), 1);
  EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(token->data()), dot2),
            1);
  EVP_MD_CTX_free(md);
}

}  // namespace
}  // namespace mirelo::sf
