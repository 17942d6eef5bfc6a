// Credentials that survive masking in texts and coded errors.
#include "redact/redact.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirelo::redact {
namespace {

using encerr::Error;

constexpr char kKeyBlock[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n"
    "-----END PRIVATE KEY-----";

TEST(RedactTest, ReplacesSecretsLongerThanThreeBytes) {
  struct Case {
    std::string text;
    std::vector<std::string_view> secrets;
    std::string want;
  };
  const Case cases[] = {
      {"login s3cr3tpw failed; retry with s3cr3tpw", {"s3cr3tpw"},
       "login *** failed; retry with ***"},
      {"user abc password abc", {"abc"}, "user abc password abc"},
      {"user abcd password abcd", {"abcd"}, "user *** password ***"},
      {"Secret SECRET secret", {"secret"}, "Secret SECRET ***"},
      // The longer key holds the passphrase; field order decides.
      {"key=pass1234XYZ phrase=pass1234", {"pass1234XYZ", "pass1234"}, "key=*** phrase=***"},
      {"key=pass1234XYZ", {"pass1234", "pass1234XYZ"}, "key=***XYZ"},
      {"nothing to hide", {}, "nothing to hide"},
      {"empty secret", {""}, "empty secret"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Redact(c.text, c.secrets), c.want) << c.text;
  }
}

TEST(RedactTest, PrivateKeyBlockBecomesOneLine) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {std::string("before\n") + kKeyBlock + "\nafter", "before\n***\nafter"},
      {std::string("before\n") + kKeyBlock + "\n", "before\n***\n"},
      // An unterminated block runs to the end, its final newline included.
      {"x\n-----BEGIN RSA PRIVATE KEY-----\nAAAA\nBBBB\n", "x\n***"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE KEY-----",
       "***"},
      {"begin private key----- lower case\nsecret line\nend private key", "***"},
      {"no key here\n", "no key here\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Redact(c.text, {}), c.want) << c.text;
  }
}

TEST(RedactTest, ContainsSecret) {
  std::array<std::string_view, 2> secrets = {"tok", "token-9876"};
  EXPECT_TRUE(ContainsSecret("uses token-9876", secrets));
  EXPECT_FALSE(ContainsSecret("uses tok", secrets));
  EXPECT_TRUE(ContainsSecret("-----END PRIVATE KEY-----", {}));
  EXPECT_TRUE(ContainsSecret("BEGIN OPENSSH PRIVATE KEY", {}));
  EXPECT_FALSE(ContainsSecret("PRIVATE KEY", {}));
}

TEST(RedactErrorTest, MasksMessageAndTextDetails) {
  std::array<std::string_view, 1> secrets = {"hunter22"};
  Error err = Error::New("postgis_failed", "password hunter22 rejected",
                         {{"detail", "FATAL: hunter22"}, {"port", 5432}});
  Error out = RedactError(err, "The database could not be listed.", secrets);
  EXPECT_TRUE(out.SameRecord(err));
  EXPECT_EQ(out.code(), "postgis_failed");
  EXPECT_EQ(out.message(), "password *** rejected");
  EXPECT_EQ(out.details()["detail"], "FATAL: ***");
  EXPECT_EQ(out.details()["port"], 5432);
}

TEST(RedactErrorTest, FallbackWhenSecretStillShows) {
  // A lone end-of-key line survives stripping, and masking the second
  // secret in "1wxyz2" forms the first one anew.
  std::array<std::string_view, 2> secrets = {"1***2", "wxyz"};
  const char* messages[] = {"oops\n-----END PRIVATE KEY-----", "x 1wxyz2 y"};
  for (const char* message : messages) {
    Error err = Error::New("x_failed", message, {{"detail", message}});
    Error out = RedactError(err, "The source could not be reached.", secrets);
    EXPECT_EQ(out.message(), "The source could not be reached.") << message;
    // Details are redacted but never replaced by the fallback.
    EXPECT_NE(out.details()["detail"], "The source could not be reached.");
  }
}

TEST(RedactErrorTest, UnwrapsCodedAndKeepsPlain) {
  std::array<std::string_view, 1> secrets = {"sekret99"};
  Error coded = Error::New("url_unreachable", "dial sekret99");
  Error wrapped = Error::Wrap("listing", coded);
  Error out = RedactError(wrapped, "fallback", secrets);
  EXPECT_TRUE(out.coded());
  EXPECT_TRUE(out.SameRecord(coded));
  EXPECT_EQ(out.message(), "dial ***");

  Error plain("connect sekret99 refused");
  Error same = RedactError(plain, "fallback", secrets);
  EXPECT_TRUE(same.SameRecord(plain));
  EXPECT_EQ(same.Text(), "connect sekret99 refused");
}

}  // namespace
}  // namespace mirelo::redact
