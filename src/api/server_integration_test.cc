// A real listener mis-framing, misrouting or stalling requests on raw sockets.
//
// The API server as a real listener on 127.0.0.1, driven over raw sockets,
// with the accounts service over a temporary application database.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/auth_accounts.h"
#include "api/http_server.h"
#include "api/server.h"
#include "appdb/db.h"
#include "auth/service.h"
#include "support/http_client.h"

namespace mirelo::api {
namespace {

using nlohmann::json;
using std::chrono::steady_clock;

using quarvel_testing::HttpRequest;
using Reply = quarvel_testing::HttpReply;

// Adds a close probe to the test client, used to check that the server really drops a connection
// after a 431, an unread body or a silent spell.
class Conn : public quarvel_testing::HttpConn {
 public:
  using HttpConn::HttpConn;

  // True when the peer closes the connection within the time.
  bool ClosedWithin(int timeout_ms) {
    // Polls until the deadline and throws away any bytes that arrive, such as the rest of a reply,
    // so that only an orderly close (recv returns 0) or a socket error (negative) counts as
    // closed.
    auto deadline = steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (steady_clock::now() < deadline) {
      pollfd p{fd(), POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - steady_clock::now()).count());
      // The wait is at least 1 ms because `left` can reach zero or below once the deadline passes
      // mid-loop, and a negative poll timeout would wait forever.
      if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
      char c[4096];
      ssize_t n = ::recv(fd(), c, sizeof c, 0);
      if (n <= 0) return true;
    }
    return false;
  }
};

// One server for the suite: starting it is cheap, but the tests share it to
// exercise one long-lived listener the way production does.
class ServerIntegrationTest : public ::testing::Test {
 protected:
  // Members are static pointers made with new so that one server, database and account set serve
  // every test. The directory carries the process id so that runs in separate processes stay
  // apart, and remove_all clears what an earlier run with the same id left behind.
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("api-it-" + std::to_string(::getpid())));
    std::filesystem::remove_all(*dir_);
    auto db = appdb::DB::Open(dir_->string());
    ASSERT_TRUE(db) << db.error().Text();
    // The suite takes over the raw pointer here and deletes it in TearDownTestSuite.
    db_ = db->release();
    auth::ServiceOptions svc_opts;
    // A day-long session keeps the cookie from Login valid for the whole suite.
    svc_opts.session_ttl = std::chrono::hours(24);
    auto svc = auth::Service::New(db_->SQL(), svc_opts);
    ASSERT_TRUE(svc) << svc.error().Text();
    service_ = svc->release();
    // alice is the only account; Login signs in as her with kPassword.
    auth::CreateUserInput alice_in;
    alice_in.username = "alice";
    alice_in.password = kPassword;
    auto alice = service_->CreateUser(alice_in);
    ASSERT_TRUE(alice) << alice.error().Text();
    accounts_ = new AuthAccounts(*service_);
    Options opts;
    // Port 0 lets the system pick a free port; the real one is read back from BoundAddr below.
    opts.listen_addr = "127.0.0.1:0";
    // 4 MiB sets the POST body cap that PostBodiesOverTheCapFailWhileRead expects: 4 MiB plus 1
    // MiB.
    opts.max_upload_bytes = 4 << 20;
    logs_ = new std::vector<std::string>();
    Services services;
    services.accounts = accounts_;
    // The server logs from its own threads, so each message is appended under log_mu_; only the
    // message is kept, not the level or attributes.
    server_ = new Server(opts, services, [](auto, std::string_view msg, auto&) {
      std::lock_guard<std::mutex> lock(log_mu_);
      logs_->emplace_back(msg);
    });
    // Pages stand in for the console: /stream reads a little of the body and
    // answers at once, the rest echoes the body size.
    server_->SetConsole([](Request& req, Response& res) {
      char buf[16384];
      if (req.path == "/file") {
        res.SendFile((*dir_ / "download.bin").string(), "application/octet-stream");
        return;
      }
      if (req.path == "/missing-file") {
        res.SendFile((*dir_ / "nothing-here").string(), "application/octet-stream");
        return;
      }
      if (req.path == "/stream") {
        // Asks for at most 100 bytes even when the client declares far more, so the rest of the
        // body stays unread; a failed read reports 0.
        auto n = req.ReadBody(buf, 100);
        res.WriteText(200, "got " + std::to_string(n.value_or(0)));
        return;
      }
      // Reads until the body ends (0) or a read fails, so "page N" shows how many bytes reached
      // the handler before a cut, a cap or the end.
      std::size_t total = 0;
      for (;;) {
        auto n = req.ReadBody(buf, sizeof buf);
        if (!n || *n == 0) break;
        total += *n;
      }
      res.WriteText(200, "page " + std::to_string(total));
    });
    auto started = server_->Start();
    ASSERT_TRUE(started) << started.error().Text();
    port_ = std::stoi(server_->BoundAddr().substr(server_->BoundAddr().rfind(':') + 1));
  }

  // Deletes in the reverse order of creation: the server holds the accounts pointer, AuthAccounts
  // is built on the auth service, and the service was built on the database's SQL handle.
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
    delete accounts_;
    delete service_;
    delete db_;
    delete logs_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  // Signs in on the caller's connection, which stays open for later requests. It returns only the
  // name=value part of Set-Cookie, so "mirelo_session=abc; Path=/" gives "mirelo_session=abc",
  // ready for a Cookie header.
  static std::string Login(Conn& c) {
    c.Send(HttpRequest("POST", "/api/v1/auth/login", "Content-Type: application/json\r\n",
               std::string(R"({"username":"alice","password":")") + kPassword + "\"}"));
    Reply r = c.Read();
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.Header("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  static constexpr const char* kPassword = "a-long-enough-password";
  static inline std::filesystem::path* dir_;
  static inline appdb::DB* db_;
  static inline auth::Service* service_;
  static inline AuthAccounts* accounts_;
  static inline Server* server_;
  static inline int port_;
  static inline std::mutex log_mu_;
  static inline std::vector<std::string>* logs_;
};

TEST_F(ServerIntegrationTest, SignInUseATokenAndSignOut) {
  {
    std::lock_guard<std::mutex> lock(log_mu_);
    // Start, called in SetUpTestSuite, must already have logged its listening line.
    EXPECT_NE(std::find(logs_->begin(), logs_->end(), "mirelo listening"), logs_->end());
  }
  Conn c(port_);
  ASSERT_TRUE(c.ok());
  std::string cookie = Login(c);
  ASSERT_TRUE(cookie.starts_with("mirelo_session="));

  c.Send(HttpRequest("GET", "/api/v1/auth/me", "Cookie: " + cookie + "\r\n"));
  Reply me = c.Read();
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.Header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(me.body)["auth_method"], "session");

  // Creates a personal token with the single scope account:read, while signed in by cookie.
  c.Send(HttpRequest("POST", "/api/v1/account/tokens",
             "Cookie: " + cookie + "\r\nContent-Type: application/json\r\n",
             R"({"name":"cli","scopes":["account:read"]})"));
  Reply created = c.Read();
  ASSERT_EQ(created.status, 201) << created.body;
  std::string token = json::parse(created.body)["token"];

  // A second connection with no cookie, so the bearer token alone authenticates it and auth_method
  // reads "pat".
  Conn other(port_);
  other.Send(HttpRequest("GET", "/api/v1/auth/me", "Authorization: Bearer " + token + "\r\n"));
  Reply by_token = other.Read();
  ASSERT_EQ(by_token.status, 200);
  EXPECT_EQ(json::parse(by_token.body)["auth_method"], "pat");
  // Listing tokens with this token answers 403: its one scope does not cover that route, even
  // though the same user may list tokens by session.
  other.Send(HttpRequest("GET", "/api/v1/account/tokens",
                         "Authorization: Bearer " + token + "\r\n"));
  EXPECT_EQ(other.Read().status, 403);

  // The sign-out POST is cookie-authenticated and carries an Origin naming the listener's host for
  // the same-origin layer.
  c.Send(HttpRequest("POST", "/api/v1/auth/logout",
                     "Cookie: " + cookie + "\r\nOrigin: http://127.0.0.1\r\n"));
  EXPECT_EQ(c.Read().status, 204);
  c.Send(HttpRequest("GET", "/api/v1/auth/me", "Cookie: " + cookie + "\r\n"));
  Reply after = c.Read();
  // The session ended at sign-out, so the same cookie now gets 401 with the exact error body.
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, R"({"error":{"code":"unauthorized","message":"Sign in to continue."}})");
}

// The 15 KiB padding header plus the request line and Host stays under 16 KiB, while 17 KiB goes
// over. After the 431 the server must also close the connection.
TEST_F(ServerIntegrationTest, HeadersUpTo16KiBAreServedLargerOnesGet431) {
  Conn small(port_);
  small.Send(HttpRequest("GET", "/page", "X-Pad: " + std::string(15 * 1024, 'a') + "\r\n"));
  EXPECT_EQ(small.Read().status, 200);

  Conn big(port_);
  big.Send(HttpRequest("GET", "/page", "X-Pad: " + std::string(17 * 1024, 'a') + "\r\n"));
  Reply r = big.Read();
  EXPECT_EQ(r.status, 431);
  EXPECT_TRUE(big.ClosedWithin(2000));
}

// Bounds the idle timeout from both sides: the connection is still open after 8.5 s, closed within
// the next 3 s, and at least 9.5 s have passed in all.
TEST_F(ServerIntegrationTest, SilentConnectionsAreClosedAfterTenSeconds) {
  Conn silent(port_);
  ASSERT_TRUE(silent.ok());
  auto start = steady_clock::now();
  EXPECT_FALSE(silent.ClosedWithin(8500));
  EXPECT_TRUE(silent.ClosedWithin(3000));
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(9500));
}

// The first body is cut off mid-object. The second is well-formed but just over 1 MiB. The test
// expects both to get the same 400 body.
TEST_F(ServerIntegrationTest, UnreadableJSONBodiesAre400) {
  const std::string want =
      R"({"error":{"code":"invalid_parameter","message":"The request JSON could not be read."}})";
  for (const std::string& body :
       {std::string(R"({"username":)"),
        R"({"username":"alice","password":")" + std::string((1 << 20) + 10, 'x') + "\"}"}) {
    Conn c(port_);
    c.Send(HttpRequest("POST", "/api/v1/auth/login", "Content-Type: application/json\r\n", body));
    Reply r = c.Read();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, want);
  }
}

TEST_F(ServerIntegrationTest, BodiesAreStreamedAndUnreadRestsCloseTheConnection) {
  // The handler answers after 100 bytes of a 10 MiB body the client has not
  // sent yet: nothing waited for the whole body.
  Conn c(port_);
  // Declares 10 MiB but sends 1000 bytes. The handler reads 100 and answers, so the reply must
  // come back without the server waiting for the body. Because most of the body was never read,
  // the reply says Connection: close and the socket closes.
  c.Send("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n" +
         std::string(1000, 'b'));
  Reply r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "got 100");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(3000));

  // A body read to its end keeps the connection for the next request, and
  // HEAD answers carry no body.
  Conn keep(port_);
  // This body is read to its end, so the same connection takes the HEAD and the GET after it. The
  // GET answering "page 0" shows the HEAD reply left no body bytes on the stream.
  keep.Send(HttpRequest("POST", "/page", "", std::string(5000, 'c')));
  EXPECT_EQ(keep.Read().body, "page 5000");
  keep.Send(HttpRequest("HEAD", "/page"));
  Reply head = keep.Read(true);
  EXPECT_EQ(head.status, 200);
  keep.Send(HttpRequest("GET", "/page"));
  EXPECT_EQ(keep.Read().body, "page 0");
}

TEST_F(ServerIntegrationTest, BodyFramingChunkedPipelinedTrickledAndCut) {
  // Chunked body with an extension and a trailer, then a pipelined request
  // sent in the same write: both are answered on the one connection.
  Conn c(port_);
  // Chunk sizes are hex: 5 + 0x10 = 21 bytes. The ";ext=1" extension and the X-Trailer trailer
  // must be skipped. The second request follows in the same write and must be parsed from the
  // bytes left over.
  c.Send("POST /page HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;ext=1\r\nhello\r\n10\r\n0123456789abcdef\r\n0\r\nX-Trailer: t\r\n\r\n" +
         HttpRequest("POST", "/page", "", "xyz"));
  EXPECT_EQ(c.Read().body, "page 21");
  EXPECT_EQ(c.Read().body, "page 3");
  // Bodies of known length, back to back in one write, and one that ends
  // exactly where the buffered header read stopped.
  c.Send(HttpRequest("POST", "/page", "", std::string(70000, 'x')) +
         HttpRequest("POST", "/page", "", "defgh") + HttpRequest("POST", "/page", "", ""));
  // 70000 bytes takes several of the handler's 16 KiB reads. The empty third body must answer
  // "page 0" and not wait for more input.
  EXPECT_EQ(c.Read().body, "page 70000");
  EXPECT_EQ(c.Read().body, "page 5");
  EXPECT_EQ(c.Read().body, "page 0");

  // A body that arrives in small pieces over time is read whole.
  Conn slow(port_);
  // The body arrives as three 1000-byte pieces 150 ms apart. The handler's read loop must wait for
  // the missing bytes instead of treating a pause as the end.
  slow.Send("POST /page HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n");
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    slow.Send(std::string(1000, 's'));
  }
  EXPECT_EQ(slow.Read().body, "page 3000");

  // A client that stops half-way: the handler sees the read fail (and
  // answers with what it got), the server keeps serving others.
  {
    Conn cut(port_);
    // 4000 of a declared 100000 bytes are sent, then the client shuts its write side. The
    // handler's next read fails, so it answers "page 4000", and the reply can still be read
    // because only the client's sending half is closed.
    cut.Send("POST /page HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
             std::string(4000, 'k'));
    ::shutdown(cut.fd(), SHUT_WR);
    Reply r = cut.Read();
    EXPECT_EQ(r.body, "page 4000");
  }
  // A fresh connection after the cut one shows the server still serves.
  Conn after(port_);
  after.Send(HttpRequest("GET", "/page"));
  EXPECT_EQ(after.Read().body, "page 0");
}

TEST_F(ServerIntegrationTest, FilesStreamFromDiskAndContinueIsSentOnFirstRead) {
  // A 3 MiB file with one byte changed at 12345, so a dropped or shifted range would fail the
  // comparison, not only a wrong length.
  std::string content(3 << 20, 'f');
  content[12345] = 'g';
  {
    std::ofstream out(*dir_ / "download.bin", std::ios::binary);
    out << content;
  }
  Conn c(port_);
  c.Send(HttpRequest("GET", "/file"));
  Reply got = c.Read();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.body, content);
  c.Send(HttpRequest("HEAD", "/file"));
  Reply head = c.Read(true);
  // HEAD of the file reports the full length without sending the body.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(content.size()));
  c.Send(HttpRequest("GET", "/missing-file"));
  // SendFile of a path that does not exist answers 500.
  EXPECT_EQ(c.Read().status, 500);

  // The client holds the body back until the server asks for it.
  Conn cont(port_);
  // The client sends only headers with Expect: 100-continue. The interim 100 must arrive before
  // any body is sent, and the body follows only after it.
  cont.Send("POST /page HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  Reply interim = cont.Read();
  EXPECT_EQ(interim.status, 100);
  cont.Send("hello");
  EXPECT_EQ(cont.Read().body, "page 5");
}

// The cap works out to 4194304 + 1048576 = 5242880 bytes. A POST one byte over it has its reads
// fail exactly at the cap, so the handler reports 5242880. A PUT of the same size is read whole,
// so only POST is capped.
TEST_F(ServerIntegrationTest, PostBodiesOverTheCapFailWhileRead) {
  // The cap is the upload maximum (4 MiB here) plus 1 MiB.
  std::size_t cap = (4 << 20) + (1 << 20);
  Conn c(port_);
  c.Send(HttpRequest("POST", "/page", "", std::string(cap + 1, 'd')));
  Reply r = c.Read();
  EXPECT_EQ(r.body, "page " + std::to_string(cap));
  Conn put(port_);
  put.Send(HttpRequest("PUT", "/page", "", std::string(cap + 1, 'd')));
  EXPECT_EQ(put.Read().body, "page " + std::to_string(cap + 1));
}

// Signs in once, then 50 threads each send 40 requests on one kept-alive connection with the
// shared cookie, 2000 in all.
TEST_F(ServerIntegrationTest, TwoThousandRequestsOverFiftyConnections) {
  std::string cookie;
  {
    Conn c(port_);
    cookie = Login(c);
  }
  constexpr int kConnections = 50, kPerConnection = 40;
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back([&] {
      Conn c(port_);
      for (int k = 0; k < kPerConnection; ++k) {
        Reply r;
        // When Send fails, r stays default-constructed and is counted as failed unless its status
        // is 200.
        if (c.Send(HttpRequest("GET", "/api/v1/auth/me", "Cookie: " + cookie + "\r\n"))) {
          r = c.Read();
        }
        (r.status == 200 ? ok : failed)++;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kConnections * kPerConnection);
  EXPECT_EQ(failed.load(), 0);
  // The listener must still answer after the load.
  Conn after(port_);
  after.Send(HttpRequest("GET", "/api/v1/auth/me", "Cookie: " + cookie + "\r\n"));
  EXPECT_EQ(after.Read().status, 200);
}

// The first server holds a port, and the second aims at that same address. Start logs its
// listening line with the addr attribute before the bind fails, so exactly one line is expected.
// Then each malformed address (no port separator, a port above 65535, an empty port) must make
// Start fail.
TEST(ServerListenTest, ABusyAddressFailsAtOnceAfterTheListeningLine) {
  Options opts;
  opts.listen_addr = "127.0.0.1:0";
  Server first(opts, Services{}, [](auto, auto, auto&) {});
  ASSERT_TRUE(first.Start());
  std::vector<std::string> lines;
  opts.listen_addr = first.BoundAddr();
  Server second(opts, Services{}, [&](auto, std::string_view msg, const json& attrs) {
    lines.push_back(std::string(msg) + " " + attrs.value("addr", ""));
  });
  auto started = second.Start();
  EXPECT_FALSE(started);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "mirelo listening " + opts.listen_addr);
  for (const char* bad : {"nonsense", "127.0.0.1:99999", "127.0.0.1:"}) {
    opts.listen_addr = bad;
    Server s(opts, Services{}, [](auto, auto, auto&) {});
    EXPECT_FALSE(s.Start()) << bad;
  }
}

}  // namespace
}  // namespace mirelo::api
