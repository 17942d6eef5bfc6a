// Fetch failures mapped to the wrong coded error.
#include "importers/download.h"

#include <gtest/gtest.h>

namespace mirelo::importers {
namespace {

using encerr::Error;

// Each case reaches a different branch of MapFetchError, in the function's order. A coded error
// inside a chain comes first, then the deadline tag, time-out or deadline words in any letter
// case, redirect words, and finally the rest. A cancelled context is not a deadline, so it falls
// through to url_unreachable.
TEST(MapFetchErrorTest, FirstMatchWins) {
  Error guard = Error::New("url_not_allowed", "refused");
  struct Case {
    const char* name;
    Error err;
    const char* code;
  };
  const Case cases[] = {
      {"coded inside a chain", Error::Wrap("dial tcp: timeout", guard), "url_not_allowed"},
      {"deadline tag", Error::Tagged(std::string(ctx::kDeadlineExceeded), "context ended"),
       "url_timeout"},
      {"timeout text", Error("i/o Timeout while reading"), "url_timeout"},
      {"deadline text", Error("Deadline passed"), "url_timeout"},
      {"redirect text", Error("redirect to unsupported protocol scheme \"ftp\""),
       "url_redirect_not_allowed"},
      {"cancelled", Error::Tagged(std::string(ctx::kCanceled), "context canceled"),
       "url_unreachable"},
      {"anything else", Error("tls: certificate verify failed"), "url_unreachable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MapFetchError(c.err).code(), c.code) << c.name;
  }
  // A coded error given directly must come back as the same record by SameRecord, not only with a
  // matching code.
  EXPECT_TRUE(MapFetchError(guard).SameRecord(guard));
}

TEST(PublicGuardTest, EmptyAddressListIsUnreachable) {
  PublicClientSettings s;
  // This guard succeeds with an empty address list, which PublicGuard must turn into
  // url_unreachable.
  s.guard = [](const ctx::Context&, const std::string&) {
    return mirelo::Result<std::vector<security::IP>>(std::vector<security::IP>{});
  };
  auto ips = PublicGuard(s)(ctx::Context::Background(), "example.test");
  ASSERT_FALSE(ips);
  EXPECT_EQ(ips.error().code(), "url_unreachable");

  PublicClientSettings open;
  // With allow_private, a loopback literal is returned as parsed with no resolution or vetting.
  open.allow_private = true;
  auto loopback = PublicGuard(open)(ctx::Context::Background(), "127.0.0.1");
  ASSERT_TRUE(loopback);
  EXPECT_EQ(loopback->front().String(), "127.0.0.1");
}

}  // namespace
}  // namespace mirelo::importers
