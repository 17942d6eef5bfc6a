// Credentials that survive into an error shown to the user: a secret left
// in a message or a text detail, a key block kept, a fallback missing, or a
// harmless text changed.
#include "destination/sanitize.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirelo::destination {
namespace {

using json = nlohmann::json;

constexpr char kFallback[] = "Could not reach the destination.";

TEST(RedactTest, Cases) {
  struct {
    const char* name;
    std::vector<std::string> secrets;
    const char* text;
    const char* want;
  } cases[] = {
      {"3 bytes stay", {"abc"}, "user abc pass abc", "user abc pass abc"},
      {"4 bytes go everywhere", {"abcd"}, "abcd:abcdabcd", "***:******"},
      {"key block between lines", {},
       "first\n-----BEGIN RSA PRIVATE KEY-----\nMIIB\nxyz\n-----END RSA PRIVATE KEY-----\nlast",
       "first\n***\nlast"},
      {"unterminated OpenSSH key swallows the rest", {},
       "a\nb -----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\nBBBB\n", "a\n***"},
      {"END line alone is not stripped", {}, "-----END RSA PRIVATE KEY-----",
       "-----END RSA PRIVATE KEY-----"},
      {"contained secret: list order", {"abcd", "abcdefgh"}, "x abcdefgh y", "x ***efgh y"},
      {"containing secret first", {"abcdefgh", "abcd"}, "x abcdefgh abcd", "x *** ***"},
      {"empty secrets skipped", {"", "pass1234"}, "pw=pass1234", "pw=***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redact(c.text, c.secrets), c.want);
  }
  const std::vector<std::string> secrets = {"hunter22"};
  EXPECT_TRUE(ContainsSecret("pw hunter22", secrets));
  EXPECT_FALSE(ContainsSecret("pw ***", secrets));
  EXPECT_TRUE(ContainsSecret("x BEGIN OPENSSH PRIVATE KEY", {}));
  EXPECT_FALSE(ContainsSecret("abc", std::vector<std::string>{"abc"}));
}

TEST(SanitizeErrorTest, MessageDetailsAndFallback) {
  Secrets secrets{.password = "s3cr3t-pw", .headers = {{"X-Api-Key", "hdr-token-9"}}};
  encerr::Error coded = encerr::Error::New(
      "postgis_failed", "login s3cr3t-pw refused (hdr-token-9)",
      json{{"path", "/srv/s3cr3t-pw/x"}, {"port", 5432}, {"detail", "-----END PRIVATE KEY-----"}});
  encerr::Error wrapped = encerr::Error::Wrap("deliver", coded);
  encerr::Error out = SanitizeError(wrapped, kFallback, secrets);
  EXPECT_EQ(out.code(), "postgis_failed");
  EXPECT_EQ(out.message(), "login *** refused (***)");
  // The fallback never applies to details; numbers stay as they are.
  EXPECT_EQ(out.details(), json({{"path", "/srv/***/x"},
                                 {"port", 5432},
                                 {"detail", "-----END PRIVATE KEY-----"}}));
  EXPECT_EQ(out.cause(), nullptr);  // the wrapping is not part of the result
  EXPECT_EQ(coded.message(), "login *** refused (***)");  // changed in place

  // A marker that stripping cannot remove replaces the message, keeping the
  // code and details.
  encerr::Error marker = encerr::Error::New("sftp_failed", "bad -----END RSA PRIVATE KEY-----",
                                            json{{"host", "h"}});
  out = SanitizeError(marker, kFallback, {});
  EXPECT_EQ(out.message(), kFallback);
  EXPECT_EQ(out.code(), "sftp_failed");
  EXPECT_EQ(out.details(), json({{"host", "h"}}));

  // A secret that redaction of an earlier one brings back also falls back.
  Secrets overlapping{.password = "a***f", .access_key = "bcde"};
  EXPECT_EQ(SanitizeError(encerr::Error::New("s3_failed", "abcdef"), kFallback, overlapping)
                .message(),
            kFallback);

  // Without a coded error nothing changes, even with a secret in the text.
  encerr::Error plain("dial s3cr3t-pw failed");
  out = SanitizeError(plain, kFallback, secrets);
  EXPECT_TRUE(out.SameRecord(plain));
  EXPECT_EQ(out.Text(), "dial s3cr3t-pw failed");
}

}  // namespace
}  // namespace mirelo::destination
