// Cookies and Authorization headers misread or written with the wrong attributes.
#include "auth/cookies.h"

#include <gtest/gtest.h>

namespace mirelo::auth {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// Stamps are literal UTC times; fractional seconds are allowed, as the .25 below shows.
timex::TimePoint At(std::string_view stamp) { return *timex::Parse(stamp); }

TEST(SessionCookie, AttributesInOrder) {
  // Here now carries 0.25 s. Expires floors that to 10:00:00, and Max-Age is exactly 86400 because
  // the expiry and now share the same fraction.
  const auto now = At("2026-12-15T10:00:00.25Z");
  EXPECT_EQ(SessionCookie("abc", now + hours(24), now, true),
            "mirelo_session=abc; Path=/; Expires=Wed, 16 Dec 2026 10:00:00 GMT; "
            "Max-Age=86400; HttpOnly; Secure; SameSite=Lax");
  // Written a moment after the session began: the fraction is dropped.
  EXPECT_EQ(SessionCookie("abc", now + hours(24), now + milliseconds(5), false),
            "mirelo_session=abc; Path=/; Expires=Wed, 16 Dec 2026 10:00:00 GMT; "
            "Max-Age=86399; HttpOnly; SameSite=Lax");
  // Expired cookies keep the same attribute tail, with Secure added only when asked for.
  EXPECT_EQ(ExpiredCookie(kSessionCookie, false),
            "mirelo_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; "
            "Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_EQ(ExpiredCookie(kAnonymousCookie, true),
            "mirelo_anon=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; "
            "Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

TEST(CookieValue, FirstWellFormedCookieOfTheName) {
  struct Case {
    std::string header;
    std::optional<std::string> value;
  };
  // These cases pin the rules. The first match wins and quotes are stripped. A bad value is
  // skipped and a longer name does not match. Spaces around the key are ignored, but spaces after
  // '=' are kept. A value of only spaces trims with its part to empty.
  const Case cases[] = {
      {"", std::nullopt},
      {"mirelo_session=abc", "abc"},
      {"a=1; mirelo_session=abc; mirelo_session=def", "abc"},
      {"mirelo_session=\"abc\"", "abc"},
      {"mirelo_session=a\\b; mirelo_session=ok", "ok"},  // bad value skipped
      {"mirelo_sessionx=abc", std::nullopt},
      {"  mirelo_session = abc  ", " abc"},
      {"mirelo_session=   ", ""},
      {"mirelo_anon=1;mirelo_session=x", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CookieValue(c.header, kSessionCookie), c.value) << c.header;
  }
}

TEST(BearerPAT, OnlyTheBearerSchemeWithThePrefix) {
  // A token made of the prefix and 64 letters.
  const std::string tok = "qvp_" + std::string(64, 'a');
  struct Case {
    std::string header;
    std::string token;
  };
  // Only the scheme ignores case; the prefix must be lower case. "Bearer" followed directly by the
  // token, with no space, is refused.
  const Case cases[] = {
      {"Bearer " + tok, tok},
      {"  bearer   " + tok + "  ", tok},
      {"BEARER " + tok, tok},
      {"Bearer qvp_", "qvp_"},  // the length is AuthenticatePAT's to judge
      {"Basic dXNlcjpwYXNz", ""},
      {"Bearer abcdef", ""},
      {"Bearer QVP_abc", ""},
      {"Bearer", ""},
      {"Bearer" + tok, ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BearerPAT(c.header), c.token) << c.header;
}

}  // namespace
}  // namespace mirelo::auth
