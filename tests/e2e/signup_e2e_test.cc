// Self sign-up end to end: the real program in the shared deployment mails
// its verification link through the SMTP sink over STARTTLS (the sink's CA
// trusted through SSL_CERT_FILE), and the link activates the account.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_server.h"
#include "support/http_client.h"
#include "support/peers.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using quarvel_testing::HttpConn;
using quarvel_testing::HttpReply;

// Base URL the server puts into mail links. LinkPath searches the plain text for it.
constexpr const char* kPublicURL = "https://quarvel.example.org";
constexpr const char* kPassword = "a-long-enough-password";

// Both sides of a whole-answer comparison are dumped to strings. nlohmann orders object keys, and
// a mismatch prints readable text.
std::string Jsonify(const nlohmann::json& j) { return j.dump(); }

// Decodes a quoted-printable body; hard breaks come out as LF.
std::string DecodeQuoted(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    // A soft line break "=\r\n" emits nothing. Here i += 2, and the loop's ++i then skips the
    // third character, so the two lines are joined.
    if (in.compare(i, 3, "=\r\n") == 0) {
      i += 2;
    } else if (in[i] == '=' && i + 2 < in.size()) {
      out.push_back(static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (in.compare(i, 2, "\r\n") == 0) {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Holds each header line in its original order, plus the decoded text and HTML alternatives.
struct Mail {
  std::vector<std::string> headers;
  std::string plain, html;
};

// The header is split from the body at the first blank line, and the boundary is then read from
// the header that carries boundary="...". Headers are not unfolded, so a folded header would count
// as several entries. The test asserts exactly five.
Mail ParseMail(const std::string& eml) {
  Mail m;
  size_t head_end = eml.find("\r\n\r\n");
  std::string head = eml.substr(0, head_end);
  // Using <= together with the npos fallback keeps the last line, which has no CRLF. For example,
  // "A\r\nB" yields "A" and then "B", and at reaches 6 and stops. An empty head still yields one
  // empty entry.
  for (size_t at = 0; at <= head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    m.headers.push_back(head.substr(at, end - at));
    at = end + 2;
  }
  std::string boundary;
  for (const auto& h : m.headers) {
    size_t b = h.find("boundary=\"");
    // For boundary="XYZ", b + 10 is just past the opening quote, and a length of h.size() - b - 11
    // drops the closing quote, which must end the line. If several headers match, the last one
    // wins.
    if (b != std::string::npos) boundary = h.substr(b + 10, h.size() - b - 11);
  }
  std::string body = eml.substr(head_end + 4);
  std::vector<std::string> parts;
  // Each part starts after the blank line that follows its delimiter and ends before the next
  // CRLF-- boundary. The next search starts at next + 2, past that CRLF. The closing
  // "--boundary--" has no CRLF right after the boundary, so the loop ends there.
  for (size_t at = body.find("--" + boundary + "\r\n"); at != std::string::npos;) {
    size_t start = body.find("\r\n\r\n", at) + 4;
    size_t next = body.find("\r\n--" + boundary, start);
    parts.push_back(body.substr(start, next - start));
    at = body.find("--" + boundary + "\r\n", next + 2);
  }
  // Any count of parts other than two leaves plain and html empty, and LinkPath then returns "".
  if (parts.size() == 2) {
    m.plain = DecodeQuoted(parts[0]);
    m.html = DecodeQuoted(parts[1]);
  }
  return m;
}

class SignupE2ETest : public ::testing::Test {
 protected:
  // Starts one SMTP sink and two servers. The shared server is given the mail settings; the onsite
  // server runs with the default environment.
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("quarvel-signup-e2e-" + std::to_string(getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    sink_ = new quarvel_testing::Peer;
    sink_->dir = (*dir_ / "sink").string();
    sink_->script = std::string(QUARVEL_SOURCE_DIR) + "/tests/peers/smtp.sh";
    int rc = 0;
    std::string out = quarvel_testing::Shell(
        sink_->script + " start '" + sink_->dir + "' starttls auth 2>&1", &rc);
    sink_->env = quarvel_testing::ParsePeerEnv(out);
    // rc is checked only after the output has been parsed, so a failure message shows the whole
    // output. A failing ASSERT returns from setup before either server starts, both pids stay -1,
    // and SetUp skips.
    ASSERT_EQ(rc, 0) << out;

    shared_port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv((*dir_ / "shared").string(), shared_port_,
                                          "admin", kPassword);
    env["MIRELO_DEPLOYMENT"] = "shared";
    env["MIRELO_PUBLIC_URL"] = kPublicURL;
    env["MIRELO_SMTP_HOST"] = "localhost";
    // Port and credentials come from the environment that the sink script printed.
    env["MIRELO_SMTP_PORT"] = sink_->port();
    env["MIRELO_SMTP_USERNAME"] = (*sink_)["PEER_USER"];
    env["MIRELO_SMTP_PASSWORD"] = (*sink_)["PEER_PASSWORD"];
    env["MIRELO_SMTP_FROM"] = "robot@quarvel.example.org";
    env["SSL_CERT_FILE"] = (*sink_)["PEER_CA"];
    // MIRELO_DEPLOYMENT is left unset for the onsite server, and that server refuses sign-up in
    // the last test.
    shared_pid_ = Start("shared", env, shared_port_);

    onsite_port_ = quarvel_testing::FreePort();
    auto onsite = quarvel_testing::ServerEnv((*dir_ / "onsite").string(), onsite_port_,
                                             "admin", kPassword);
    onsite_pid_ = Start("onsite", onsite, onsite_port_);
  }

  // The readiness result is not used: the pid is returned either way, and SetUp skips only when a
  // pid is <= 0.
  static pid_t Start(const std::string& name, const std::map<std::string, std::string>& env,
                     int port) {
    fs::create_directories(*dir_ / name);
    pid_t pid = quarvel_testing::SpawnServer(QUARVEL_BIN, (*dir_ / name).string(),
                                             quarvel_testing::EnvLines(env),
                                             (*dir_ / (name + ".log")).string());
    quarvel_testing::WaitUntilReady(
        pid, [port] { return HttpConn(port).ok(); }, std::chrono::seconds(90));
    return pid;
  }

  // sink_ and dir_ are dereferenced without checks. Both are set at the very top of setup, before
  // any step that can fail.
  static void TearDownTestSuite() {
    quarvel_testing::StopServer(shared_pid_);
    quarvel_testing::StopServer(onsite_pid_);
    quarvel_testing::StopPeer(*sink_);
    fs::remove_all(*dir_);
  }

  void SetUp() override {
    if (shared_pid_ <= 0 || onsite_pid_ <= 0) GTEST_SKIP() << "a server did not start";
  }

  static HttpReply Post(int port, const std::string& path, const nlohmann::json& body) {
    HttpConn c(port);
    return c.Do("POST", path, "Content-Type: application/json\r\n", body.dump());
  }
  static HttpReply Get(int port, const std::string& path) {
    HttpConn c(port);
    return c.Do("GET", path);
  }
  // Reads 1.eml, 2.eml and so on, stopping at the first missing number. The counts below therefore
  // depend on the sink numbering files without gaps.
  static std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (int n = 1;; ++n) {
      fs::path p = fs::path((*sink_)["PEER_MESSAGES"]) / (std::to_string(n) + ".eml");
      if (!fs::exists(p)) return out;
      out.push_back(quarvel_testing::ReadFile(p));
    }
  }
  // Returns the verify path with the next 64 characters taken as the token, or "" when the marker
  // is absent. substr shortens the token if fewer than 64 characters remain.
  static std::string LinkPath(const Mail& m) {
    std::string marker = std::string(kPublicURL) + "/api/v1/auth/verify?token=";
    size_t at = m.plain.find(marker);
    if (at == std::string::npos) return "";
    return "/api/v1/auth/verify?token=" + m.plain.substr(at + marker.size(), 64);
  }

  static fs::path* dir_;
  static quarvel_testing::Peer* sink_;
  static pid_t shared_pid_, onsite_pid_;
  static int shared_port_, onsite_port_;
};

fs::path* SignupE2ETest::dir_ = nullptr;
quarvel_testing::Peer* SignupE2ETest::sink_ = nullptr;
pid_t SignupE2ETest::shared_pid_ = -1;
pid_t SignupE2ETest::onsite_pid_ = -1;
int SignupE2ETest::shared_port_ = 0;
int SignupE2ETest::onsite_port_ = 0;

TEST_F(SignupE2ETest, VerificationMailActivatesTheAccountOnce) {
  // The address has mixed case. The mail's To header and the later login both use the lowercased
  // form.
  const nlohmann::json signup = {{"email", "Ann@Example.org"}, {"password", kPassword}};
  HttpReply first = Post(shared_port_, "/api/v1/auth/signup", signup);
  ASSERT_EQ(first.status, 200) << first.body;
  // This answer must read the same whether or not an account is created; the repeated sign-up
  // below is compared with it.
  EXPECT_EQ(Jsonify(first.JSON()),
            Jsonify({{"email_sent", true},
                     {"message",
                      "If an account can be created for this email, we sent a "
                      "verification message."},
                     {"pending", true}}));
  std::vector<std::string> mails = Messages();
  ASSERT_EQ(mails.size(), 1u);
  Mail m = ParseMail(mails[0]);
  ASSERT_EQ(m.headers.size(), 5u) << mails[0];
  EXPECT_EQ(m.headers[0], "From: Quarvel <robot@quarvel.example.org>");
  EXPECT_EQ(m.headers[1], "To: ann@example.org");
  EXPECT_EQ(m.headers[2], "Subject: Verify your Quarvel account");
  EXPECT_EQ(m.headers[3], "MIME-Version: 1.0");
  // The boundary header is checked only by its fixed prefix.
  EXPECT_TRUE(m.headers[4].starts_with(
      "Content-Type: multipart/alternative; boundary=\"----=_Quarvel_"));
  std::string link = LinkPath(m);
  ASSERT_FALSE(link.empty()) << m.plain;
  // The URL is rebuilt from the extracted path, so the plain-text and HTML checks prove that both
  // carry the same link.
  const std::string url = std::string(kPublicURL) + link;
  EXPECT_TRUE(m.plain.starts_with(
      "Quarvel\n\nVerify your email address\n\nThanks for signing up for Quarvel.\n\n"
      "Verify your email address to activate your account:\n\n" + url +
      "\n\nThis verification link expires in 24 hours.\n\n"
      "If you didn't create a Quarvel account, you can safely ignore this email.\n\n"
      "Quarvel\n"))
      << m.plain;
  EXPECT_TRUE(m.html.starts_with("<!DOCTYPE html><html lang=\"en\">")) << m.html;
  EXPECT_NE(m.html.find("href=\"" + url + "\" target=\"_blank\""), std::string::npos);
  // The HTML escapes the apostrophe as &#39;.
  EXPECT_NE(m.html.find("didn&#39;t create"), std::string::npos);

  const nlohmann::json login = {{"username", "ann@example.org"}, {"password", kPassword}};
  // Login is refused until the address is verified.
  HttpReply early = Post(shared_port_, "/api/v1/auth/login", login);
  EXPECT_EQ(early.status, 403);
  EXPECT_EQ(early.JSON()["error"]["code"], "account_pending") << early.body;

  // The same address again: the same answer and no mail.
  HttpReply again = Post(shared_port_, "/api/v1/auth/signup", signup);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(Jsonify(again.JSON()), Jsonify(first.JSON()));
  EXPECT_EQ(Messages().size(), 1u);

  // A re-send mails a new link and the first one stops working.
  HttpReply resend = Post(shared_port_, "/api/v1/auth/resend-verification",
                          {{"email", "ann@example.org"}});
  ASSERT_EQ(resend.status, 200) << resend.body;
  mails = Messages();
  ASSERT_EQ(mails.size(), 2u);
  std::string new_link = LinkPath(ParseMail(mails[1]));
  // A resend must produce a new token, and the old link then redirects with verify_error.
  ASSERT_NE(new_link, link);
  EXPECT_EQ(Get(shared_port_, link).Header("Location"), "/login?verify_error=1");

  HttpReply verified = Get(shared_port_, new_link);
  EXPECT_EQ(verified.status, 303);
  EXPECT_EQ(verified.Header("Location"), "/login?verified=1");
  EXPECT_EQ(Post(shared_port_, "/api/v1/auth/login", login).status, 200);
  // Once a link has been used, it is refused.
  HttpReply reused = Get(shared_port_, new_link);
  EXPECT_EQ(reused.status, 303);
  EXPECT_EQ(reused.Header("Location"), "/login?verify_error=1");

  // Eight attempts per client and hour, malformed ones included: two were
  // made above.
  for (int i = 0; i < 6; ++i) {
    // These six malformed sign-ups fill the remaining slots. Resend and login calls are not
    // counted, as the numbers here show.
    EXPECT_EQ(Post(shared_port_, "/api/v1/auth/signup", {{"email", "bad"}}).status, 400);
  }
  HttpReply ninth = Post(shared_port_, "/api/v1/auth/signup",
                         {{"email", "zed@example.org"}, {"password", kPassword}});
  // The ninth request is well formed, yet it gets 429.
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.JSON()["error"]["code"], "too_many_requests");

  // The verification link never reaches the log.
  std::string log = quarvel_testing::ReadFile(*dir_ / "shared.log");
  // Only the token after '=' is searched for, along with the SMTP password the server was given.
  EXPECT_EQ(log.find(new_link.substr(new_link.find('=') + 1)), std::string::npos);
  EXPECT_EQ(log.find((*sink_)["PEER_PASSWORD"]), std::string::npos);
}

// The mail's logo is the server's own file, fetched without a session.
TEST_F(SignupE2ETest, MailLogoIsServed) {
  // No cookie is sent.
  HttpReply logo = Get(shared_port_, "/logo.png");
  ASSERT_EQ(logo.status, 200);
  EXPECT_EQ(logo.Header("Content-Type"), "image/png");
  // The body must start with the PNG file signature.
  EXPECT_TRUE(logo.body.starts_with("\x89PNG\r\n\x1a\n"));
}

TEST_F(SignupE2ETest, OnsiteRefusesSignup) {
  HttpReply r = Post(onsite_port_, "/api/v1/auth/signup",
                     {{"email", "ann@example.org"}, {"password", kPassword}});
  // The onsite deployment answers 403 with signup_disabled.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.JSON()["error"]["code"], "signup_disabled") << r.body;
}

}  // namespace
