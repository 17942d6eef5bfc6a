// The public-data transport against a loopback peer: caps, redirect limits,
// credentials that must not follow a link off the root, and the guard.
#include "publicdata/transport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "httpc/test_peer.h"
#include "strx/ascii.h"

namespace mirelo::publicdata {
namespace {

using httpc::testing::Peer;

// Created on first use and deleted only by PeerEnvironment::TearDown, after every test has run, so
// tests never depend on the order in which statics are destroyed.
Peer& First() {
  static Peer* peer = new Peer();
  return *peer;
}
// A second loopback peer on a port of its own, used where a URL keeps the root's host name but
// changes the port.
Peer& Second() {
  static Peer* peer = new Peer();
  return *peer;
}

// Registered once at static initialisation through kEnv; the GoogleTest registry takes ownership
// of the environment object, and TearDown frees both peers.
class PeerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete &First();
    delete &Second();
  }
};
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PeerEnvironment);

// peer.test and other.test are the loopback peers and count as public;
// every other name goes through the real strict guard.
httpc::DialGuard TestGuard() {
  auto lookup = httpc::testing::TableLookup({{"private.test", {"10.0.0.5"}}});
  return [lookup](const ctx::Context& c,
                  const std::string& host) -> mirelo::Result<std::vector<security::IP>> {
    std::string name = strx::Lower(host);
    if (name == "peer.test" || name == "other.test" || name == "127.0.0.1") {
      return std::vector<security::IP>{security::IP::V4(127, 0, 0, 1)};
    }
    return security::ResolvePublicIPs(c, host, lookup);
  };
}

const Wording kWording = {{"invalid_test", "The URL is not valid."},
                          {"test_too_large", "Too large."},
                          {"test_timeout", "Timed out."},
                          {"test_unreachable", "Could not connect."}};

Credentials Creds() {
  Credentials c;
  c.headers = {{"Authorization", "Bearer sekrit-token"}, {"X-Api-Key", "sekrit-token"}};
  c.query = {{"api_key", "sekrit-token"}};
  c.secrets = {"sekrit-token"};
  return c;
}

// Every transport in these tests dials through TestGuard. A max_bytes of 0 takes the default 8 MiB
// cap, and the 2 s connect timeout keeps a dead peer from stalling the run.
Transport Make(const std::string& root, Credentials creds = Creds(), int64_t max_bytes = 0) {
  Settings s;
  s.root = root;
  s.guard = TestGuard();
  s.max_bytes = max_bytes;
  s.connect_timeout = std::chrono::milliseconds(2000);
  return Transport(s, kWording, std::move(creds));
}

// The configured root is the first peer named peer.test, so credentials belong only to that host
// and the first peer's port.
std::string Root() { return First().Plain("/", "peer.test"); }

Result<Answer> Get(const Transport& t, const std::string& url) {
  Call call;
  call.url = url;
  return t.Do(ctx::Context::Background(), call);
}

// The headers and query the echo endpoint saw.
nlohmann::json Echoed(const Answer& a) { return nlohmann::json::parse(a.body); }

TEST(TransportCap, ExactlyTheCapPassesOneMoreIsTooLarge) {
  Transport t = Make(Root(), {}, 100);
  // Each check runs once with the plain URL and once with nolength=1 added, so the cap is tested
  // on both of the peer's answer forms. 100 bytes passes and 101 bytes fails, which shows that a
  // body of exactly the cap is allowed.
  for (const char* extra : {"", "&nolength=1"}) {
    auto ok = Get(t, First().Plain("/bytes?n=100", "peer.test") + extra);
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(ok->body.size(), 100u);
    auto over = Get(t, First().Plain("/bytes?n=101", "peer.test") + extra);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code(), "test_too_large");
    EXPECT_EQ(over.error().details()["max_bytes"], 100);
  }
}

// The default max_redirects of 5 counts requests in a chain. /redirect/4 makes 4 hops plus the
// final /redirect/0, which is 5 requests. /redirect/5 would need 6, so Do stops it with the "Too
// many redirects." sentence.
TEST(TransportRedirects, FourAreFollowedTheFifthIsRefused) {
  Transport t = Make(Root());
  auto four = Get(t, First().Plain("/redirect/4", "peer.test"));
  ASSERT_TRUE(four) << four.error().Text();
  EXPECT_EQ(four->status, 200);
  EXPECT_NE(four->final_url.find("/redirect/0"), std::string::npos);
  auto five = Get(t, First().Plain("/redirect/5", "peer.test"));
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().code(), "url_redirect_not_allowed");
  EXPECT_EQ(five.error().message(), "Too many redirects.");
}

TEST(TransportCredentials, SentOnlyToTheRootAndDroppedWhenARedirectLeavesIt) {
  Transport t = Make(Root());
  auto redirect = [](const std::string& to) {
    return First().Plain("/loc?to=" + security::QueryEscape(to), "peer.test");
  };
  // A query key is part of the first URL only; a redirect's Location
  // never gets it added.
  struct Case {
    std::string name, url;
    bool credentials, query;
  };
  // The two "another host" cases dial the same loopback peer as the root, so only the name
  // differs. The redirect case names api_key in its Location, and the test still expects the
  // echoed path to be free of it.
  const Case cases[] = {
      {"root host", First().Plain("/echo", "peer.test"), true, true},
      {"root host in other case", First().Plain("/echo", "PEER.test"), true, true},
      {"link to another host", First().Plain("/echo", "other.test"), false, false},
      {"link to another port", Second().Plain("/echo", "peer.test"), false, false},
      {"redirect on the root", redirect(First().Plain("/echo", "Peer.Test")), true, false},
      {"redirect to another host", redirect(First().Plain("/echo?api_key=sekrit-token", "other.test")),
       false, false},
      {"redirect to another port", redirect(Second().Plain("/echo", "peer.test")), false, false},
  };
  // Every case must succeed whatever happens to its credentials. Dropping them changes what the
  // peer sees, and kUserAgent is expected on each request, including the last one of a redirect
  // chain.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Get(t, c.url);
    ASSERT_TRUE(a) << a.error().Text();
    nlohmann::json seen = Echoed(*a);
    EXPECT_EQ(seen["headers"].contains("authorization"), c.credentials);
    EXPECT_EQ(seen["headers"].contains("x-api-key"), c.credentials);
    EXPECT_EQ(seen["path"].get<std::string>().find("api_key") != std::string::npos, c.query);
    EXPECT_EQ(seen["headers"]["user-agent"], "Quarvel/1.0");
  }
}

// The cases cover host case, an explicit ":443" against no port, another host, an https-to-http
// step and an http-to-https step. Of these, only the case difference and the upgrade keep
// credentials.
TEST(TransportCredentials, FollowOnlyOnTheFirstOriginWithoutDowngrade) {
  auto url = [](const char* s) { return *security::ParseURL(s); };
  struct Case {
    const char* from;
    const char* to;
    bool keeps;
  } cases[] = {
      {"https://h.test/a", "https://H.TEST/b", true},
      {"https://h.test:443/a", "https://h.test/b", false},
      {"https://h.test/a", "https://g.test/b", false},
      {"https://h.test/a", "http://h.test/b", false},
      {"http://h.test/a", "https://h.test/b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(CredentialsFollow(url(c.from), url(c.to)), c.keeps);
  }
}

TEST(TransportGuard, PrivateAddressesAreRefusedBeforeAndAtRedirects) {
  Transport t = Make(Root());
  auto direct = Get(t, "http://10.0.0.5/catalog");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().code(), "url_not_allowed");
  for (const char* target : {"http://10.0.0.5/x", "http://private.test/x"}) {
    auto a = Get(t, First().Plain("/loc?to=" + security::QueryEscape(target), "peer.test"));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().code(), "url_redirect_not_allowed");
    EXPECT_EQ(a.error().message(), "The redirect target is not allowed.");
  }
  // nowhere.test is not in the lookup table. Its lookup fails rather than being refused, so the
  // error is url_unreachable and not a redirect refusal.
  auto unknown = Get(t, First().Plain("/loc?to=" + security::QueryEscape("http://nowhere.test/"),
                                      "peer.test"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), "url_unreachable");
  // The ftp scheme fails the outbound URL check, so the error carries the reader's own invalid_url
  // code from kWording.
  auto bad = Get(t, "ftp://peer.test/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "invalid_test");
}

// Each case maps to a different rule of MapFetchError. A coded error keeps its code with the
// secret masked, and the upper-case secret is caught by folding case. A time-out maps to the
// timeout sentence, text mentioning a redirect to the redirect refusal, and any other text such as
// a certificate failure to unreachable.
TEST(TransportErrors, RawTextAndSecretsNeverReachTheMessage) {
  Transport t = Make(Root());
  struct Case {
    encerr::Error in;
    std::string code, message;
  } cases[] = {
      {encerr::Error::New("url_unreachable", "key sekrit-token refused"), "url_unreachable",
       "key *** refused"},
      {encerr::Error::Tagged("net", "reset after SEKRIT-TOKEN"), "test_unreachable",
       "Could not connect."},
      {encerr::Error::Tagged("timeout", "i/o timeout"), "test_timeout", "Timed out."},
      {encerr::Error("stopped at redirect 3"), "url_redirect_not_allowed",
       "The redirect target is not allowed."},
      {encerr::Error("x509: certificate signed by unknown authority"), "test_unreachable",
       "Could not connect."},
  };
  for (const Case& c : cases) {
    encerr::Error out = t.MapFetchError(c.in);
    EXPECT_EQ(out.code(), c.code);
    EXPECT_EQ(out.message(), c.message);
  }
}

}  // namespace
}  // namespace mirelo::publicdata
