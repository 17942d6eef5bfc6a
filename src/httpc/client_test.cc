// Outbound HTTP that escapes the guard, leaks credentials, overruns or hangs.
#include "httpc/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "httpc/test_peer.h"

namespace mirelo::httpc {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::Peer;

// Created on first call and held through a raw pointer, so the peer lives until
// PeerEnvironment::TearDown deletes it rather than until static destruction. Every test and helper
// shares this one peer, so its request log spans tests unless ResetLog clears it first.
Peer& SharedPeer() {
  static Peer* peer = new Peer();  // killed by the environment below
  return *peer;
}

class PeerEnvironment : public ::testing::Environment {
 public:
  // Runs once after all tests. From then on the static pointer in SharedPeer refers to freed
  // memory, so no test code may call SharedPeer after this.
  void TearDown() override { delete &SharedPeer(); }
};
// Registration happens during static initialisation, before main runs the tests. gtest takes
// ownership of the environment, and only this side effect matters, so the pointer itself is never
// read.
[[maybe_unused]] auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new PeerEnvironment);

// Loopback is reached through the lighter guard over an injected table:
// the strict guard would refuse it.
Options LoopbackOptions() {
  Options o;
  // The table sends all three names to 127.0.0.1. This lets tests change the host in a URL
  // (peer.test, other.test, localhost) without changing where the connection goes, so only
  // origin-sensitive behaviour such as credential dropping or the Host header differs.
  o.guard = TrustedGuard(testing::TableLookup({{"peer.test", {"127.0.0.1"}},
                                               {"other.test", {"127.0.0.1"}},
                                               {"localhost", {"127.0.0.1"}}}));
  // The peer's own CA stands in for the system bundle here. TLSWithInjectedCAAndWithout clears it
  // to show that the handshake then fails.
  o.ca_pem = SharedPeer().ca_pem();
  // These short limits keep a broken test from hanging. TimeOutsAndCancellation sets its own,
  // shorter values per case.
  o.connect_timeout = milliseconds(2000);
  o.header_timeout = milliseconds(5000);
  return o;
}

ctx::Context Bg() { return ctx::Context::Background(); }

// Uses a fresh client to fetch the peer's request log and parse it as JSON. The size checks in the
// tests show that the /_reset and /_log calls themselves are not counted.
json Log() {
  Client c(LoopbackOptions());
  Request r;
  r.url = SharedPeer().Plain("/_log");
  auto resp = c.Do(Bg(), r);
  EXPECT_TRUE(resp.has_value());
  return json::parse(resp->body);
}

// Clears the peer's log so that a later Log() sees only the current test's requests. A failed
// ASSERT here returns only from this helper; the calling test keeps running.
void ResetLog() {
  Client c(LoopbackOptions());
  Request r;
  r.url = SharedPeer().Plain("/_reset");
  ASSERT_TRUE(c.Do(Bg(), r).has_value());
}

// Wraps a call that must succeed with status 200 and a JSON echo body. It returns a null json on
// failure, so the caller's own field checks report the mismatch.
json Echo(const Result<Response>& resp) {
  EXPECT_TRUE(resp.has_value()) << resp.error().Text();
  if (!resp) return json();
  EXPECT_EQ(resp->status, 200);
  return json::parse(resp->body);
}

TEST(ClientTest, SendsMethodHeadersAndBodies) {
  Options o = LoopbackOptions();
  // No request below sets User-Agent, so this option value must appear in what the peer echoes
  // back.
  o.user_agent = "Quarvel-test/1";
  Client c(o);

  Request get;
  get.url = SharedPeer().Plain("/echo?q=1");
  get.headers.Set("X-Trace", "abc");
  json g = Echo(c.Do(Bg(), get));
  EXPECT_EQ(g["method"], "GET");
  EXPECT_EQ(g["path"], "/echo?q=1");
  EXPECT_EQ(g["headers"]["x-trace"], "abc");
  EXPECT_EQ(g["headers"]["user-agent"], "Quarvel-test/1");
  EXPECT_FALSE(g["headers"].contains("expect"));

  Request put;
  put.method = "PUT";
  put.url = SharedPeer().Plain("/echo");
  // A body of known size with content_length left at -1, so its length comes from the body itself.
  // That is why the peer sees Content-Length: 5 and not chunked encoding.
  put.body = BytesBody("hello");
  json p = Echo(c.Do(Bg(), put));
  EXPECT_EQ(p["method"], "PUT");
  EXPECT_EQ(p["body"], "hello");
  EXPECT_EQ(p["headers"]["content-length"], "5");

  // A pipe of unknown length is streamed chunked.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([w = fds[1]] {
    for (int i = 0; i < 100; ++i) {
      std::string line = "line " + std::to_string(i) + "\n";
      (void)!::write(w, line.data(), line.size());
    }
    ::close(w);
  });
  Request post;
  post.method = "POST";
  post.url = SharedPeer().Plain("/echo");
  post.body = FdBody(fds[0]);
  json s = Echo(c.Do(Bg(), post));
  // Joined only after Do returns, because Do is what drains the pipe the writer fills.
  writer.join();
  EXPECT_TRUE(s["chunked"].get<bool>());
  EXPECT_EQ(s["body"].get<std::string>().size(), 790u);

  Multipart mp;
  // The quote in the value must reach the wire as it is, as the find below checks.
  mp.AddField("kind", "geo\"json");
  mp.AddPart("file", "a.geojson", "application/geo+json", BytesBody("{}"));
  Request form;
  form.method = "POST";
  form.url = SharedPeer().Plain("/echo");
  // The content type comes from the Multipart object, because it names the boundary that ends the
  // body checked below.
  form.headers.Set("Content-Type", mp.ContentType());
  form.body = mp.Body();
  json f = Echo(c.Do(Bg(), form));
  std::string body = f["body"];
  // The multipart body has a known size, so it goes out with a Content-Length equal to the bytes
  // the peer received, not chunked.
  EXPECT_EQ(f["headers"]["content-length"], std::to_string(body.size()));
  EXPECT_NE(body.find("name=\"kind\"\r\n\r\ngeo\"json\r\n"), std::string::npos)
      << body;
  EXPECT_NE(body.find("filename=\"a.geojson\"\r\nContent-Type: "
                      "application/geo+json\r\n\r\n{}"),
            std::string::npos)
      << body;
  EXPECT_TRUE(body.ends_with("--" + mp.boundary() + "--\r\n"));

  // A POST without a body carries no type: curl would call it a form.
  Request empty;
  empty.method = "POST";
  empty.url = SharedPeer().Plain("/echo");
  json e = Echo(c.Do(Bg(), empty));
  EXPECT_EQ(e["method"], "POST");
  EXPECT_FALSE(e["headers"].contains("content-type")) << e.dump();
}

// nghttpd speaks only HTTP/2 (over TLS with ALPN).
TEST(ClientTest, UsesHTTP2WhereOffered) {
  // Skips the test when nghttpd is not on PATH.
  if (std::system("command -v nghttpd >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no nghttpd";
  std::string root = SharedPeer().dir() + "/h2";
  std::filesystem::create_directories(root);
  std::ofstream(root + "/hello.txt") << std::string(3000, 'h');
  int port = 0;
  {
    // Binding port zero on loopback lets the kernel choose a free port. Its number is read back
    // and the socket closed, so nghttpd can take that port.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    ::close(fd);
  }
  std::string d = SharedPeer().dir();
  pid_t pid = ::fork();
  // In the child, stdout and stderr go to /dev/null before exec, with the port, key and
  // certificate from the peer's directory. Exit code 127 is used only if exec fails.
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::string p = std::to_string(port), docroot = "--htdocs=" + root;
    ::execlp("nghttpd", "nghttpd", "--address=127.0.0.1", docroot.c_str(),
             p.c_str(), (d + "/srv.key").c_str(), (d + "/srv.pem").c_str(),
             nullptr);
    ::_exit(127);
  }
  Request r;
  r.url = "https://localhost:" + std::to_string(port) + "/hello.txt";
  // Starts as a failure so that the result still holds an error if every attempt below fails.
  Result<Response> resp = Fail(std::string("not started"));
  // nghttpd starts on its own schedule, so the request is retried up to 100 times, 30 ms apart
  // (about 3 s), until a call succeeds.
  for (int i = 0; i < 100; ++i) {
    resp = Client(LoopbackOptions()).Do(Bg(), r);
    if (resp) break;
    std::this_thread::sleep_for(milliseconds(30));
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  // 20 is how Response::http_version reports HTTP/2.
  EXPECT_EQ(resp->http_version, 20);
  EXPECT_EQ(resp->body, std::string(3000, 'h'));
}

TEST(ClientTest, OneClientServesManyThreads) {
  // One const Client is shared by all eight threads. Odd i goes over TLS and even i over plain
  // HTTP. A thread counts only if the echoed path is its own, so crossed responses would lower the
  // total.
  const Client c(LoopbackOptions());
  std::vector<std::thread> workers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&, i] {
      Request r;
      r.url = i % 2 ? SharedPeer().TLS("/echo?i=" + std::to_string(i))
                    : SharedPeer().Plain("/echo?i=" + std::to_string(i));
      auto resp = c.Do(Bg(), r);
      if (resp &&
          json::parse(resp->body)["path"] == "/echo?i=" + std::to_string(i))
        ++ok;
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(ok.load(), 8);
}

TEST(ClientTest, HeaderLinesWithCRLFAreRefusedBeforeSending) {
  ResetLog();
  Client c(LoopbackOptions());
  // The cases are CR LF in a value, a bare LF in a value, a space in a name, and CR LF in a name.
  // Each must be refused with ValidateHeader's code.
  const std::pair<const char*, const char*> bad[] = {
      {"X-Evil", "a\r\nX-Injected: 1"},
      {"X-Evil", "a\nb"},
      {"X Bad", "v"},
      {"X-A\r\n", "v"}};
  for (const auto& [name, value] : bad) {
    SCOPED_TRACE(name);
    Request r;
    r.url = SharedPeer().Plain("/echo");
    r.headers.Add(name, value);
    auto resp = c.Do(Bg(), r);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().code(), "invalid_parameter");
  }
  // An empty log after ResetLog shows that none of the refused requests reached the peer.
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(CanonicalHeaderName("x-api-KEY"), "X-Api-Key");
}

TEST(ClientTest, TLSWithInjectedCAAndWithout) {
  Client trusted(LoopbackOptions());
  Request r;
  r.url = SharedPeer().TLS("/echo");
  json e = Echo(trusted.Do(Bg(), r));
  EXPECT_EQ(e["method"], "GET");

  Options o = LoopbackOptions();
  // With ca_pem cleared and ca_file empty, the default roots are used, and the test expects the
  // peer's certificate to be rejected with kTLS.
  o.ca_pem.clear();
  auto untrusted = Client(o).Do(Bg(), r);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(encerr::Is(untrusted.error(), kTLS)) << untrusted.error().Text();
}

TEST(ClientTest, GuardDecidesEveryConnection) {
  ResetLog();
  Options o = LoopbackOptions();
  // A strict guard over the system resolver refuses this URL. Its coded error reaches the caller
  // unchanged, not retagged.
  o.guard = StrictGuard();
  Request r;
  r.url = SharedPeer().Plain("/echo");
  auto refused = Client(o).Do(Bg(), r);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "url_not_allowed");

  // The vetted addresses are dialled in order: 127.0.0.2 refuses, 127.0.0.1
  // answers; the name in the URL never reaches the system resolver.
  o.guard = [](const ctx::Context&,
               const std::string& host) -> Result<std::vector<security::IP>> {
    // The guard receives only the host name, without port or scheme.
    EXPECT_EQ(host, "multi.test");
    return std::vector<security::IP>{*security::IP::Parse("127.0.0.2"),
                                     *security::IP::Parse("127.0.0.1")};
  };
  r.url = SharedPeer().Plain("/echo", "multi.test");
  json e = Echo(Client(o).Do(Bg(), r));
  // The Host header keeps the name and port from the URL, even though the dial went to a
  // guard-given address.
  EXPECT_EQ(e["headers"]["host"],
            "multi.test:" + std::to_string(SharedPeer().plain_port()));

  Options none = LoopbackOptions();
  // With no guard, the request is refused without connecting.
  none.guard = nullptr;
  EXPECT_FALSE(Client(none).Do(Bg(), r).has_value());
  // Only the multi.test echo reached the peer. Neither the strict refusal nor the guardless call
  // made a request.
  EXPECT_EQ(Log().size(), 1u);
}

TEST(ClientTest, RedirectLimitAndMethodRules) {
  Client c(LoopbackOptions());
  ResetLog();
  Request r;
  // A ten-hop chain against the default max_requests of 5: five requests are made, then the sixth
  // is refused with kRedirect, as the log size of 5 shows.
  r.url = SharedPeer().Plain("/redirect/10");
  auto far = c.Do(Bg(), r);
  ASSERT_FALSE(far.has_value());
  EXPECT_TRUE(encerr::Is(far.error(), kRedirect));
  EXPECT_EQ(Log().size(), 5u);

  // Four redirects plus the final answer make exactly five requests, the limit, so this call
  // succeeds.
  r.url = SharedPeer().Plain("/redirect/4");
  auto near = c.Do(Bg(), r);
  ASSERT_TRUE(near.has_value());
  EXPECT_EQ(near->status, 200);
  EXPECT_EQ(near->body, "done");
  EXPECT_EQ(near->requests, 5);
  EXPECT_EQ(near->url, SharedPeer().Plain("/redirect/0?code=302"));

  struct Case {
    int code;
    bool pipe_body;
    int want_status;
    const char* want_method;
    const char* want_body;
  };
  // 302 and 303 turn the POST into a GET with no body. 307 and 308 resend the method and body. A
  // pipe body has been consumed by the first request and cannot be resent, so the 307 itself
  // becomes the answer.
  const Case cases[] = {
      {302, false, 200, "GET", ""},       {303, false, 200, "GET", ""},
      {307, false, 200, "POST", "data"},  {308, false, 200, "POST", "data"},
      {307, true, 307, nullptr, nullptr},  // cannot be replayed: the 3xx is the
                                           // answer
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code);
    Request p;
    p.method = "POST";
    p.url =
        SharedPeer().Plain("/loc?code=" + std::to_string(k.code) + "&to=/echo");
    p.headers.Set("Content-Type", "text/plain");
    int fds[2] = {-1, -1};
    // "data" is written and the write end closed before Do, so the pipe body is finite and ends at
    // EOF.
    if (k.pipe_body) {
      ASSERT_EQ(::pipe(fds), 0);
      (void)!::write(fds[1], "data", 4);
      ::close(fds[1]);
      p.body = FdBody(fds[0]);
    } else {
      p.body = BytesBody("data");
    }
    auto resp = c.Do(Bg(), p);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status, k.want_status);
    if (k.want_method == nullptr) {
      EXPECT_EQ(resp->body, "moved");
      continue;
    }
    json e = json::parse(resp->body);
    EXPECT_EQ(e["method"], k.want_method);
    EXPECT_EQ(e["body"], k.want_body);
    // Content-Type must travel with the body: it is dropped exactly when the redirect removes the
    // body.
    EXPECT_EQ(e["headers"].contains("content-type"),
              std::string(k.want_body) != "");
  }
}

TEST(ClientTest, CredentialsStayWithTheOrigin) {
  Options o = LoopbackOptions();
  // The default sensitive list is extended, so X-Api-Key must be dropped wherever Authorization
  // is.
  o.redirects.sensitive_headers.push_back("X-Api-Key");
  Client c(o);
  struct Case {
    const char* name;
    std::string to;
    bool kept;
  };
  // peer.test reaches the same address but is another host. The TLS URL is another port. Both drop
  // credentials, while X-Plain survives every hop.
  const Case cases[] = {
      {"same origin", SharedPeer().Plain("/echo"), true},
      {"other host", SharedPeer().Plain("/echo", "peer.test"), false},
      {"other port", SharedPeer().TLS("/echo", "127.0.0.1"), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Request r;
    // The target is escaped so that its own query and scheme stay inside the to= parameter.
    r.url =
        SharedPeer().Plain("/loc?code=302&to=" + security::QueryEscape(k.to));
    r.headers.Set("Authorization", "Bearer s3cret");
    r.headers.Set("X-Api-Key", "k3y");
    r.headers.Set("X-Plain", "p");
    json e = Echo(c.Do(Bg(), r));
    EXPECT_EQ(e["headers"].contains("authorization"), k.kept);
    EXPECT_EQ(e["headers"].contains("x-api-key"), k.kept);
    EXPECT_EQ(e["headers"]["x-plain"], "p");
  }
  // https -> http on the same host drops them too.
  Request down;
  down.url = SharedPeer().TLS(
      "/loc?code=302&to=" +
      security::QueryEscape(SharedPeer().Plain("/echo", "localhost")));
  down.headers.Set("Authorization", "Bearer s3cret");
  json e = Echo(c.Do(Bg(), down));
  EXPECT_FALSE(e["headers"].contains("authorization"));
}

TEST(KeepsCredentialsTest, OriginRules) {
  struct Case {
    const char* from;
    const char* to;
    bool kept;
  };
  // Host comparison ignores letter case, an explicit default port equals an omitted one, and only
  // the 80 to 443 upgrade keeps credentials across schemes. Any non-default port, a downgrade or a
  // subdomain drops them.
  const Case cases[] = {
      {"http://a.example/x", "http://A.example:80/y", true},
      {"http://a.example/x", "https://a.example/y",
       true},  // upgrade on default ports
      {"http://a.example:80/", "https://a.example:443/", true},
      {"http://a.example:8080/", "https://a.example:8443/", false},
      {"http://a.example/", "https://a.example:8443/", false},
      {"https://a.example/", "http://a.example/", false},
      {"https://a.example/", "https://b.example/", false},
      {"https://a.example/", "https://a.example:444/", false},
      {"https://a.example/", "https://sub.a.example/", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.from) + " -> " + k.to);
    // Each case's URLs are dereferenced without a check, so every string in the table must parse.
    EXPECT_EQ(KeepsCredentials(*security::ParseURL(k.from),
                               *security::ParseURL(k.to)),
              k.kept);
  }
}

TEST(ClientTest, EnvironmentProxiesAreIgnoredUnlessAskedFor) {
  testing::Blackhole hole;
  // Both a lowercase and an uppercase variable are set, each pointing at the blackhole.
  std::string proxy = "http://127.0.0.1:" + std::to_string(hole.port());
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
  Request r;
  r.url = SharedPeer().Plain("/echo");
  auto direct = Client(LoopbackOptions()).Do(Bg(), r);
  r.url = SharedPeer().TLS("/echo");
  auto direct_tls = Client(LoopbackOptions()).Do(Bg(), r);
  Options via = LoopbackOptions();
  via.proxy_from_environment = true;
  // A short connect limit makes the attempt through the proxy fail quickly instead of taking the
  // usual 2 s.
  via.connect_timeout = milliseconds(300);
  r.url = SharedPeer().Plain("/echo");
  auto proxied = Client(via).Do(Bg(), r);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  // The variables are cleared before these checks, so later tests in the same process never see
  // them.
  EXPECT_TRUE(direct.has_value()) << direct.error().Text();
  EXPECT_TRUE(direct_tls.has_value()) << direct_tls.error().Text();
  EXPECT_FALSE(proxied.has_value());  // it went to the (dead) proxy
}

TEST(ClientTest, BodiesAreDecodedAndCapped) {
  Options o = LoopbackOptions();
  // The cap is inclusive: 20000 decoded bytes pass, and one more byte fails below.
  o.max_response_bytes = 20000;
  Client c(o);
  Request r;
  r.url = SharedPeer().Plain("/bytes?n=20000&gzip=1");
  auto ok = c.Do(Bg(), r);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->body, std::string(20000, 'a'));
  // The response keeps its Content-Encoding header even though the body has already been decoded.
  EXPECT_EQ(ok->headers.Get("Content-Encoding"), "gzip");

  // The cap counts decoded bytes, not the few hundred on the wire.
  r.url = SharedPeer().Plain("/bytes?n=20001&gzip=1");
  auto big = c.Do(Bg(), r);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(encerr::Is(big.error(), kTooLarge));

  // A sink that has enough stops the transfer without a failure.
  StringSink head(100);
  r.url = SharedPeer().Plain("/bytes?n=5000000");
  Options unlimited = LoopbackOptions();
  auto part = Client(unlimited).Do(Bg(), r, &head);
  ASSERT_TRUE(part.has_value()) << part.error().Text();
  EXPECT_TRUE(part->truncated);
  EXPECT_EQ(head.data().size(), 100u);
  EXPECT_TRUE(head.overflowed());

  // The process id in the name keeps parallel test runs from sharing a file.
  auto path = std::filesystem::temp_directory_path() /
              ("httpc-sink-" + std::to_string(getpid()));
  auto file = FileSink::Create(path.string());
  ASSERT_TRUE(file.has_value());
  r.url = SharedPeer().TLS("/bytes?n=70000&fill=xyz");
  auto saved = Client(unlimited).Do(Bg(), r, file->get());
  ASSERT_TRUE(saved.has_value());
  // The sink must close successfully before the file size is checked against the 70000 bytes
  // requested.
  ASSERT_TRUE((*file)->Close().has_value());
  EXPECT_EQ(std::filesystem::file_size(path), 70000u);
  std::filesystem::remove(path);
}

TEST(ClientTest, TimeOutsAndCancellation) {
  struct Case {
    const char* name;
    std::string url;
    Options opt;
  };
  testing::Blackhole hole;
  testing::SilentListener silent;
  Options connect = LoopbackOptions();
  connect.connect_timeout = milliseconds(300);
  Options header = LoopbackOptions();
  header.header_timeout = milliseconds(300);
  Options total = LoopbackOptions();
  total.total_timeout = milliseconds(400);
  Options idle = LoopbackOptions();
  idle.idle_timeout = milliseconds(300);
  // Each case waits far longer than its limit: 3000 ms of server sleep or stall against 300 or 400
  // ms. A silent listener accepts the TCP connection but never answers, so the handshake falls
  // under connect_timeout.
  const Case cases[] = {
      {"connect", "http://127.0.0.1:" + std::to_string(hole.port()) + "/",
       connect},
      {"header", SharedPeer().Plain("/sleep?ms=3000"), header},
      {"total", SharedPeer().Plain("/stall?ms=3000"), total},
      {"idle", SharedPeer().TLS("/stall?ms=3000"), idle},
      // Connects, but no TLS handshake ever comes back.
      {"handshake", "https://127.0.0.1:" + std::to_string(silent.port()) + "/",
       connect},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Request r;
    r.url = k.url;
    auto start = ctx::Clock::now();
    auto resp = Client(k.opt).Do(Bg(), r);
    auto took = ctx::Clock::now() - start;
    ASSERT_FALSE(resp.has_value());
    std::string text = resp.error().Text();
    // A total time-out may surface either as the client's tag or as the context's deadline error,
    // so either is accepted.
    EXPECT_TRUE(encerr::Is(resp.error(), kTimeout) ||
                encerr::Is(resp.error(), ctx::kDeadlineExceeded))
        << text;
    EXPECT_TRUE(text.find("timeout") != std::string::npos ||
                text.find("deadline") != std::string::npos)
        << text;
    // The 250 to 2500 ms window shows that the configured limit ended the call: it did not end at
    // once, and it did not wait for the server's 3000 ms.
    EXPECT_GE(took, milliseconds(250));
    EXPECT_LT(took, milliseconds(2500));
  }

  ctx::Context c = Bg().WithCancel();
  // The thread's copy of the context cancels the same call that Do is running, after 200 ms of a
  // 3000 ms sleep.
  std::thread canceller([c] {
    std::this_thread::sleep_for(milliseconds(200));
    c.Cancel();
  });
  Request r;
  r.url = SharedPeer().Plain("/sleep?ms=3000");
  auto resp = Client(LoopbackOptions()).Do(c, r);
  canceller.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(encerr::Is(resp.error(), ctx::kCanceled)) << resp.error().Text();
}

TEST(ClientTest, ConnectionFailuresAreTagged) {
  Client c(LoopbackOptions());
  Request r;
  r.url = SharedPeer().Plain("/reset");
  // The /reset endpoint makes the failure a transport-level one, which must carry the kNet tag.
  auto reset = c.Do(Bg(), r);
  ASSERT_FALSE(reset.has_value());
  EXPECT_TRUE(encerr::Is(reset.error(), kNet)) << reset.error().Text();

  // A port nobody listens on: bind one and close it.
  int port = 0;
  {
    // A port bound and then closed has no listener, so the connect is refused at once. That gives
    // the kDial tag and the refusal text checked below.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    ::close(fd);
  }
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto refused = c.Do(Bg(), r);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(encerr::Is(refused.error(), kDial));
  EXPECT_NE(refused.error().Text().find("connection refused"),
            std::string::npos)
      << refused.error().Text();
}

}  // namespace
}  // namespace mirelo::httpc
