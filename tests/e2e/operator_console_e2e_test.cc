// The operator console through the built program in a shared deployment:
// every view answers, every change is audited once and takes effect at
// once, and refusals (a member, a foreign page, a token, the last
// superadmin, a server without public URL) change nothing.
//
// Customer accounts are written into the database with the sqlite3 tool;
// the server notices another process's commits on its next read.
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_server.h"
#include "support/http_client.h"
#include "support/peers.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarvel_testing::HttpConn;
using quarvel_testing::HttpReply;

// Starts one shared-deployment server with an STARTTLS SMTP sink, creates two member users through
// the API and moves carol into a customer account by writing the database directly, then checks
// the operator console. Every test in the suite shares that server and database, so counts like
// three accounts hold for the seeded state before later tests add to it. Get and Post act as the
// root operator by default, and Post adds the Origin header that matches the public URL. Sql and
// AuditRows read the live database with the sqlite3 tool. A separate plain test starts its own
// onsite server without a public URL.
constexpr char kAdmin[] = "root";
constexpr char kFirstPassword[] = "first-secret-1";
constexpr char kPassword[] = "second-secret-22";
constexpr char kUserPassword[] = "user-secret-333";
constexpr char kPublic[] = "https://Console.Example.test";
// This Origin differs from kPublic only in letter case, so the accepted cases show the page check
// compares scheme and host without regard to case.
constexpr char kOrigin[] = "Origin: https://console.example.TEST\r\n";

// One spawned server: its temp directory, listening port and process id, which stays -1 until a
// spawn happens.
struct Child {
  fs::path dir;
  int port = 0;
  pid_t pid = -1;
};

// The SMTP sink of the shared server (tests/peers/smtp.sh, STARTTLS).
quarvel_testing::Peer* sink = nullptr;

// Makes a fresh per-process directory named after name, spawns the server and waits up to 60
// seconds for it to accept connections. With shared set it also selects the shared deployment with
// kPublic as public URL, starts the STARTTLS sink inside the directory, points the server's SMTP
// settings at it and trusts the sink's CA through SSL_CERT_FILE. Returns false when the sink or
// the server does not come up.
bool StartChild(Child& c, const std::string& name, bool shared) {
  c.dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(c.dir);
  fs::create_directories(c.dir);
  c.port = quarvel_testing::FreePort();
  auto env = quarvel_testing::ServerEnv(c.dir.string(), c.port, kAdmin, kFirstPassword);
  // Only a shared start creates the global sink, which TearDownTestSuite and the resend test then
  // reach.
  if (shared) {
    env["MIRELO_DEPLOYMENT"] = "shared";
    env["MIRELO_PUBLIC_URL"] = kPublic;
    sink = new quarvel_testing::Peer;
    std::string why;
    if (!quarvel_testing::StartPeer(*sink, QUARVEL_SOURCE_DIR, "smtp", (c.dir / "sink").string(),
                                    &why, "starttls")) {
      ADD_FAILURE() << why;
      return false;
    }
    env["MIRELO_SMTP_HOST"] = "localhost";
    env["MIRELO_SMTP_PORT"] = sink->port();
    env["MIRELO_SMTP_FROM"] = "robot@quarvel.example.org";
    env["SSL_CERT_FILE"] = (*sink)["PEER_CA"];
  }
  const std::string log = (c.dir / "server.log").string();
  c.pid = quarvel_testing::SpawnServer(QUARVEL_BIN, c.dir.string(),
                                       quarvel_testing::EnvLines(env), log);
  // The port is copied so the lambda captures a plain value rather than a reference into the
  // Child.
  const int port = c.port;
  return quarvel_testing::WaitUntilReady(
      c.pid, [port] { return HttpConn(port).ok(); }, std::chrono::seconds(60));
}

// Every request carries a JSON content type ahead of the caller's headers, which must each end in
// CRLF; the body defaults to empty for GETs.
HttpReply Call(int port, const std::string& method, const std::string& path,
               const std::string& headers, const std::string& body = "") {
  HttpConn c(port);
  return c.Do(method, path, "Content-Type: application/json\r\n" + headers, body);
}

// Returns a whole Cookie header line ready to join other headers, or an empty string when login
// does not answer 200; tests use the empty result as proof that sign-in was refused.
std::string SignIn(int port, const std::string& user, const std::string& password) {
  HttpReply r = Call(port, "POST", "/api/v1/auth/login", "",
                     json{{"username", user}, {"password", password}}.dump());
  if (r.status != 200) return "";
  std::string cookie = r.Header("Set-Cookie");
  return "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
}

// The bootstrap administrator with its first password changed.
std::string Operator(int port) {
  // The change's reply is not checked here; if it did not take, signing in with kPassword returns
  // empty, and callers assert on that.
  std::string first = SignIn(port, kAdmin, kFirstPassword);
  Call(port, "POST", "/api/v1/auth/change-password", first,
       json{{"current_password", kFirstPassword}, {"password", kPassword}}.dump());
  return SignIn(port, kAdmin, kPassword);
}

// Checks both the status and the error.message text of the JSON reply.
void ExpectError(const HttpReply& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.JSON()["error"]["message"], message) << r.body;
}

class OperatorConsoleE2ETest : public ::testing::Test {
 protected:
  // Users are made through the API before the SQL runs, because the SQL finds carol's user id
  // through local_credentials.
  static void SetUpTestSuite() {
    child_ = new Child;
    if (!StartChild(*child_, "quarvel-operator", true)) {
      FAIL() << "quarvel did not start; see " << (child_->dir / "server.log");
    }
    const int port = child_->port;
    root_ = new std::string(Operator(port));
    ASSERT_FALSE(root_->empty());
    for (const char* name : {"member", "carol"}) {
      HttpReply made = Call(port, "POST", "/api/v1/auth/users", *root_,
                            json{{"username", name}, {"password", kUserPassword},
                                 {"display_name", name}, {"role", "member"}}.dump());
      // status / 100 == 2 accepts any 2xx answer for user creation.
      ASSERT_EQ(made.status / 100, 2) << made.body;
    }
    // carol moves to a customer account of her own.
    Sql("INSERT INTO accounts (id, kind, status, created_at, updated_at) VALUES"
        " ('cust', 'customer', 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),"
        " ('waiting', 'customer', 'pending_verification', '2026-01-02T00:00:00Z',"
        " '2026-01-02T00:00:00Z');"
        " UPDATE users SET account_id = 'cust' WHERE id ="
        " (SELECT user_id FROM local_credentials WHERE username = 'carol');");
  }

  static void TearDownTestSuite() {
    if (child_ == nullptr) return;
    quarvel_testing::StopServer(child_->pid);
    if (sink != nullptr) quarvel_testing::StopPeer(*sink);
    fs::remove_all(child_->dir);
  }

  // A spawn that never happened leaves pid -1, so each test fails here instead of calling a dead
  // port.
  void SetUp() override { ASSERT_GT(child_->pid, 0); }

  // Runs the statements with the sqlite3 command-line tool against the server's database file,
  // waiting up to 5000 ms for a lock the server holds. The text goes inside double quotes in a
  // shell command, so SQL strings use single quotes. Trailing newlines are stripped, so a
  // one-value query returns just the value, e.g. "1".
  static std::string Sql(const std::string& statements) {
    int rc = 0;
    std::string out = quarvel_testing::Shell(
        "sqlite3 -cmd '.timeout 5000' '" + (child_->dir / "data" / "mirelo.db").string() +
            "' \"" + statements + "\"",
        &rc);
    EXPECT_EQ(rc, 0) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  static std::string UserID(const std::string& name) {
    return Sql("SELECT user_id FROM local_credentials WHERE username = '" + name + "'");
  }
  // Counts admin_audit_log rows straight from the database, independent of the audit endpoint;
  // std::stoi throws if the query printed nothing.
  static int AuditRows() { return std::stoi(Sql("SELECT COUNT(1) FROM admin_audit_log")); }

  // An empty who means the root operator; pass another cookie line to act as someone else.
  static HttpReply Get(const std::string& path, const std::string& who = "") {
    return Call(child_->port, "GET", path, who.empty() ? *root_ : who);
  }
  // origin is appended after the cookie: pass "" to send no Origin, or another header to exercise
  // the page check.
  static HttpReply Post(const std::string& path, const std::string& body = "",
                        const std::string& origin = kOrigin, const std::string& who = "") {
    return Call(child_->port, "POST", path, (who.empty() ? *root_ : who) + origin, body);
  }

  // Allocated once per suite and shared by every test in it.
  static inline Child* child_ = nullptr;
  static inline std::string* root_ = nullptr;
};

// The seed gives three accounts (installation, cust, waiting) and three users (root, member,
// carol).
TEST_F(OperatorConsoleE2ETest, EveryViewAnswers) {
  json overview = Get("/api/v1/admin/overview").JSON();
  EXPECT_EQ(overview["deployment"], "shared");
  EXPECT_EQ(overview["shared"], true);
  EXPECT_EQ(overview["accounts"], 3);
  EXPECT_EQ(overview["users"], 3);

  // The search matches CAROL to carol's account regardless of case, and a non-numeric per_page
  // falls back to 25.
  HttpReply list = Get("/api/v1/admin/accounts?q=CAROL&per_page=abc");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.JSON()["total"], 1);
  EXPECT_EQ(list.JSON()["per_page"], 25);
  EXPECT_EQ(list.JSON()["accounts"][0]["id"], "cust");
  // With no account disabled the filter returns an empty array, while 'active' is not a known
  // filter value and is refused with 400.
  EXPECT_EQ(Get("/api/v1/admin/accounts?state=disabled").JSON()["accounts"], json::array());
  ExpectError(Get("/api/v1/admin/accounts?state=active"), 400, "Unknown account filter.");
  // With 3 accounts and 2 per page, page 2 holds the single remaining account while total still
  // counts all 3.
  json paged = Get("/api/v1/admin/accounts?page=2&per_page=2").JSON();
  EXPECT_EQ(paged["accounts"].size(), 1u);
  EXPECT_EQ(paged["total"], 3);

  // Each sub-view of an account is paired with a key its reply must contain; the same suffix on
  // the unknown account id must answer 400.
  const struct {
    std::string sub, key;
  } views[] = {{"", "kind_label"},      {"/users", "users"},   {"/jobs", "jobs"},
               {"/connections", "sources"}, {"/tokens", "tokens"}, {"/activity", "activity"}};
  for (const auto& v : views) {
    HttpReply r = Get("/api/v1/admin/accounts/cust" + v.sub);
    ASSERT_EQ(r.status, 200) << v.sub << " " << r.body;
    EXPECT_TRUE(r.JSON().contains(v.key)) << v.sub << " " << r.body;
    ExpectError(Get("/api/v1/admin/accounts/nope" + v.sub), 400,
                "The account could not be found.");
  }
  EXPECT_EQ(Get("/api/v1/admin/accounts/cust/users").JSON()["users"][0]["username"], "carol");
  EXPECT_EQ(Get("/api/v1/admin/audit").status, 200);
}

// Carol's session and a bearer token are made first so the test can see disabling her and revoking
// the token take effect on the very next request.
TEST_F(OperatorConsoleE2ETest, ChangesAreAuditedOnceAndTakeEffect) {
  const std::string carol = UserID("carol");
  const std::string member = UserID("member");
  const std::string root = UserID(kAdmin);
  std::string carol_session = SignIn(child_->port, "carol", kUserPassword);
  ASSERT_FALSE(carol_session.empty());
  HttpReply token = Call(child_->port, "POST", "/api/v1/account/tokens", carol_session,
                         json{{"name", "ci"}, {"scopes", {"account:read"}}}.dump());
  ASSERT_EQ(token.status, 201) << token.body;
  const std::string token_id = token.JSON()["id"];
  const std::string bearer = "Authorization: Bearer " +
                             token.JSON()["token"].get<std::string>() + "\r\n";
  ASSERT_EQ(Call(child_->port, "GET", "/api/v1/auth/me", bearer).status, 200);

  // Performs one change as root and requires a reply of exactly {"ok":true} and exactly one new
  // audit row. The newest entry filtered by action and account must name root as actor and the
  // account as target, and the same action must head that account's activity feed.
  auto change = [&](const std::string& path, const std::string& body, const std::string& action,
                    const std::string& account) {
    const int before = AuditRows();
    HttpReply r = Post(path, body);
    ASSERT_EQ(r.status, 200) << path << " " << r.body;
    EXPECT_EQ(r.JSON(), json({{"ok", true}}));
    EXPECT_EQ(AuditRows(), before + 1) << path;
    json audit = Get("/api/v1/admin/audit?action=" + action + "&account_id=" + account +
                     "&per_page=1").JSON();
    ASSERT_FALSE(audit["entries"].empty()) << action;
    const json& row = audit["entries"][0];
    EXPECT_EQ(row["actor_user_id"], root);
    EXPECT_EQ(row["actor_username"], kAdmin);
    EXPECT_EQ(row["target_account_id"], account);
    EXPECT_EQ(Get("/api/v1/admin/accounts/" + account + "/activity").JSON()["activity"][0]["kind"],
              action);
  };

  // The disable endpoint ignores its body; afterwards carol's existing session answers 401.
  change("/api/v1/admin/users/" + carol + "/disable", "{\"ignored\":1}", "user_disabled", "cust");
  EXPECT_EQ(Call(child_->port, "GET", "/api/v1/auth/me", carol_session).status, 401);
  change("/api/v1/admin/users/" + carol + "/enable", "", "user_enabled", "cust");

  // Revocation makes the bearer header fail at once, and the token list then marks it revoked.
  change("/api/v1/admin/accounts/cust/tokens/" + token_id + "/revoke", "", "token_revoked",
         "cust");
  EXPECT_EQ(Call(child_->port, "GET", "/api/v1/auth/me", bearer).status, 401);
  json tokens = Get("/api/v1/admin/accounts/cust/tokens").JSON();
  EXPECT_EQ(tokens["tokens"][0]["revoked"], true);

  // Disabling the account blocks its user's sign-in, and the audit row records status before and
  // after as single-field objects.
  change("/api/v1/admin/accounts/cust/disable", "", "account_disabled", "cust");
  EXPECT_TRUE(SignIn(child_->port, "carol", kUserPassword).empty());
  json row = Get("/api/v1/admin/audit?action=account_disabled").JSON()["entries"][0];
  EXPECT_EQ(row["before"], json({{"status", "active"}}));
  EXPECT_EQ(row["after"], json({{"status", "disabled"}}));
  change("/api/v1/admin/accounts/cust/enable", "", "account_enabled", "cust");
  EXPECT_FALSE(SignIn(child_->port, "carol", kUserPassword).empty());

  // The superadmin flag is installation-wide, so it is audited against the 'installation' account.
  // The grant body spells the key 'Enabled' yet still grants, so the key is matched without regard
  // to case.
  change("/api/v1/admin/users/" + member + "/superadmin", "{\"Enabled\":true}",
         "superadmin_granted", "installation");
  change("/api/v1/admin/users/" + member + "/superadmin", "{\"enabled\":false}",
         "superadmin_revoked", "installation");
  row = Get("/api/v1/admin/audit?action=superadmin_revoked").JSON()["entries"][0];
  EXPECT_EQ(row["target_user_id"], member);
  EXPECT_EQ(row["before"], json({{"is_superadmin", true}}));
}

// A pending account made by sign-up gets a new link from the operator: the
// sink receives a second mail with another link, and the change is audited.
TEST_F(OperatorConsoleE2ETest, ResendDeliversANewLink) {
  const int port = child_->port;
  // Sign-up creates a pending account and sends the first verification mail, which the sink saves
  // as 1.eml.
  HttpReply signed_up = Call(port, "POST", "/api/v1/auth/signup", "",
                             json{{"email", "dora@example.org"}, {"password", kUserPassword}}.dump());
  ASSERT_EQ(signed_up.status, 200) << signed_up.body;
  std::string account = Sql(
      "SELECT u.account_id FROM users u JOIN local_credentials c ON c.user_id = u.id"
      " WHERE c.username = 'dora@example.org'");
  // The account id is trimmed of any trailing whitespace Sql's newline trim leaves, so it can go
  // into the path.
  while (!account.empty() && std::isspace(static_cast<unsigned char>(account.back()))) {
    account.pop_back();
  }
  ASSERT_FALSE(account.empty());
  const fs::path messages((*sink)["PEER_MESSAGES"]);
  // Returns the 40 characters starting at 'token=' in the nth mail the sink saved, or empty when
  // no such text is found; comparing these slices from two mails tells whether the links differ.
  auto link = [&](int n) {
    const std::string mail = quarvel_testing::ReadFile(messages / (std::to_string(n) + ".eml"));
    const size_t at = mail.find("token=");
    return at == std::string::npos ? std::string() : mail.substr(at, 40);
  };
  ASSERT_FALSE(link(1).empty());
  // The resend must add exactly one audit row.
  const int rows = AuditRows();
  HttpReply resent = Post("/api/v1/admin/accounts/" + account + "/resend-verification", "", kOrigin,
                          *root_);
  ASSERT_EQ(resent.status, 200) << resent.body;
  EXPECT_EQ(resent.JSON()["ok"], true);
  ASSERT_FALSE(link(2).empty()) << "no second mail at the sink";
  EXPECT_NE(link(2), link(1));
  EXPECT_EQ(AuditRows(), rows + 1);
}

// Every refusal must leave the audit count, the installation account's status and root's
// superadmin flag as they were.
TEST_F(OperatorConsoleE2ETest, RefusalsChangeNothing) {
  const std::string root = UserID(kAdmin);
  const std::string member_session = SignIn(child_->port, "member", kUserPassword);
  ASSERT_FALSE(member_session.empty());
  // Root's own token, used below to show that a bearer token cannot open the console even for a
  // superadmin.
  HttpReply token = Call(child_->port, "POST", "/api/v1/account/tokens", *root_,
                         json{{"name", "ops"}, {"scopes", {"account:read"}}}.dump());
  ASSERT_EQ(token.status, 201) << token.body;
  const std::string bearer = "Authorization: Bearer " +
                             token.JSON()["token"].get<std::string>() + "\r\n";
  const int before = AuditRows();
  const std::string disable_cust = "/api/v1/admin/accounts/cust/disable";
  // Each case sends one POST, as member or root, with its own headers in place of the default
  // Origin. A wrong page is refused even for a member, ahead of the role check; the Origin must
  // match the public URL including its port, and a present Origin wins over a matching Referer.
  // The operator may not disable their own account or user or drop their own flag, an empty flag
  // body is unreadable, and state checks refuse enabling an active account or resending for one
  // not pending.
  const struct {
    std::string name, path, body, headers;
    bool as_member;
    int status;
    std::string message;
  } cases[] = {
      {"member", disable_cust, "", kOrigin, true, 403, "Administrator access is required."},
      {"member, foreign page", disable_cust, "", "Origin: https://evil.example\r\n", true, 403,
       "This request is not allowed."},
      {"other port", disable_cust, "", "Origin: https://console.example.test:8443\r\n", false,
       403, "This request is not allowed."},
      {"no origin", disable_cust, "", "", false, 403, "This request is not allowed."},
      {"origin beats referer", disable_cust, "",
       "Origin: https://evil.example\r\nReferer: https://console.example.test/admin\r\n", false,
       403, "This request is not allowed."},
      {"own account", "/api/v1/admin/accounts/installation/disable", "", kOrigin, false, 403,
       "This action is not permitted."},
      {"self", "/api/v1/admin/users/" + root + "/disable", "", kOrigin, false, 403,
       "This action is not permitted."},
      {"own flag", "/api/v1/admin/users/" + root + "/superadmin", "{\"enabled\":false}", kOrigin,
       false, 403, "This action is not permitted."},
      {"no flag", "/api/v1/admin/users/" + root + "/superadmin", "{}", kOrigin, false, 400,
       "The request JSON could not be read."},
      {"enable active", "/api/v1/admin/accounts/cust/enable", "", kOrigin, false, 400,
       "The account state changed; refresh and try again."},
      {"resend active", "/api/v1/admin/accounts/cust/resend-verification", "", kOrigin, false,
       400, "This account is not pending verification."},
  };
  for (const auto& c : cases) {
    HttpReply r = Post(c.path, c.body, c.headers, c.as_member ? member_session : *root_);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.JSON()["error"]["message"], c.message) << c.name;
  }
  // A matching Referer without Origin passes the page check.
  ExpectError(Post("/api/v1/admin/accounts/cust/enable", "",
                   "Referer: https://console.example.test/admin\r\n"),
              400, "The account state changed; refresh and try again.");
  // A bearer token is refused for the console even on a GET, with the message about browser
  // sessions.
  ExpectError(Call(child_->port, "GET", "/api/v1/admin/overview", bearer), 403,
              "Creating and revoking API tokens requires a browser session.");
  ExpectError(Get("/api/v1/admin/overview", member_session), 403,
              "Administrator access is required.");
  // Only the audit log and the two protected rows are rechecked; each case above touched nothing
  // else it could have changed.
  EXPECT_EQ(AuditRows(), before);
  EXPECT_EQ(Sql("SELECT status FROM accounts WHERE id = 'installation'"), "active");
  EXPECT_EQ(Sql("SELECT is_superadmin FROM users WHERE id = '" + root + "'"), "1");
}

// Without a public URL the server runs onsite: views still answer, but both changes are refused by
// the page check even with a loopback Origin. This test starts and stops its own server and
// directory, apart from the suite's.
TEST(OperatorConsoleWithoutPublicURL, RefusesEveryChangeButServesViews) {
  Child c;
  ASSERT_TRUE(StartChild(c, "quarvel-operator-onsite", false));
  const std::string root = Operator(c.port);
  ASSERT_FALSE(root.empty());
  HttpReply view = Call(c.port, "GET", "/api/v1/admin/overview", root);
  EXPECT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(view.JSON()["deployment"], "onsite");
  EXPECT_EQ(Call(c.port, "GET", "/api/v1/admin/accounts/installation/users", root).status, 200);
  for (const char* path : {"/api/v1/admin/accounts/installation/disable",
                           "/api/v1/admin/accounts/installation/enable"}) {
    ExpectError(Call(c.port, "POST", path, root + "Origin: http://127.0.0.1\r\n"), 403,
                "This request is not allowed.");
  }
  quarvel_testing::StopServer(c.pid);
  fs::remove_all(c.dir);
}

}  // namespace
