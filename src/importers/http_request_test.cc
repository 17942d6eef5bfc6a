// How an "http" source becomes the request on the wire: the query laid
// over the URL's own, method and body, authentication, header names, and
// how transport failures are worded. Requests that must be seen are sent
// to the loopback peer's /echo.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "ctx/context.h"
#include "httpc/client.h"
#include "httpc/test_peer.h"
#include "importers/http.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

// Same lifetime as the import tests' peer: built on first use, deleted by the environment after
// all tests.
httpc::testing::Peer& EchoPeer() {
  static auto* peer = new httpc::testing::Peer();
  return *peer;
}

class EchoPeerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { delete &EchoPeer(); }
};
[[maybe_unused]] auto* const kEchoPeerEnv =
    ::testing::AddGlobalTestEnvironment(new EchoPeerEnvironment);

// Any host other than peer.test is refused with "url_not_allowed", so no case here reaches a real
// resolver. max_bytes stays 0, which gives the default cap.
HTTP EchoHTTP() {
  HTTPOptions o;
  o.connect_timeout = std::chrono::milliseconds(2000);
  o.guard = [](const ctx::Context&,
               const std::string& host) -> mirelo::Result<std::vector<security::IP>> {
    if (strx::Lower(host) == "peer.test") {
      return std::vector<security::IP>{security::IP::V4(127, 0, 0, 1)};
    }
    return Fail(encerr::Error::New("url_not_allowed", "refused in this test"));
  };
  return HTTP(std::move(o));
}

// The request as the peer saw it, or the failure.
mirelo::Result<nlohmann::json> Echoed(const HTTPRequest& req) {
  // Download needs a file descriptor; tmpfile supplies one that vanishes when closed.
  FILE* f = std::tmpfile();
  auto got = EchoHTTP().Download(ctx::Context::Background(), req, ::fileno(f));
  std::string bytes;
  std::fflush(f);
  // Download leaves the shared offset after the last byte it wrote, so the stream must be rewound
  // before the echoed body is read back.
  std::rewind(f);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
  std::fclose(f);
  // The failure is returned only after the file is closed, so the temp file is released on every
  // path.
  if (!got) return Fail(got.error());
  // A body that is not JSON makes parse throw, which fails the test rather than coming back as an
  // error.
  return nlohmann::json::parse(bytes);
}

HTTPRequest ToEcho(const std::string& query = "") {
  HTTPRequest r;
  r.url = EchoPeer().Plain("/echo" + query, "peer.test");
  return r;
}

// The cases show names trimmed (" a " replaces the URL's a), blank names dropped, spaces encoded
// as '+', and duplicates refused ignoring case. A query API key replaces the URL's own value but
// may not repeat a configured pair, and it needs a non-blank name. A non-http scheme is refused as
// "invalid_url".
TEST(PrepareHTTPURL, LaysTheQueryOverTheURLInNameOrder) {
  struct Case {
    const char* name;
    std::string url;
    std::vector<HTTPPair> query;
    const char* auth_type;
    const char* api_key_name;
    std::string want_query;  // or the refusal's message
    bool ok;
  } cases[] = {
      {"own query re-encoded in name order", "https://api.example.com/x?b=2&a=1", {}, "", "",
       "a=1&b=2", true},
      {"a pair replaces the URL's value", "https://api.example.com/x?a=1", {{" a ", "9"}}, "", "",
       "a=9", true},
      {"blank keys are skipped", "https://api.example.com/x", {{"  ", "v"}, {"k", "a b"}}, "", "",
       "k=a+b", true},
      {"names unique ignoring case", "https://api.example.com/x", {{"Key", "1"}, {"key", "2"}}, "",
       "", "Query parameter names must be unique.", false},
      {"a query key replaces the URL's own", "https://api.example.com/x?apikey=old", {},
       "api_key", "apikey", "apikey=sekrit-1", true},
      {"a query key may not repeat a pair", "https://api.example.com/x", {{"APIKEY", "1"}},
       "API_KEY", "apikey",
       "That query parameter is already set. Do not duplicate the API key parameter.", false},
      {"a query key needs a name", "https://api.example.com/x", {}, "api_key", " ",
       "An API key name is required.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPRequest r;
    r.url = c.url;
    r.query = c.query;
    r.auth_type = c.auth_type;
    r.api_key_name = c.api_key_name;
    // Every case gets this, but it matters only under api_key. Its spaces and capital show the
    // setting is trimmed and compared ignoring case; "API_KEY" shows the same for auth_type.
    r.api_key_in = " Query ";
    r.password = "sekrit-1";
    auto url = PrepareHTTPURL(r);
    if (c.ok) {
      ASSERT_TRUE(url) << url.error().Text();
      EXPECT_EQ(url->raw_query, c.want_query);
    } else {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().code(), "invalid_parameter");
      // On a refusal, want_query holds the expected message.
      EXPECT_EQ(url.error().message(), c.want_query);
    }
  }
  HTTPRequest bad;
  bad.url = "ftp://api.example.com/x";
  EXPECT_EQ(PrepareHTTPURL(bad).error().code(), "invalid_url");
}

// The method is trimmed and upper-cased, and a blank method means GET. A GET drops any configured
// body. A JSON body is sent without its surrounding spaces, and a blank one sends nothing and no
// Content-Type. Form fields are sorted by name with a later duplicate winning, and an empty form
// still declares its type. body_type is trimmed and compared ignoring case.
TEST(BuildHTTPRequest, MethodAndBodyOnTheWire) {
  struct Case {
    const char* name;
    const char* method;
    const char* body_type;
    const char* json_body;
    std::vector<HTTPPair> form;
    const char* want_method;
    const char* want_body;
    const char* want_type;  // "" when no Content-Type may be sent
  } cases[] = {
      {"blank method is GET", "", "", "", {}, "GET", "", ""},
      {"a GET sends no body", "get", "json", R"({"a":1})", {}, "GET", "", ""},
      {"lower-case post with JSON", " post ", "", R"( {"a":1} )", {}, "POST", R"({"a":1})",
       "application/json"},
      {"a blank JSON body sends nothing", "POST", "JSON", "  ", {}, "POST", "", ""},
      {"form fields sorted, a later key wins", "POST", " Form ", "",
       {{"b", "2"}, {"a", "x y"}, {"b", "3"}}, "POST", "a=x+y&b=3",
       "application/x-www-form-urlencoded"},
      {"an empty form still has its type", "POST", "form", "", {}, "POST", "",
       "application/x-www-form-urlencoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPRequest r = ToEcho();
    r.method = c.method;
    r.body_type = c.body_type;
    r.json_body = c.json_body;
    r.form = c.form;
    auto seen = Echoed(r);
    ASSERT_TRUE(seen) << seen.error().Text();
    EXPECT_EQ((*seen)["method"], c.want_method);
    EXPECT_EQ((*seen)["body"], c.want_body);
    const nlohmann::json& h = (*seen)["headers"];
    // An empty want_type means the header must be absent, not merely empty.
    if (*c.want_type == '\0') {
      EXPECT_FALSE(h.contains("content-type")) << h.dump();
    } else {
      EXPECT_EQ(h.value("content-type", ""), c.want_type);
    }
    // Every case must also carry the default user-agent when none is configured.
    EXPECT_EQ(h.value("user-agent", ""), "Quarvel/1.0");
  }

  struct Refusal {
    const char* body_type;
    const char* json_body;
    const char* message;
  } refusals[] = {
      {"json", "{not json", "The JSON request body is not valid."},
      {"xml", "", "Body type must be JSON or Form."},
  };
  // Invalid JSON and an unknown body type must be refused before anything is sent.
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.message);
    HTTPRequest r = ToEcho();
    r.method = "POST";
    r.body_type = c.body_type;
    r.json_body = c.json_body;
    auto seen = Echoed(r);
    ASSERT_FALSE(seen);
    EXPECT_EQ(seen.error().message(), c.message);
  }
}

// A configured header replaces a default of the same name ignoring case, and a blank name is
// dropped. An API key header named like a configured one (X-Trace) overwrites it, since
// authentication is applied last.
TEST(BuildHTTPRequest, ConfiguredHeadersReplaceDefaultsAndAuthenticationComesLast) {
  HTTPRequest r = ToEcho();
  r.headers = {{"user-agent", "Probe/2"}, {"x-trace", "t1"}, {"  ", "ignored"}};
  r.auth_type = "api_key";
  r.api_key_name = "X-Trace";
  r.password = "key-77";
  auto seen = Echoed(r);
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_EQ((*seen)["headers"]["user-agent"], "Probe/2");
  EXPECT_EQ((*seen)["headers"]["x-trace"], "key-77");
}

// Types are trimmed and compared ignoring case. Basic encodes the user untrimmed with ':' even
// when the password is empty, so "ann" and "" give Base64 of "ann:". A bearer token is trimmed. A
// username or key of blanks is refused, and an API key may go only in a header or the query.
TEST(ApplyHTTPAuth, EachTypeOnTheWireAndItsRefusals) {
  struct Case {
    const char* name;
    const char* auth_type;
    const char* username;
    const char* password;
    const char* api_key_in;
    std::string want_authorization;  // or the refusal's message
    bool ok;
  } cases[] = {
      {"none", " NONE ", "u", "p", "", "", true},
      {"basic without a password is sent", "Basic", "ann", "", "",
       "Basic " + codec::Base64Encode("ann:"), true},
      {"basic keeps the user untrimmed", "basic", " ann", "pw", "",
       "Basic " + codec::Base64Encode(" ann:pw"), true},
      {"bearer trimmed", "bearer", "", "  tok-1 ", "", "Bearer tok-1", true},
      {"basic needs a user", "basic", "  ", "pw", "",
       "A username is required for Basic authentication.", false},
      {"bearer of blanks", "bearer", "", "   ", "", "A bearer token is required.", false},
      {"api key of blanks", "api_key", "", " ", "", "An API key is required.", false},
      {"api key in a cookie", "api_key", "", "k-1", "cookie",
       "API key must be sent in a header or query parameter.", false},
      {"unknown type", "digest", "", "p", "",
       "Authentication must be None, Bearer Token, API Key, or Basic Authentication.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPRequest r = ToEcho();
    r.auth_type = c.auth_type;
    r.username = c.username;
    r.password = c.password;
    // Every case names the key X-Key, so no passing case here sets Authorization through an API
    // key.
    r.api_key_name = "X-Key";
    r.api_key_in = c.api_key_in;
    auto seen = Echoed(r);
    if (c.ok) {
      ASSERT_TRUE(seen) << seen.error().Text();
      EXPECT_EQ((*seen)["headers"].value("authorization", ""), c.want_authorization);
    } else {
      ASSERT_FALSE(seen);
      EXPECT_EQ(seen.error().code(), "invalid_parameter");
      EXPECT_EQ(seen.error().message(), c.want_authorization);
    }
  }
  HTTPRequest r = ToEcho();
  r.auth_type = "Digest";
  // The refusal's details carry the type as given, capital included.
  EXPECT_EQ(Echoed(r).error().details(), nlohmann::json({{"auth_type", "Digest"}}));
}

// Names of up to 128 bytes pass. A ':', a space, DEL, parentheses or non-ASCII bytes give the
// generic refusal. Hop-by-hop and framing headers are refused with a separate message.
TEST(HTTPHeaderNames, TokensOnlyAndNoFramingHeaders) {
  struct Case {
    std::string name;
    const char* message;  // "" when accepted
  } cases[] = {
      {"X-Ok", ""},
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), "A header name is not valid."},
      {"X:Y", "A header name is not valid."},
      {"X Y", "A header name is not valid."},
      // Visible ASCII, yet no token: curl would send them as given.
      {"X\x7fY", "A header name is not valid."},
      {"X(Y)", "A header name is not valid."},
      {"Cl\xc3\xa9", "A header name is not valid."},
      {"TE", "That header cannot be set."},
      {"keep-alive", "That header cannot be set."},
      {"Proxy-Authorization", "That header cannot be set."},
      {"Transfer-Encoding", "That header cannot be set."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPRequest r = ToEcho();
    r.headers = {{c.name, "v"}};
    auto seen = Echoed(r);
    if (*c.message == '\0') {
      EXPECT_TRUE(seen) << seen.error().Text();
    } else {
      ASSERT_FALSE(seen);
      EXPECT_EQ(seen.error().message(), c.message);
    }
  }
  // The name is trimmed before checking, and the trimmed form appears in the details.
  EXPECT_EQ(ValidateHTTPHeaderName(" Host ").error().details(),
            nlohmann::json({{"header", "Host"}}));
}

// A coded error keeps its code with each secret replaced by "***", but "abc" is only 3 bytes and
// stays visible. A timeout is found by context tag or by "Timeout" in the text, and cancelling
// gets its own message. The tls, dns, dial and net tags pick specific wording, while "connection
// refused" without a dial tag falls to the generic message. The redirect limit maps to
// "url_redirect_not_allowed".
TEST(MapHTTPError, WordsTransportFailuresWithSecretsMasked) {
  const std::vector<std::string> secrets = {"tok-secret-9", "abc"};
  struct Case {
    const char* name;
    encerr::Error err;
    const char* code;
    const char* message;
  } cases[] = {
      {"a coded error keeps its code, secrets masked",
       encerr::Error::Wrap("dial",
                           encerr::Error::New("url_not_allowed", "no tok-secret-9 here, abc")),
       "url_not_allowed", "no *** here, abc"},
      {"deadline", encerr::Error::Tagged(std::string(ctx::kDeadlineExceeded), "context deadline"),
       "url_timeout", "The request timed out."},
      {"timeout in the text", encerr::Error("read: i/o Timeout"), "url_timeout",
       "The request timed out."},
      {"cancelled", encerr::Error::Tagged(std::string(ctx::kCanceled), "context canceled"),
       "url_timeout", "The request was cancelled."},
      {"certificate", encerr::Error::Tagged("tls", "x509: unknown authority"), "url_unreachable",
       "TLS certificate verification failed."},
      {"name resolution", encerr::Error::Tagged("dns", "no such host"), "url_unreachable",
       "The hostname could not be resolved."},
      {"refused dial", encerr::Error::Tagged("dial", "connect: connection refused"),
       "url_unreachable", "The connection was refused."},
      {"refused without a dial", encerr::Error("connection refused"), "url_unreachable",
       "The URL could not be reached."},
      {"reset", encerr::Error::Tagged("net", "connection reset by peer"), "url_unreachable",
       "The connection was reset."},
      {"redirect", encerr::Error("stopped after 5 redirects"), "url_redirect_not_allowed",
       "The redirect target is not allowed."},
      {"anything else", encerr::Error("unexpected EOF"), "url_unreachable",
       "The URL could not be reached."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    encerr::Error got = MapHTTPError(c.err, secrets);
    EXPECT_EQ(got.code(), c.code);
    EXPECT_EQ(got.message(), c.message);
  }
}

// A status with no reason phrase (599) is worded with "Error" in its place. Every case carries the
// status in its details.
TEST(HTTPStatusError, ReasonPhraseOrError) {
  struct Case {
    int status;
    const char* message;
  } cases[] = {
      {404, "Request failed: HTTP 404 Not Found"},
      {500, "Request failed: HTTP 500 Internal Server Error"},
      {418, "Request failed: HTTP 418 I'm a teapot"},
      {599, "Request failed: HTTP 599 Error"},
  };
  for (const Case& c : cases) {
    encerr::Error e = HTTPStatusError(c.status);
    EXPECT_EQ(e.code(), "download_failed");
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.details(), nlohmann::json({{"status", c.status}}));
  }
}

}  // namespace
}  // namespace mirelo::importers
