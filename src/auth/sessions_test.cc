// Sessions that let the wrong caller in, or outlive their end.
#include "auth/test_fixture.h"

#include "auth/cookies.h"
#include "auth/crypto.h"

namespace mirelo::auth {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::kPassword;

class SessionsTest : public testing::ServiceTest {};

// The generic refusal text, shared by wrong passwords, unknown names and unexpected account
// states.
constexpr const char* kBadLogin = "Invalid username or password.";

TEST_F(SessionsTest, SignInAnswersAndCookie) {
  MakeUser("alice");
  Exec("UPDATE users SET email = 'alice@example.org'");
  const auto now = clock_.Now();
  // Leading and trailing spaces and a different case still match, because the lookup trims and
  // compares case-insensitively.
  auto r = svc_->Login("  ALICE ", kPassword);
  ASSERT_TRUE(r) << r.error().Text();
  const Principal& p = r->principal;
  EXPECT_EQ(p.username, "ALICE");  // as typed, trimmed
  // Email is empty at sign-in because CreateSession does not set it. It appears only on later
  // requests.
  EXPECT_EQ(p.email, "");
  EXPECT_EQ(p.auth_method, "session");
  EXPECT_EQ(p.channel, "standalone");
  EXPECT_EQ(p.account_status, "active");
  EXPECT_EQ(p.session_id, HashToken(r->token));
  // The raw token handed to the client is 64 characters, and the principal's session id is its
  // digest, never the token itself.
  EXPECT_EQ(r->token.size(), 64u);
  // The fixture's lifetime is 24 h, so the expiry is exactly that far past the clock at sign-in.
  EXPECT_EQ(r->expires_at, now + 24h);
  // Max-Age 86400 is the 24 h lifetime in seconds. The Expires text is the same instant in HTTP
  // date form.
  EXPECT_EQ(r->set_cookie,
            "mirelo_session=" + r->token +
                "; Path=/; Expires=Wed, 16 Dec 2026 10:00:01 GMT;"
                " Max-Age=86400; HttpOnly; Secure; SameSite=Lax");
  // Clearing sets an empty value, a zero Max-Age and an Expires at the epoch, with the same flags
  // as the session cookie.
  EXPECT_EQ(svc_->ClearAnonymousCookie(),
            "mirelo_anon=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT;"
            " Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  // Only the token's digest is stored.
  EXPECT_EQ(Count("SELECT COUNT(1) FROM sessions WHERE id = ?", HashToken(r->token)), 1);
  // Looking up the raw token as an id finds nothing.
  EXPECT_EQ(Count("SELECT COUNT(1) FROM sessions WHERE id = ?", r->token), 0);

  // Later requests show the stored name and the e-mail.
  auto again = WithCookie("mirelo_session=" + r->token);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->username, "alice");
  EXPECT_EQ(again->email, "alice@example.org");
  EXPECT_EQ(again->session_id, p.session_id);
}

// Every refusal costs exactly one derivation, so the answer time does not
// tell whether the name exists; the password is checked before any state of
// the user or account shows.
TEST_F(SessionsTest, SignInRefusals) {
  MakeUser("alice");
  MakeUser("dora");
  Exec("UPDATE users SET disabled_at = '2026-12-01T00:00:00Z' WHERE id ="
       " (SELECT user_id FROM local_credentials WHERE username = 'dora')");
  // Besides the plain wrong-password and unknown-name cases, this setup has a disabled user, an
  // account pending verification, a disabled account, and a user whose stored hash cannot be read.
  MakeAccount("acc-pending", "pending_verification");
  MakeUser("penny", "admin", "acc-pending");
  MakeAccount("acc-off", "disabled");
  MakeUser("otto", "admin", "acc-off");
  MakeUser("hank");
  Exec("UPDATE local_credentials SET password_hash = '$argon2id$v=19$bad'"
       " WHERE username = 'hank'");
  struct Case {
    std::string name;
    std::string password;
    std::string code;
    std::string message;
    uint64_t derivations;
  };
  // Each row gives the expected error code, message and number of derivations. The correct
  // password reveals the user's or account's state. A wrong password for the same user gives only
  // the generic refusal.
  const Case cases[] = {
      {"alice", "wrong-password-1", "auth_failed", kBadLogin, 1},
      {"nobody", kPassword, "auth_failed", kBadLogin, 1},
      {"", kPassword, "auth_failed", kBadLogin, 1},
      {"dora", kPassword, "auth_failed", "This account is disabled.", 1},
      {"dora", "wrong-password-1", "auth_failed", kBadLogin, 1},
      {"penny", kPassword, "account_pending",
       "Verify your email to activate your account.", 1},
      {"penny", "wrong-password-1", "auth_failed", kBadLogin, 1},
      {"otto", kPassword, "auth_failed", "This account is disabled.", 1},
      {"hank", kPassword, "auth_failed", kBadLogin, 0},  // unreadable hash
  };
  for (const Case& c : cases) {
    const uint64_t before = Derivations();
    EXPECT_REFUSED(svc_->Login(c.name, c.password), c.code, c.message);
    // Counted per case, so a second derivation, or a missing one for an unknown name, shows up
    // under that name.
    EXPECT_EQ(Derivations() - before, c.derivations) << c.name;
  }
  // No refusal may leave a session behind.
  EXPECT_EQ(Count("SELECT COUNT(1) FROM sessions"), 0);
  const uint64_t before = Derivations();
  ASSERT_TRUE(svc_->Login("alice", kPassword));
  EXPECT_EQ(Derivations() - before, 1u);
}

// Walks through the renewal window and the expiry instant. Each step advances the fake clock and
// makes one cookie request.
TEST_F(SessionsTest, RenewalAndExpiryBoundaries) {
  MakeUser("alice");
  Principal p;
  const std::string cookie = SignIn("alice", &p);
  const std::string signed_in = timex::Format(clock_.Now());
  auto row = [&](const char* col) {
    return Text(std::string("SELECT ") + col + " FROM sessions WHERE id = ?", p.session_id);
  };
  clock_.Advance(30s);
  ASSERT_TRUE(WithCookie(cookie));
  // 30 s after sign-in the stored last_seen_at is unchanged.
  EXPECT_EQ(row("last_seen_at"), signed_in);  // nothing written within a minute
  clock_.Advance(30s);
  ASSERT_TRUE(WithCookie(cookie));
  EXPECT_EQ(row("last_seen_at"), signed_in);  // exactly 60 s: still nothing
  clock_.Advance(1s);
  ASSERT_TRUE(WithCookie(cookie));
  // At 61 s the strict comparison passes, so both last_seen_at and expires_at move, to now and now
  // + 24 h.
  EXPECT_EQ(row("last_seen_at"), timex::Format(clock_.Now()));
  EXPECT_EQ(row("expires_at"), timex::Format(clock_.Now() + 24h));

  // At the expiry the session still holds; a moment later it is gone.
  clock_.Set(*timex::Parse(row("expires_at")));
  // At the expiry instant the request still passes. Since far more than a minute has passed, it
  // also pushes expires_at a further 24 h out.
  ASSERT_TRUE(WithCookie(cookie));  // renews: a minute has passed
  // Reads the renewed expiry and goes 1 ns past it. The expiry check comes before renewal, so the
  // session is dropped.
  clock_.Set(*timex::Parse(row("expires_at")) + 1ns);
  EXPECT_REFUSED(WithCookie(cookie), "unauthorized", "Sign in to continue.");
  // The refused session's row was deleted.
  EXPECT_EQ(Count("SELECT COUNT(1) FROM sessions"), 0);
  // A second attempt finds no row at all and gets the same message.
  EXPECT_REFUSED(WithCookie(cookie), "unauthorized", "Sign in to continue.");
}

// Sessions are checked against the user and account on every request, not only at sign-in.
TEST_F(SessionsTest, SessionOfDisabledOrInactiveUserEnds) {
  MakeUser("alice");
  MakeAccount("acc", "active");
  const Principal bob = MakeUser("bob", "admin", "acc");
  const std::string a = SignIn("alice");
  const std::string b = SignIn("bob");
  // Disables every user except bob, so alice's next request ends her session with the disabled
  // message.
  Exec("UPDATE users SET disabled_at = '2026-12-15T10:00:00Z'"
       " WHERE id <> ?", bob.user_id);
  EXPECT_REFUSED(WithCookie(a), "unauthorized", "This account is disabled.");
  // A non-active, non-disabled account status gives the plain sign-in message.
  Exec("UPDATE accounts SET status = 'pending_verification' WHERE id = 'acc'");
  EXPECT_REFUSED(WithCookie(b), "unauthorized", "Sign in to continue.");
  // Both refused sessions were deleted.
  EXPECT_EQ(Count("SELECT COUNT(1) FROM sessions"), 0);
}

// Each case pairs an Authorization header with a Cookie header. An empty message means the request
// must succeed.
TEST_F(SessionsTest, HeaderRules) {
  MakeUser("alice");
  const std::string cookie = SignIn("alice");
  struct Case {
    std::string authorization;
    std::string cookie;
    std::string message;  // empty: signed in
  };
  // Any non-blank Authorization that is not an accepted access token is refused with the token
  // message, even alongside a valid cookie. A blank cookie value or an unknown token gets the
  // sign-in message.
  const Case cases[] = {
      {"", cookie, ""},
      {"", "other=1; " + cookie, ""},
      {"Basic YTpi", cookie, "Invalid or missing API token."},
      {"Bearer abcdef", cookie, "Invalid or missing API token."},
      {"Bearer", cookie, "Invalid or missing API token."},
      {"bearer qvp_short", cookie, "Invalid or missing API token."},
      {"", "mirelo_session=   ", "Sign in to continue."},
      {"", "mirelo_session=" + std::string(64, '0'), "Sign in to continue."},
      {"", "", "Sign in to continue."},
      {"   ", cookie, ""},  // a blank header is no header
  };
  for (const Case& c : cases) {
    auto r = svc_->AuthenticateRequest({.authorization = c.authorization, .cookie = c.cookie});
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.authorization << " | " << c.cookie;
    } else {
      EXPECT_REFUSED(r, "unauthorized", c.message);
    }
  }
}

// Two sign-ins by one user make two sessions. Signing out with one cookie deletes only the row for
// that token.
TEST_F(SessionsTest, SignOutEndsOnlyItsSession) {
  MakeUser("alice");
  const std::string one = SignIn("alice");
  const std::string two = SignIn("alice");
  EXPECT_EQ(svc_->Logout(one),
            "mirelo_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT;"
            " Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  EXPECT_FALSE(WithCookie(one));
  EXPECT_TRUE(WithCookie(two));
  // Without a session cookie there is nothing to delete, and the same expired cookie is still
  // returned.
  EXPECT_EQ(svc_->Logout(""), svc_->Logout("a=b"));
}

// Covers the order of checks, which sessions and tokens survive a change, and the user without a
// local password.
TEST_F(SessionsTest, ChangePassword) {
  const Principal alice = MakeUser("alice");
  Exec("UPDATE local_credentials SET must_change_password = 1");
  Principal here;
  const std::string mine = SignIn("alice", &here);
  EXPECT_TRUE(here.must_change_password);
  const std::string elsewhere = SignIn("alice");
  auto token = svc_->CreateToken(alice.user_id, {.name = "ci", .scopes = {"jobs:read"}});
  ASSERT_TRUE(token);

  uint64_t before = Derivations();
  // Nine characters, below the minimum of ten. This is refused even though the current password is
  // also wrong.
  EXPECT_REFUSED(svc_->ChangePassword(alice.user_id, "wrong", "123456789", here.session_id),
                 "invalid_parameter", "Password must be at least 10 characters.");
  EXPECT_EQ(Derivations(), before);  // refused before any check
  EXPECT_REFUSED(svc_->ChangePassword(alice.user_id, "wrong-password-1", "new-password-22",
                                      here.session_id),
                 "auth_failed", "Current password is incorrect.");
  // here.session_id is passed as the session to keep.
  ASSERT_TRUE(svc_->ChangePassword(alice.user_id, kPassword, "new-password-22", here.session_id));

  // The caller's own session and the access token stay; the other session ends.
  auto me = WithCookie(mine);
  ASSERT_TRUE(me);
  // The kept session now reports false, because the change cleared the flag.
  EXPECT_FALSE(me->must_change_password);
  EXPECT_FALSE(WithCookie(elsewhere));
  // Access tokens are not sessions, so the change leaves them working.
  EXPECT_TRUE(svc_->AuthenticatePAT(token->token));
  EXPECT_FALSE(svc_->Login("alice", kPassword));
  EXPECT_TRUE(svc_->Login("alice", "new-password-22"));

  // This user has no local_credentials row, so ChangePassword finds nothing to verify.
  Exec("INSERT INTO users (id, display_name, role, created_at, updated_at)"
       " VALUES ('nocred', 'No Cred', 'member', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  EXPECT_REFUSED(svc_->ChangePassword("nocred", kPassword, "new-password-22"),
                 "invalid_parameter", "This account has no local password.");
}

// Expiries are compared as times: a stamp without a fraction is earlier
// than one a half second later even though its text sorts after it.
TEST_F(SessionsTest, ExpireSessionsComparesTimes) {
  const Principal alice = MakeUser("alice");
  // The clock sits half a second past a whole second. The rows below straddle that instant, and
  // some of them have no fraction at all.
  clock_.Set(At("2026-12-15T12:00:00.5Z"));
  // Rows named gone-* expire strictly before now. kept-1 expires exactly at now, and the strict
  // comparison keeps it.
  const char* rows[][2] = {
      {"gone-1", "2026-12-15T11:59:59Z"},
      {"gone-2", "2026-12-15T12:00:00Z"},
      {"gone-3", "2026-12-15T12:00:00.4999Z"},
      {"kept-1", "2026-12-15T12:00:00.5Z"},
      {"kept-2", "2026-12-15T12:00:01Z"},
      {"kept-3", "2026-12-16T00:00:00Z"},
  };
  for (const auto& r : rows) {
    Exec("INSERT INTO sessions (id, user_id, expires_at, created_at, last_seen_at)"
         " VALUES (?, ?, ?, '2026-12-15T00:00:00Z', '2026-12-15T00:00:00Z')",
         r[0], alice.user_id, r[1]);
  }
  ASSERT_TRUE(svc_->ExpireSessions());
  auto left = db_->Query("SELECT id FROM sessions ORDER BY id");
  ASSERT_TRUE(left);
  std::vector<std::string> ids;
  for (const auto& r : *left) ids.push_back(r.Text(0));
  // Ordered by id, so the result does not depend on insertion order.
  EXPECT_EQ(ids, (std::vector<std::string>{"kept-1", "kept-2", "kept-3"}));
}

TEST(ServiceOptions, LifetimeIsAtLeastOneHour) {
  auto db = appdb::Conn::Open(":memory:");
  ASSERT_TRUE(db);
  // A requested 30 min lifetime is raised to the one-hour minimum.
  auto svc = Service::New(**db, {.session_ttl = 30min});
  ASSERT_TRUE(svc);
  EXPECT_EQ((*svc)->session_ttl(), std::chrono::hours(1));
  (*svc)->SetPublicURL("  https://q.example.org///  ");
  EXPECT_EQ((*svc)->public_url(), "https://q.example.org");
}

}  // namespace
}  // namespace mirelo::auth
