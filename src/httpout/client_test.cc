// Webhook requests refused too late, leaking secrets, or mapped wrongly.
#include "httpout/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "httpc/test_peer.h"

namespace mirelo::httpout {
namespace {

using httpc::testing::Peer;
using nlohmann::json;
using std::chrono::milliseconds;

// One peer for the whole binary, created on first use. The pointer is never reset, so the object
// lives until the environment below deletes it once after the last test.
Peer& SharedPeer() {
  static Peer* peer = new Peer();
  return *peer;
}

// gtest calls TearDown once after every test has run, and that is where the shared peer is freed.
class PeerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { delete &SharedPeer(); }
};
// The value is kept only so that registration runs during static initialisation; gtest takes
// ownership of the environment object.
[[maybe_unused]] auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new PeerEnvironment);

security::LookupIP Names() {
  return httpc::testing::TableLookup(
      {{"hook.test", {"127.0.0.1"}},
       {"other.test", {"127.0.0.1"}},
       {"multi.test", {"127.0.0.2", "127.0.0.1"}},
       {"localhost", {"127.0.0.1"}}});
}

// The default guarded transport over an injected lookup: the lighter guard
// lets loopback through.
Client Hooks() {
  // These limits are short enough that a hung case fails within seconds. The transport test
  // shortens one of them at a time and still expects every case to end under 2500 ms.
  Client c;
  c.lookup = Names();
  c.connect_timeout = milliseconds(2000);
  c.header_timeout = milliseconds(5000);
  c.timeout = milliseconds(10000);
  return c;
}

ctx::Context Bg() { return ctx::Context::Background(); }

// Reads the peer's request log through the same client. The snippet cap is raised to 1 << 20
// (1,048,576) bytes because the default 8192 could clip a long log and leave unparsable JSON.
json PeerLog() {
  OutboundRequest r;
  r.method = "GET";
  r.url = SharedPeer().Plain("/_log");
  Client c = Hooks();
  c.max_response = 1 << 20;
  auto res = c.Do(Bg(), r);
  EXPECT_TRUE(res.has_value());
  return json::parse(res->snippet);
}

void ResetPeerLog() {
  OutboundRequest r;
  r.method = "GET";
  r.url = SharedPeer().Plain("/_reset");
  ASSERT_TRUE(Hooks().Do(Bg(), r).has_value());
}

// On failure it returns a null JSON value instead of parsing, so the caller's checks fail rather
// than the parse throwing. The streamed error text is evaluated only when the check fails, so
// error() is never read on success.
json EchoOf(const mirelo::Result<Result>& res) {
  EXPECT_TRUE(res.has_value()) << res.error().Text();
  if (!res) return json();
  return json::parse(res->snippet);
}

void ExpectCoded(const mirelo::Result<Result>& res, const char* code,
                 const char* message) {
  // ASSERT_FALSE returns early, so code() and message() are read only from a failed result.
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().code(), code) << res.error().Text();
  EXPECT_EQ(res.error().message(), message);
}

TEST(DoTest, SendsDefaultsAuthAndHeaders) {
  Client c = Hooks();
  OutboundRequest r;
  r.url = SharedPeer().Plain("/echo", "hook.test");
  r.body = httpc::BytesBody("{\"ok\":true}");
  r.content_type = "application/json";
  r.content_length = 11;
  // Covers a mixed-case "Bearer" type and a token padded with spaces; the sent header is "Bearer
  // tok-123". Of the auth headers, the one with a blank name and the one whose value is a single
  // space are not sent.
  r.auth = {"Bearer",
            "",
            " tok-123 ",
            {{"X-Signature", "sig"}, {"  ", "skip"}, {"X-E", " "}}};
  // Among the request headers, "Cookie" is dropped, " host " cannot replace the Host header, and
  // an empty value is not sent, while "X-Extra" goes through.
  r.headers = {
      {"X-Extra", "1"}, {"Cookie", "c=1"}, {" host ", "evil"}, {"x-empty", ""}};
  json e = EchoOf(c.Do(Bg(), r));
  EXPECT_EQ(e["method"], "POST");
  EXPECT_EQ(e["body"], "{\"ok\":true}");
  EXPECT_EQ(e["headers"]["user-agent"], "Quarvel/1.0");
  EXPECT_EQ(e["headers"]["accept"], "*/*");
  EXPECT_EQ(e["headers"]["content-type"], "application/json");
  EXPECT_EQ(e["headers"]["authorization"], "Bearer tok-123");
  EXPECT_EQ(e["headers"]["x-signature"], "sig");
  EXPECT_EQ(e["headers"]["x-extra"], "1");
  EXPECT_FALSE(e["headers"].contains("cookie"));
  EXPECT_FALSE(e["headers"].contains("x-e"));
  EXPECT_FALSE(e["headers"].contains("x-empty"));
  // Host is built from the URL, keeping the name and the peer's port.
  EXPECT_EQ(e["headers"]["host"],
            "hook.test:" + std::to_string(SharedPeer().plain_port()));

  // A fresh body is needed because the first call read the source while sending.
  r.body = httpc::BytesBody("{\"ok\":true}");
  // Lower-case "basic" is accepted. The space in the username and the colon in the password are
  // passed unchanged into the standard Basic value of username, colon and password.
  r.auth = {"basic", "al ice", "pa:ss", {}};
  // A user-agent given among the request headers replaces the client's default.
  r.headers = {{"user-agent", "Custom/2"}};
  e = EchoOf(c.Do(Bg(), r));
  EXPECT_EQ(e["headers"]["authorization"], "Basic YWwgaWNlOnBhOnNz");
  EXPECT_EQ(e["headers"]["user-agent"], "Custom/2");

  struct MethodCase {
    const char* given;
    const char* sent;
  };
  // Methods are trimmed and upper-cased, and an empty one becomes POST.
  for (auto [given, sent] : {MethodCase{" get ", "GET"}, MethodCase{"", "POST"},
                             MethodCase{"put", "PUT"}}) {
    SCOPED_TRACE(given);
    OutboundRequest m;
    m.method = given;
    m.url = SharedPeer().Plain("/echo");
    EXPECT_EQ(EchoOf(c.Do(Bg(), m))["method"], sent);
  }
}

TEST(DoTest, RefusesBadRequestsBeforeSending) {
  // The log is cleared first and checked empty at the end, which shows every refusal below
  // happened before anything was sent to the peer.
  ResetPeerLog();
  Client c = Hooks();
  struct Case {
    const char* name;
    OutboundRequest req;
    const char* code;
    const char* message;
  };
  auto req = [](std::string method, Auth auth = {}) {
    OutboundRequest r;
    r.method = std::move(method);
    r.url = SharedPeer().Plain("/echo");
    r.auth = std::move(auth);
    return r;
  };
  OutboundRequest creds = req("POST");
  creds.url = "http://u:p@hook.test/";
  OutboundRequest blank = req("POST");
  blank.url = "  ";
  OutboundRequest crlf = req("POST");
  crlf.headers = {{"X-Note", "a\r\nX-Injected: 1"}};
  // Blank-only usernames and tokens count as missing. Auth header names get the same checks as
  // saved names: reserved names, spaces, and more than 128 bytes. A CR LF in a value is refused so
  // it cannot start a new header. A method with an inner space is reported as an invalid URL.
  const Case cases[] = {
      {"blank url", blank, "invalid_url", "A URL is required."},
      {"credentials", creds, "invalid_url",
       "Do not put credentials in the URL. Use authentication or headers."},
      {"method blank", req("GE T"), "invalid_url", "The URL is not valid."},
      {"basic no user", req("POST", {"Basic", "   ", "pw", {}}),
       "invalid_parameter", "A username is required for Basic authentication."},
      {"bearer no token", req("POST", {"bearer", "", "  ", {}}),
       "invalid_parameter", "A bearer token is required."},
      {"digest", req("POST", {"Digest", "", "", {}}), "invalid_parameter",
       "Authentication must be None, Basic, or Bearer."},
      {"auth cookie", req("POST", {"none", "", "", {{"Cookie", "x"}}}),
       "invalid_parameter", "That header cannot be set."},
      {"auth space", req("POST", {"", "", "", {{"X Bad", "x"}}}),
       "invalid_parameter", "A header name is not valid."},
      {"auth long", req("POST", {"", "", "", {{std::string(129, 'h'), "x"}}}),
       "invalid_parameter", "A header name is not valid."},
      {"value crlf", crlf, "invalid_parameter", "A header value is not valid."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ExpectCoded(c.Do(Bg(), k.req), k.code, k.message);
  }
  // The refused type is echoed in details as given, keeping its case.
  auto digest = c.Do(Bg(), req("POST", {"Digest", "", "", {}}));
  EXPECT_EQ(digest.error().details()["auth_type"], "Digest");
  EXPECT_EQ(PeerLog().size(), 0u);
}

TEST(DoTest, StatusesAreResults) {
  Client c = Hooks();
  // Success, client-error and server-error statuses all come back as values with the body snippet,
  // and the duration must be above zero.
  for (int code : {201, 404, 500}) {
    OutboundRequest r;
    r.url =
        SharedPeer().Plain("/status?code=" + std::to_string(code) + "&body=hi");
    auto res = c.Do(Bg(), r);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status_code, code);
    EXPECT_EQ(res->snippet, "hi");
    EXPECT_GT(res->duration.count(), 0);
  }
}

TEST(DoTest, RedirectLimitAndTargets) {
  Client c = Hooks();
  ResetPeerLog();
  OutboundRequest r;
  // The default allows 5 requests per call. /redirect/5 is refused after the peer has logged 5
  // requests, while /redirect/4 ends with "done" inside the limit.
  r.url = SharedPeer().Plain("/redirect/5");
  ExpectCoded(c.Do(Bg(), r), "url_redirect_not_allowed", "Too many redirects.");
  EXPECT_EQ(PeerLog().size(), 5u);

  r.url = SharedPeer().Plain("/redirect/4");
  auto four = c.Do(Bg(), r);
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(four->snippet, "done");

  // Each target is reached only through a redirect from an allowed endpoint, so the check must run
  // on every hop. Metadata addresses, a non-HTTP scheme and credentials in the URL all give the
  // redirect code, not the first-URL code.
  for (const char* target : {"http://169.254.169.254/latest/meta-data/",
                             "http://metadata.google.internal/",
                             "ftp://hook.test/", "http://user:pw@hook.test/"}) {
    SCOPED_TRACE(target);
    r.url = SharedPeer().Plain("/loc?to=" + security::QueryEscape(target));
    ExpectCoded(c.Do(Bg(), r), "url_redirect_not_allowed",
                "The redirect target is not allowed.");
  }

  // Credentials stay with the origin; other headers go on.
  struct Case {
    const char* name;
    std::string to;
    bool kept;
  };
  // The first hop is always hook.test on the plain port, so a target on another name or on the TLS
  // port counts as a different origin. X-Api-Key sits under Auth and is treated like
  // Authorization, whereas X-Plain from the request headers is always forwarded.
  const Case cases[] = {
      {"same host", SharedPeer().Plain("/echo", "hook.test"), true},
      {"other host", SharedPeer().Plain("/echo", "other.test"), false},
      {"other port", SharedPeer().TLS("/echo", "hook.test"), false},
  };
  // Reaching the TLS port needs the peer's CA, which only a prepared engine configuration carries;
  // its guard is built over the same name table.
  Client tls = Hooks();
  tls.http = httpc::Options();
  tls.http->guard = httpc::TrustedGuard(Names());
  tls.http->ca_pem = SharedPeer().ca_pem();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    OutboundRequest h;
    // A 307 redirect keeps the method and body on the next request.
    h.url = SharedPeer().Plain(
        "/loc?code=307&to=" + security::QueryEscape(k.to), "hook.test");
    h.auth = {"bearer", "", "tok-abcdef", {{"X-Api-Key", "key-12345"}}};
    h.headers = {{"X-Plain", "p"}};
    json e = EchoOf(tls.Do(Bg(), h));
    EXPECT_EQ(e["headers"].contains("authorization"), k.kept);
    EXPECT_EQ(e["headers"].contains("x-api-key"), k.kept);
    EXPECT_EQ(e["headers"]["x-plain"], "p");
  }
}

TEST(DoTest, SnippetIsCappedAfterDecoding) {
  Client c = Hooks();
  struct Case {
    std::string path;
    size_t want;
  };
  // The cap applies after decompression, so 10000 gzip bytes still stop at 8192, and exactly 8192
  // passes whole. The last row is one "a" followed by two-byte characters. 1 + 2 × 4095 = 8191
  // bytes fit; the next character would need bytes 8192 and 8193, so it is dropped whole.
  const Case cases[] = {
      {"/bytes?n=10000&gzip=1", 8192},
      {"/bytes?n=10000", 8192},
      {"/bytes?n=8192", 8192},
      // "a" then two-byte characters: the one cut at the limit disappears.
      {"/bytes?n=10001&prefix=a&fill=%C3%A9", 8191},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    OutboundRequest r;
    r.method = "GET";
    r.url = SharedPeer().Plain(k.path);
    auto res = c.Do(Bg(), r);
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_EQ(res->snippet.size(), k.want);
  }
  // A prepared engine configuration still gets the client's snippet limit: 10 bytes of a 100-byte
  // body.
  Client small = Hooks();
  small.max_response = 10;
  OutboundRequest r;
  r.method = "GET";
  r.url = SharedPeer().TLS("/bytes?n=100");
  small.http = httpc::Options();
  small.http->guard = httpc::TrustedGuard(Names());
  small.http->ca_pem = SharedPeer().ca_pem();
  auto res = small.Do(Bg(), r);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->snippet, std::string(10, 'a'));
}

TEST(DoTest, TransportFailuresMapToCodes) {
  // hole supplies the port for the connect time-out case.
  httpc::testing::Blackhole hole;
  int closed_port = 0;
  {
    // Binding port 0 lets the kernel pick a free loopback port. Reading that port back and closing
    // the socket without listening leaves a port that refuses connections.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    closed_port = ntohs(sa.sin_port);
    ::close(fd);
  }
  struct Case {
    const char* name;
    std::string url;
    Client client;
    const char* code;
    const char* message;
  };
  // Each client shortens one limit (300 ms connect, 300 ms header, 400 ms total) so that its case
  // fails well before the peer's 3000 ms delays.
  Client connect = Hooks();
  connect.connect_timeout = milliseconds(300);
  Client header = Hooks();
  header.header_timeout = milliseconds(300);
  Client total = Hooks();
  total.timeout = milliseconds(400);
  // The untrusted-certificate case uses the default configuration, which lacks the peer's CA. A
  // disallowed first URL gives url_not_allowed. A name missing from the table gives the guard's
  // url_unreachable rather than a resolution message.
  const Case cases[] = {
      {"connect time-out",
       "http://127.0.0.1:" + std::to_string(hole.port()) + "/", connect,
       "url_timeout", "The request timed out."},
      {"header time-out", SharedPeer().Plain("/sleep?ms=3000"), header,
       "url_timeout", "The request timed out."},
      {"total time-out", SharedPeer().Plain("/stall?ms=3000"), total,
       "url_timeout", "The request timed out."},
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/",
       Hooks(), "webhook_unreachable", "The connection was refused."},
      {"reset", SharedPeer().Plain("/reset"), Hooks(), "webhook_unreachable",
       "The connection was reset."},
      {"untrusted certificate", SharedPeer().TLS("/echo"), Hooks(),
       "webhook_unreachable", "TLS negotiation failed."},
      {"metadata", "http://169.254.169.254/", Hooks(), "url_not_allowed",
       "This URL is not allowed."},
      {"unknown name", "http://nowhere.test/", Hooks(), "url_unreachable",
       "The URL could not be reached."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    OutboundRequest r;
    r.url = k.url;
    auto start = ctx::Clock::now();
    ExpectCoded(k.client.Do(Bg(), r), k.code, k.message);
    // Finishing under 2500 ms shows the shortened limit fired, not the peer finishing its 3000 ms
    // wait.
    EXPECT_LT(ctx::Clock::now() - start, milliseconds(2500));
  }

  // A request's own time-out wins over the client's.
  OutboundRequest slow;
  slow.url = SharedPeer().Plain("/sleep?ms=3000");
  // The request's 300 ms limit beats the client's 5000 ms header time-out.
  slow.timeout = milliseconds(300);
  ExpectCoded(Hooks().Do(Bg(), slow), "url_timeout", "The request timed out.");

  // Cancelling after 200 ms, before the 300 ms request limit, keeps the url_timeout code but
  // switches the message to cancellation.
  ctx::Context c = Bg().WithCancel();
  std::thread canceller([c] {
    std::this_thread::sleep_for(milliseconds(200));
    c.Cancel();
  });
  ExpectCoded(Hooks().Do(c, slow), "url_timeout", "The request was cancelled.");
  canceller.join();

  // Addresses are dialled in order until one connects.
  OutboundRequest multi;
  multi.url = SharedPeer().Plain("/status?code=204", "multi.test");
  auto res = Hooks().Do(Bg(), multi);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->status_code, 204);
}

TEST(ErrorsTest, SecretsAreMasked) {
  Auth auth{"basic",
            "operator",
            "pw-secret-1",
            {{"X-Key", "abc"}, {"X-Token", "tok-9999"}}};
  // Secrets come out in this order: the secret, the username, then each auth header value.
  std::vector<std::string> secrets = auth.Secrets();
  EXPECT_EQ(secrets, (std::vector<std::string>{"pw-secret-1", "operator", "abc",
                                               "tok-9999"}));

  // A server that repeats the token in its refusal: the snippet is raw, the
  // error made from it is masked.
  OutboundRequest r;
  // The snippet keeps the raw text; masking happens only when StatusError builds the error from
  // it.
  r.url = SharedPeer().Plain(
      "/status?code=401&body=bad+token+tok-9999+for+operator");
  r.auth = auth;
  auto res = Hooks().Do(Bg(), r);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->snippet, "bad token tok-9999 for operator");
  encerr::Error refused = StatusError(res->status_code, res->snippet, secrets);
  EXPECT_EQ(refused.code(), "webhook_auth_failed");
  EXPECT_EQ(refused.details()["detail"], "bad token *** for ***");

  // A coded error from below is masked in place; a 3-byte secret is not.
  auto coded =
      encerr::Error::New("webhook_failed", "operator sent pw-secret-1 and abc",
                         {{"note", "tok-9999!"}, {"n", 3}});
  // MapError unwraps the "deliver" wrapper to the coded record below it and masks its message and
  // string details. It leaves the number 3 alone and keeps "abc" because that secret is shorter
  // than 4 bytes.
  auto mapped = MapError(encerr::Error::Wrap("deliver", coded), secrets);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_TRUE(mapped->SameRecord(coded));
  EXPECT_EQ(mapped->message(), "*** sent *** and abc");
  EXPECT_EQ(mapped->details()["note"], "***!");
  EXPECT_EQ(mapped->details()["n"], 3);
  // With secrets "abc" then "abcd", "abc" is skipped for being 3 bytes. "abcd" replaces the first
  // word, and the trailing "abc" survives.
  EXPECT_EQ(RedactText("abcd abc", {"abc", "abcd"}), "*** abc");
  EXPECT_FALSE(MapError(std::nullopt, secrets).has_value());
}

TEST(ErrorsTest, StatusErrorTable) {
  struct Case {
    int status;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {401, "webhook_auth_failed",
       "Authentication was rejected by the webhook."},
      {403, "webhook_auth_failed",
       "Authentication was rejected by the webhook."},
      {404, "webhook_failed", "The webhook endpoint was not found."},
      {429, "webhook_failed",
       "The webhook rejected the request (too many requests)."},
      {500, "webhook_failed", "The webhook returned a server error."},
      {503, "webhook_failed", "The webhook returned a server error."},
      {302, "webhook_failed", "The webhook returned an unexpected status."},
      {418, "webhook_failed", "The webhook rejected the request."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status);
    auto e = StatusError(k.status, "", {});
    EXPECT_EQ(e.code(), k.code);
    EXPECT_EQ(e.message(), k.message);
    // With an empty body the details hold only status, with no detail member.
    EXPECT_EQ(e.details(), json({{"status", k.status}}));
  }
  // A 300-byte body is clipped to 240 bytes plus an ellipsis, and a whitespace-only body gives an
  // empty detail.
  auto long_body = StatusError(500, std::string(300, 'x'), {});
  EXPECT_EQ(long_body.details()["detail"], std::string(240, 'x') + "…");
  EXPECT_EQ(StatusError(500, "  \n ", {}).details()["detail"], "");
  // A character across byte 240 is not split.
  auto wide = StatusError(500, std::string(239, 'x') + "éé", {});
  EXPECT_EQ(wide.details()["detail"], std::string(239, 'x') + "…");
}

TEST(ErrorsTest, MapErrorRules) {
  using encerr::Error;
  struct Case {
    Error failure;
    const char* code;
    const char* message;
  };
  // Tagged errors map by their tag and untagged ones by their text, such as "i/o timeout", "tls"
  // or "redirects". Anything unmatched falls back to "could not be reached", and no mapped error
  // carries details. Here a DNS tag yields the resolution message.
  const Case cases[] = {
      {Error::Tagged(std::string(ctx::kDeadlineExceeded),
                     "context deadline exceeded"),
       "url_timeout", "The request timed out."},
      {Error("read: i/o timeout"), "url_timeout", "The request timed out."},
      {Error::Tagged(std::string(ctx::kCanceled), "context canceled"),
       "url_timeout", "The request was cancelled."},
      {Error("remote error: tls: bad certificate"), "webhook_unreachable",
       "TLS negotiation failed."},
      {Error::Tagged(std::string(httpc::kDNS), "lookup x: no such host"),
       "webhook_unreachable", "The hostname could not be resolved."},
      {Error::Tagged(std::string(httpc::kDial),
                     "dial tcp 1.2.3.4:80: connect: connection refused"),
       "webhook_unreachable", "The connection was refused."},
      {Error::Tagged(std::string(httpc::kNet),
                     "recv failure: connection reset by peer"),
       "webhook_unreachable", "The connection was reset."},
      {Error("stopped after 10 redirects"), "url_redirect_not_allowed",
       "The redirect target is not allowed."},
      {Error("unexpected EOF"), "webhook_unreachable",
       "The URL could not be reached."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.failure.Text());
    auto e = MapError(k.failure, {});
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->code(), k.code);
    EXPECT_EQ(e->message(), k.message);
    EXPECT_FALSE(e->has_details());
  }
}

TEST(ValidateHeaderNameTest, NamesUsersMaySave) {
  // Names are trimmed before checking, reserved names match in any letter case, and non-ASCII
  // bytes are refused. Details name the trimmed header, and 128 bytes is the longest accepted
  // length.
  const std::pair<const char*, const char*> cases[] = {
      {"X-Api-Key", nullptr},
      {" X-Trimmed ", nullptr},
      {"", "A header name is not valid."},
      {"X Key", "A header name is not valid."},
      {"X:Key", "A header name is not valid."},
      {"Ключ", "A header name is not valid."},
      {" Authorization ", "That header cannot be set."},
      {"COOKIE", "That header cannot be set."},
      {"te", "That header cannot be set."},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    auto st = ValidateHeaderName(name);
    if (message == nullptr) {
      EXPECT_TRUE(st.has_value());
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().code(), "invalid_parameter");
    EXPECT_EQ(st.error().message(), message);
  }
  EXPECT_EQ(ValidateHeaderName(" Authorization ").error().details()["header"],
            "Authorization");
  EXPECT_TRUE(ValidateHeaderName(std::string(128, 'h')).has_value());
  EXPECT_FALSE(ValidateHeaderName(std::string(129, 'h')).has_value());
}

}  // namespace
}  // namespace mirelo::httpout
