/*
 * Tests SMTP::Send end to end against two sink servers that a shell script starts once per suite,
 * one offering STARTTLS with login and one plain, plus a raw listener that never greets. Tests
 * build settings with ToSink, send a notice, then check the sink's count of delivered .eml files,
 * its event log and the captured log lines. Each test reads counts and events before sending,
 * since the sinks persist across tests. The standalone tests cover setting normalisation and the
 * order of the configuration and recipient checks without any server.
 */
#include "mail/smtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctx/context.h"
#include "encerr/error.h"
#include "logx/logx.h"
#include "support/peers.h"
#include "support/shell.h"

namespace mirelo::mail {
namespace {

using quarvel_testing::Peer;
using quarvel_testing::ReadFile;

// The process id keeps concurrent test runs from sharing a sink directory.
std::string TempDir(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("quarvel-smtp-" + name + "-" + std::to_string(getpid())))
      .string();
}

// One sink per flavour, shared by the tests of this file.
class SmtpSinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both sinks are shared by every test in the suite, so tests compare counts and events with
    // what they saw before sending.
    Start(tls_sink_, "tls", "starttls auth");
    Start(plain_sink_, "plain", "plain auth");
  }
  static void TearDownTestSuite() {
    quarvel_testing::StopPeer(tls_sink_);
    quarvel_testing::StopPeer(plain_sink_);
  }
  static void Start(Peer& peer, const std::string& name,
                    const std::string& args) {
    std::string dir = TempDir(name);
    // A stale directory left by an earlier run with the same name is removed before the sink
    // starts.
    std::filesystem::remove_all(dir);
    std::string why;
    // The script takes its flavour after the directory.
    peer.dir = dir;
    peer.script = std::string(MIRELO_SOURCE_DIR) + "/tests/peers/smtp.sh";
    int rc = 0;
    // The script's output is parsed into env before the exit code is checked; SetUp skips every
    // test when either env stays empty.
    std::string out = quarvel_testing::Shell(
        peer.script + " start '" + dir + "' " + args + " 2>&1", &rc);
    peer.env = quarvel_testing::ParsePeerEnv(out);
    ASSERT_EQ(rc, 0) << out;
  }

  void SetUp() override {
    if (tls_sink_.env.empty() || plain_sink_.env.empty()) {
      GTEST_SKIP() << "the SMTP sink did not start";
    }
  }

  static SMTP ToSink(const Peer& peer) {
    SMTP smtp;
    smtp.host = "127.0.0.1";
    smtp.port = std::stoi(peer.port());
    smtp.username = peer["PEER_USER"];
    smtp.password = peer["PEER_PASSWORD"];
    smtp.from = "robot@quarvel.test";
    smtp.from_name = "Quarvel";
    smtp.extra_roots_pem = ReadFile(peer["PEER_CA"]);
    return smtp;
  }

  static std::string Events(const Peer& peer) {
    return ReadFile(peer["PEER_EVENTS"]);
  }
  // Counts the .eml files in the sink's message directory; each accepted message adds one.
  static size_t Delivered(const Peer& peer) {
    size_t n = 0;
    for (const auto& e :
         std::filesystem::directory_iterator(peer["PEER_MESSAGES"])) {
      if (e.path().extension() == ".eml") ++n;
    }
    return n;
  }

  static Peer tls_sink_;
  static Peer plain_sink_;
};

Peer SmtpSinkTest::tls_sink_;
Peer SmtpSinkTest::plain_sink_;

// The body starts a line with a dot and mixes LF with CRLF, which exercises dot-stuffing and
// line-ending conversion.
Message Notice(const std::string& to) {
  return Message{.to = to,
                 .subject = "Quarvel Job failed: nightly",
                 .body = "first line\n.hidden dot line\r\nlast",
                 .purpose = "job.failed"};
}

bool SmtpHas(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(SmtpSinkTest, StartTLSWithLoginDelivers) {
  logx::Capture capture;
  SMTP smtp = ToSink(tls_sink_);
  smtp.log = capture.logger();
  size_t before = Delivered(tls_sink_);
  Status sent = smtp.Send(ctx::Context::Background(), Notice("ann@example.org"));
  ASSERT_TRUE(sent) << sent.error().Text() << "\n" << capture.Text();
  ASSERT_EQ(Delivered(tls_sink_), before + 1);
  std::string events = Events(tls_sink_);
  EXPECT_TRUE(SmtpHas(events, R"("event": "auth", "mechanism": "PLAIN", "ok": true, "tls": true)"))
      << events;
  // Stored messages are numbered from 1, so the new one is before + 1.
  std::string eml = ReadFile(tls_sink_["PEER_MESSAGES"] + "/" +
                             std::to_string(before + 1) + ".eml");
  // The stored copy shows the doubled dot undone by the sink, every line ending turned into CRLF,
  // and a final CRLF added.
  EXPECT_EQ(eml,
            "From: Quarvel <robot@quarvel.test>\r\n"
            "To: ann@example.org\r\n"
            "Subject: Quarvel Job failed: nightly\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "first line\r\n.hidden dot line\r\nlast\r\n");
  std::string log = capture.Text();
  EXPECT_TRUE(SmtpHas(log, "smtp starttls succeeded")) << log;
  EXPECT_TRUE(SmtpHas(log, "\"msg\":\"smtp send succeeded\""));
  // The password must never reach the captured log.
  EXPECT_FALSE(SmtpHas(log, smtp.password));
}

TEST_F(SmtpSinkTest, UntrustedCertificateFailsNegotiation) {
  SMTP smtp = ToSink(tls_sink_);
  // Without the sink's CA only the default trust remains, so verification fails during STARTTLS.
  smtp.extra_roots_pem.clear();
  size_t before = Delivered(tls_sink_);
  Status sent = smtp.Send(ctx::Context::Background(), Notice("ann@example.org"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code(), "webhook_unreachable");
  EXPECT_EQ(sent.error().message(), "TLS negotiation with the mail server failed.");
  EXPECT_EQ(Delivered(tls_sink_), before);
}

TEST_F(SmtpSinkTest, CredentialsStayOffUnencryptedRemoteWire) {
  // The host is a name, so the loopback exemption does not apply.
  SMTP smtp = ToSink(plain_sink_);
  // The resolver maps the name to loopback and so reaches the plain sink, which does not advertise
  // STARTTLS.
  smtp.host = "mail.quarvel.test";
  smtp.resolve = [](std::string_view) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  logx::Capture capture;
  smtp.log = capture.logger();
  std::string events_before = Events(plain_sink_);
  Status sent = smtp.Send(ctx::Context::Background(), Notice("ann@example.org"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code(), "webhook_auth_failed");
  // Unchanged events show that the refusal came before AUTH or any data.
  EXPECT_EQ(Events(plain_sink_), events_before);  // no AUTH, no data
  EXPECT_TRUE(SmtpHas(capture.Text(), "\"reason\":\"not_advertised\""));

  // Mode "none" to the literal loopback host may log in unencrypted.
  smtp.host = "127.0.0.1";
  // "off" normalises to none, and login over plain text is allowed only because the host is the
  // literal 127.0.0.1.
  smtp.tls_mode = "off";
  sent = smtp.Send(ctx::Context::Background(), Notice("ann@example.org"));
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_TRUE(SmtpHas(Events(plain_sink_), R"("ok": true, "tls": false)"));
}

TEST_F(SmtpSinkTest, ServerRepliesDecideTheOutcome) {
  logx::Capture capture;
  SMTP smtp = ToSink(tls_sink_);
  smtp.log = capture.logger();

  // This recipient makes the sink refuse the data with 550, as the expectations below check.
  Status sent = smtp.Send(ctx::Context::Background(),
                          Notice("reject-data@example.org"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code(), "webhook_failed");
  EXPECT_EQ(sent.error().message(), "The email could not be sent.");
  std::string log = capture.Text();
  EXPECT_TRUE(SmtpHas(log, "\"msg\":\"smtp data failed\",\"step\":\"data\"")) << log;
  EXPECT_TRUE(SmtpHas(log, "\"smtp_code\":550"));
  // The sink's reply repeats the user name.
  EXPECT_TRUE(SmtpHas(log, "refused for [redacted]"));
  EXPECT_FALSE(SmtpHas(log, smtp.username));

  // A failing QUIT after accepted data is still a sent message.
  sent = smtp.Send(ctx::Context::Background(), Notice("fail-quit@example.org"));
  // Send reports success even though QUIT failed, since the data had already been accepted.
  EXPECT_TRUE(sent) << sent.error().Text();
  EXPECT_TRUE(SmtpHas(capture.Text(), "smtp quit failed"));
}

TEST(SmtpTest, StalledServerIsCutOffAtTheDeadline) {
  // A listener that accepts connections (the kernel does) but never greets.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The socket listens but never accepts; the kernel still completes connects, so Connect succeeds
  // and the wait falls on the greeting.
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  // Port 0 was bound, so the port the kernel chose is read back here.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  SMTP smtp;
  smtp.host = "127.0.0.1";
  smtp.port = ntohs(addr.sin_port);
  smtp.from = "robot@quarvel.test";
  logx::Capture capture;
  smtp.log = capture.logger();
  // The 1.5 s deadline bounds the greeting read; without it the reply bound would be 60 s.
  auto context = ctx::Context::Background().WithTimeout(std::chrono::milliseconds(1500));
  auto start = std::chrono::steady_clock::now();
  Status sent = smtp.Send(context, Notice("ann@example.org"));
  auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code(), "webhook_unreachable");
  // Finishing well under 5 s shows that the context deadline, not the 60 s default, ended the
  // wait.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(SmtpTest, SettingsNormalise) {
  struct Case {
    std::string mode;
    int port;
    std::string want_mode;
    int want_port;
  } cases[] = {
      {" SSL ", 0, "tls", 465},     {"tls", 587, "tls", 587},
      {"Disable", 0, "none", 587},  {"off", -1, "none", 587},
      {"STARTTLS", 0, "starttls", 587}, {"yes", 25, "starttls", 25},
      {"", 0, "starttls", 587},
  };
  // The cases cover trimming and case folding, aliases, a non-positive port falling back by mode,
  // an explicit port kept in tls mode, and unknown or empty modes becoming starttls.
  for (const Case& c : cases) {
    SMTP smtp;
    smtp.tls_mode = c.mode;
    smtp.port = c.port;
    EXPECT_EQ(smtp.TLSMode(), c.want_mode) << c.mode;
    EXPECT_EQ(smtp.EffectivePort(), c.want_port) << c.mode;
  }
  SMTP smtp;
  smtp.from = " robot@quarvel.test ";
  EXPECT_EQ(smtp.FromHeader(), "robot@quarvel.test");
  // The CRLF in the display name becomes a space, so the name cannot add a Bcc header line.
  smtp.from_name = " Quarvel\r\nBcc: x ";
  EXPECT_EQ(smtp.FromHeader(), "Quarvel Bcc: x <robot@quarvel.test>");
}

TEST(SmtpTest, ConfigurationIsCheckedBeforeTheRecipient) {
  logx::Capture capture;
  SMTP smtp;
  smtp.log = capture.logger();
  // An empty SMTP and an empty message fail on configuration first, before the recipient is looked
  // at.
  Status sent = smtp.Send(ctx::Context::Background(), Message{});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code(), "smtp_not_configured");
  smtp.host = "mail.example.org";
  smtp.from = "robot@example.org";
  sent = smtp.Send(ctx::Context::Background(), Message{.to = "not-an-address"});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code(), "invalid_parameter");
  EXPECT_EQ(sent.error().message(), "A notification email address is required.");
}

}  // namespace
}  // namespace mirelo::mail
