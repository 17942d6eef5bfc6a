// Failures shown as the wrong kind of problem, or showing a credential.
#include "sf/errors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ctx/context.h"

namespace mirelo::sf {
namespace {

using encerr::Error;

TEST(SnowflakeErrorsTest, RuleOrder) {
  const std::pair<Error, const char*> cases[] = {
      {Error::Tagged(std::string(kEndOfInputTag), "cut short"), "snowflake_failed"},
      {Error::Tagged(std::string(kNetworkTag), "390144 refused"), "snowflake_unreachable"},
      {Error::Tagged(std::string(ctx::kDeadlineExceeded), "late"), "snowflake_unreachable"},
      {Error("390144 (08001): JWT token is invalid."), "snowflake_auth_failed"},
      {Error("390100 object does not exist"), "snowflake_auth_failed"},
      {Error("Incorrect username or password was specified."), "snowflake_auth_failed"},
      {Error("HTTP 401 (authentication failed)"), "snowflake_auth_failed"},
      {Error("permission on object that does not exist"), "snowflake_access_denied"},
      {Error("Insufficient privileges to operate on warehouse"), "snowflake_access_denied"},
      {Error("002003 (02000): SQL compilation error"), "snowflake_not_found"},
      {Error("read: connection refused"), "snowflake_unreachable"},
      {Error("syntax error line 1"), "snowflake_failed"},
  };
  for (const auto& [err, want] : cases) {
    EXPECT_EQ(WrapDest(err, {}).code(), want) << err.Text();
  }
  Error fallback = WrapSource(Error("something odd"), {});
  EXPECT_EQ(fallback.code(), "snowflake_import_failed");
  EXPECT_EQ(fallback.message(), "The Snowflake table could not be imported.");
  EXPECT_EQ(WrapProbe(Error("odd"), {}).message(), "Snowflake could not be reached.");
}

TEST(SnowflakeErrorsTest, CodedErrorsKeptAndScrubbed) {
  const std::vector<std::string> secrets = {"abc", "hunter22", "MIIEvQIBADANBgkq"};
  Error coded = Error::New("snowflake_failed", "no abc for hunter22 here",
                           {{"table", "t hunter22"}, {"n", 3}});
  Error out = WrapDest(Error::Wrap("loading", coded), secrets);
  EXPECT_EQ(out.code(), "snowflake_failed");
  EXPECT_EQ(out.message(), "no abc for *** here");  // 3 bytes stay
  EXPECT_EQ(out.details()["table"], "t ***");
  EXPECT_EQ(coded.message(), "no abc for hunter22 here");  // the caller's copy is untouched

  Error pem = WrapSource(Error::New("x", "key -----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----"),
                         secrets);
  EXPECT_EQ(pem.message().find("MIIE"), std::string::npos);
  Error member = WrapProbe(Error::New("x", "{\"private_key\": \"zz\"}"), secrets);
  EXPECT_EQ(member.message(), "Snowflake could not be reached.");
}

}  // namespace
}  // namespace mirelo::sf
