/*
 * Exercises the OAuth code against FakeGoogle: consent URL contents, the not-configured refusals,
 * code exchange, refresh with and without rotation, revocation results by status, a guard that
 * refuses every connection, and the values NewState and SafeReturnTo produce. Consent opens the
 * consent URL by hand, so each exchange uses a code that FakeGoogle really issued.
 */
#include "gdrive/oauth.h"

#include <gtest/gtest.h>

#include <set>

#include "gdrive/test_fake_google.h"
#include "security/url.h"

namespace mirelo::gdrive {
namespace {

using testing::FakeGoogle;

const ctx::Context kOAuthBg = ctx::Context::Background();

// Walks the fake's consent page and returns the code it issued.
std::string Consent(const OAuth& o, const std::string& state) {
  auto url = o.AuthCodeURL(state);
  EXPECT_TRUE(url);
  httpc::Options opts;
  opts.guard = testing::LoopbackGuard();
  // Redirects stay unfollowed so the 302's Location, carrying the state and the code, can be read
  // directly.
  opts.redirects.follow = false;
  httpc::Request req;
  req.url = *url;
  auto res = httpc::Client(opts).Do(kOAuthBg, req);
  EXPECT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  auto loc = security::ParseURL(res->headers.Get("Location").value_or(""));
  auto q = security::ParseQuery(loc->raw_query);
  EXPECT_EQ(q["state"][0], state);
  return q["code"][0];
}

TEST(OAuthTest, ConsentURLCarriesOfflineConsentScopeAndState) {
  OAuth o;
  o.client_id = "cid";
  o.client_secret = "sec";
  o.redirect_url = "https://q.example/auth/google-drive/callback";
  // The padded state checks that AuthCodeURL trims it to s1.
  auto url = o.AuthCodeURL(" s1 ");
  ASSERT_TRUE(url);
  auto parsed = security::ParseURL(*url);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->host, "accounts.google.com");
  auto q = security::ParseQuery(parsed->raw_query);
  EXPECT_EQ(q["access_type"][0], "offline");
  EXPECT_EQ(q["prompt"][0], "consent");
  EXPECT_EQ(q["scope"][0], "https://www.googleapis.com/auth/drive");
  EXPECT_EQ(q["response_type"][0], "code");
  EXPECT_EQ(q["client_id"][0], "cid");
  EXPECT_EQ(q["redirect_uri"][0], "https://q.example/auth/google-drive/callback");
  EXPECT_EQ(q["state"][0], "s1");
  EXPECT_EQ(o.AuthCodeURL(" ").error().code(), "gdrive_invalid_state");

  // Without a redirect URL (no public URL) nothing but Revoke works.
  o.redirect_url = " ";
  EXPECT_FALSE(o.Configured());
  EXPECT_EQ(o.AuthCodeURL("s").error().code(), "gdrive_not_configured");
  EXPECT_EQ(o.Exchange(kOAuthBg, "c").error().code(), "gdrive_not_configured");
  EXPECT_EQ(o.Refresh(kOAuthBg, "r").error().code(), "gdrive_not_configured");
  // Succeeds even unconfigured because a blank token returns before any configuration check or
  // request.
  EXPECT_TRUE(o.Revoke(kOAuthBg, " "));
}

TEST(OAuthTest, ExchangeRefreshRotateAndRevokeAgainstGoogle) {
  FakeGoogle fake;
  OAuth o = fake.OAuthClient();
  auto token = o.Exchange(kOAuthBg, Consent(o, "st"));
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_TRUE(token->access_token.starts_with("ya29."));
  EXPECT_TRUE(token->refresh_token.starts_with("1//"));
  EXPECT_TRUE(token->HasExpiry());
  EXPECT_EQ(token->scopes, "https://www.googleapis.com/auth/drive");
  const std::string refresh = token->refresh_token;

  // A used code is refused as Google refuses it.
  EXPECT_EQ(o.Exchange(kOAuthBg, "4/0Aunknown").error().code(), "gdrive_auth_expired");
  // A code that trims to nothing is denied before any request.
  EXPECT_EQ(o.Exchange(kOAuthBg, "  ").error().code(), "gdrive_auth_denied");

  auto same = o.Refresh(kOAuthBg, refresh);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->refresh_token, refresh);  // Google sent none: the old one stays
  EXPECT_NE(same->access_token, token->access_token);

  // With rotation on, a refresh returns a new refresh token and the old one is then refused as
  // expired.
  fake.Configure({{"rotate_refresh", true}});
  auto rotated = o.Refresh(kOAuthBg, refresh);
  ASSERT_TRUE(rotated);
  EXPECT_NE(rotated->refresh_token, refresh);
  EXPECT_EQ(o.Refresh(kOAuthBg, refresh).error().code(), "gdrive_auth_expired");
  EXPECT_EQ(o.Refresh(kOAuthBg, " ").error().code(), "gdrive_auth_expired");

  EXPECT_TRUE(o.Revoke(kOAuthBg, rotated->refresh_token));
  EXPECT_TRUE(o.Revoke(kOAuthBg, rotated->refresh_token));  // 400 the second time
  // Both revocations reached FakeGoogle, although the second was answered 400.
  EXPECT_EQ(fake.Log()["revoked"].size(), 2u);

  // A wrong client secret fails the exchange, and a refresh as expired.
  OAuth wrong = o;
  wrong.client_secret = "nope";
  // The code is issued to o and then exchanged by a copy holding a wrong secret.
  EXPECT_EQ(wrong.Exchange(kOAuthBg, Consent(o, "s2")).error().message(),
            "Google Drive authorization failed.");
  EXPECT_EQ(wrong.Refresh(kOAuthBg, rotated->refresh_token).error().code(), "gdrive_auth_expired");
}

TEST(OAuthTest, RevokeStatusesAndUnreachableGoogle) {
  FakeGoogle fake;
  struct Case {
    int status;
    bool ok;
  } cases[] = {{200, true}, {400, true}, {401, false}, {503, false}};
  for (const Case& c : cases) {
    fake.Configure({{"revoke_status", c.status}});
    Status st = fake.OAuthClient().Revoke(kOAuthBg, "1//whatever");
    EXPECT_EQ(st.has_value(), c.ok) << c.status;
    if (!c.ok) {
      EXPECT_EQ(st.error().code(), "gdrive_unreachable");
      EXPECT_EQ(st.error().details()["status"], c.status);
    }
  }
  OAuth o;
  // The endpoints name an .invalid host and the guard refuses every connection, so both Revoke and
  // the configured Exchange must report gdrive_unreachable.
  o.endpoint = {"http://auth.invalid/", "http://auth.invalid/token", "http://auth.invalid/revoke"};
  o.guard = [](const ctx::Context&, const std::string&) -> Result<std::vector<security::IP>> {
    return Fail(encerr::Error::New("url_unreachable", "The URL could not be reached."));
  };
  auto st = o.Revoke(kOAuthBg, "1//x");
  EXPECT_EQ(st.error().code(), "gdrive_unreachable");
  o.client_id = "c";
  o.client_secret = "s";
  o.redirect_url = "https://x/cb";
  EXPECT_EQ(o.Exchange(kOAuthBg, "code").error().code(), "gdrive_unreachable");
}

TEST(NewStateTest, SixtyFourHexCharactersFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto s = NewState();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), 64u);
    EXPECT_EQ(s->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*s);
  }
  // Twenty draws, all distinct.
  EXPECT_EQ(seen.size(), 20u);
}

// Cases cover trimming, dropping query and fragment, percent-decoding, and rejecting schemes,
// double slashes, backslashes, control characters and relative paths, raw or encoded.
TEST(SafeReturnToTest, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" /jobs/1?tab=x#frag ", "/jobs/1"},
      {"/a%20b", "/a b"},
      {"/", "/"},
      {"/%2Fevil.example", "/"},
      {"/a%5Cb", "/"},
      {"/a%09b", "/"},
      {"//evil.example/x", "/"},
      {"/x?next=https://evil", "/"},
      {"/a\\b", "/"},
      {"/a\r\nb", "/"},
      {"relative/path", "/"},
      {"https://evil.example/", "/"},
      {"", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeReturnTo(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace mirelo::gdrive
