// URLs misparsed, resolved or escaped differently from the reference grammar.
#include "security/url.h"

#include <gtest/gtest.h>

namespace mirelo::security {
namespace {

struct RoundTrip {
  const char* in;
  const char* scheme;
  const char* host;
  const char* path;
  const char* query;
  const char* fragment;
  const char* out;  // serialised form
};

TEST(ParseURLTest, PartsAndRoundTrip) {
  const RoundTrip cases[] = {
      {"http://example.com/a/b?x=1#top", "http", "example.com", "/a/b", "x=1",
       "top", "http://example.com/a/b?x=1#top"},
      {"HTTPS://Example.COM:8443", "https", "Example.COM:8443", "", "", "",
       "https://Example.COM:8443"},
      {"http://[::1]:8080/p", "http", "[::1]:8080", "/p", "", "",
       "http://[::1]:8080/p"},
      {"http://h/a%20b", "http", "h", "/a b", "", "", "http://h/a%20b"},
      // An encoding that differs from the default is kept as written.
      {"http://h/a%2Fb", "http", "h", "/a/b", "", "", "http://h/a%2Fb"},
      {"http://h/p?", "http", "h", "/p", "", "", "http://h/p?"},
      {"//host/x", "", "host", "/x", "", "", "//host/x"},
      {"/rel/x?q", "", "", "/rel/x", "q", "", "/rel/x?q"},
      {"mailto:a@b.c", "mailto", "", "", "", "", "mailto:a@b.c"},
      {"file:///tmp/x", "file", "", "/tmp/x", "", "", "file:///tmp/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->String(), c.out);
  }
}

TEST(ParseURLTest, UserInfoHostnamePortAndRedaction) {
  auto u = ParseURL("https://al%40ice:p%3Ass@[fe80::1]:99/x");
  ASSERT_TRUE(u.has_value());
  ASSERT_TRUE(u->user.has_value());
  EXPECT_EQ(u->user->username, "al@ice");
  EXPECT_EQ(u->user->password, "p:ss");
  EXPECT_EQ(u->Hostname(), "fe80::1");
  EXPECT_EQ(u->Port(), "99");
  EXPECT_EQ(u->String(), "https://al%40ice:p%3Ass@[fe80::1]:99/x");
  EXPECT_EQ(u->Redacted(), "https://al%40ice:xxxxx@[fe80::1]:99/x");

  auto v6 = ParseURL("http://[::1]/");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "");

  auto only_user = ParseURL("http://bob@h/");
  ASSERT_TRUE(only_user.has_value());
  EXPECT_FALSE(only_user->user->has_password);
  EXPECT_EQ(only_user->Redacted(), "http://bob@h/");
}

TEST(ParseURLTest, RefusesMalformedReferences) {
  const char* bad[] = {
      "http://[::1/x",  // missing ']'
      "http://h:80a/",  // port not numeric
      "http://h o/",    // space in host
      "http://h/\n",    // control byte
      "http://h/%zz",   // bad escape
      "http://h/%4",    // cut escape
      "http://%41/",    // ASCII escape in a host
      ":no-scheme",     // missing scheme before ':'
      "1a:b",           // first segment with colon, no scheme
  };
  for (const char* raw : bad) {
    SCOPED_TRACE(raw);
    auto u = ParseURL(raw);
    EXPECT_FALSE(u.has_value());
  }
  auto e = ParseURL("http://[::1");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "parse \"http://[::1\": missing ']' in host");
}

TEST(ResolveReferenceTest, RelativeLocations) {
  auto base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {".", "http://a/b/c/"},
      {"https://other:8443/x", "https://other:8443/x"},
      {"", "http://a/b/c/d;p?q"},
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    auto r = ParseURL(ref);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(base->ResolveReference(*r).String(), want);
  }
}

TEST(URLHelpersTest, EscapingQueriesAndHostPort) {
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(*QueryUnescape("a+b%26"), "a b&");
  EXPECT_FALSE(QueryUnescape("%g1").has_value());

  auto q = ParseQuery("b=2&a=1&a=3&bad=%zz&flag");
  EXPECT_EQ(q["a"], (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(q["flag"], (std::vector<std::string>{""}));
  EXPECT_FALSE(q.contains("bad"));
  EXPECT_EQ(EncodeQuery({{"b", {"x y"}}, {"a", {"1", "2"}}}), "a=1&a=2&b=x+y");

  auto hp = SplitHostPort("[::1]:443");
  ASSERT_TRUE(hp.has_value());
  EXPECT_EQ(hp->first, "::1");
  EXPECT_EQ(hp->second, "443");
  EXPECT_FALSE(SplitHostPort("example.com").has_value());
  EXPECT_FALSE(SplitHostPort("::1:80").has_value());
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("h", "80"), "h:80");
}

}  // namespace
}  // namespace mirelo::security
