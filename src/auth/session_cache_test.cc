// Sessions answered from memory that outlive a change they depend on.
//
// Each case first proves the session twice, so the second answer already
// comes from the cache, then changes what the session depends on and
// expects the very next request to see the change.
#include <filesystem>
#include <functional>

#include "appdb/sqlite.h"
#include "auth/test_fixture.h"

namespace mirelo::auth {
namespace {

using namespace std::chrono_literals;
using testing::kPassword;

class SessionCacheTest : public testing::ServiceTest {
 protected:
  // Proves the session until it is served from memory.
  void Warm(const std::string& cookie) {
    ASSERT_TRUE(WithCookie(cookie));
    ASSERT_TRUE(WithCookie(cookie));
  }

  // A second connection to the same file: what another process, such as
  // `quarvel admin reset-password`, writes through.
  std::unique_ptr<appdb::Conn> Outsider() {
    auto conn = appdb::Conn::Open((dir_ / "mirelo.db").string());
    EXPECT_TRUE(conn) << conn.error().Text();
    return conn ? std::move(*conn) : nullptr;
  }
};

TEST_F(SessionCacheTest, SignOutAndPasswordChangeEndTheSessionAtOnce) {
  const Principal alice = MakeUser("alice");
  const std::string a = SignIn("alice");
  const std::string b = SignIn("alice");
  Principal kept;
  const std::string c = SignIn("alice", &kept);
  Warm(a);
  Warm(b);
  Warm(c);

  svc_->Logout(a);
  EXPECT_REFUSED(WithCookie(a), "unauthorized", "Sign in to continue.");
  ASSERT_TRUE(WithCookie(b));

  ASSERT_TRUE(svc_->ChangePassword(alice.user_id, kPassword, "another-long-password",
                                   kept.session_id));
  EXPECT_REFUSED(WithCookie(b), "unauthorized", "Sign in to continue.");
  ASSERT_TRUE(WithCookie(c));
}

TEST_F(SessionCacheTest, ChangesThroughTheServiceShowOnTheNextRequest) {
  const Principal alice = MakeUser("alice");
  const std::string a = SignIn("alice");
  Warm(a);
  ASSERT_TRUE(svc_->UpdateDisplayName(alice.user_id, "Alice A."));
  auto p = WithCookie(a);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->display_name, "Alice A.");
  ASSERT_TRUE(svc_->SetOnboardingTourVersion(alice.user_id, 4));
  p = WithCookie(a);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->onboarding_tour_version, 4);
  ASSERT_TRUE(svc_->SetUserDisabled(alice.user_id, true));
  EXPECT_REFUSED(WithCookie(a), "unauthorized", "Sign in to continue.");
}

TEST_F(SessionCacheTest, WritesOfAnotherProcessShowOnTheNextRequest) {
  struct Case {
    const char* name;
    const char* sql;  // ?1 is the user id
    const char* refusal;  // empty: still signed in, and check holds
    std::function<void(const Principal&)> check;
  };
  const Case cases[] = {
      {"session deleted", "DELETE FROM sessions WHERE user_id = ?1",
       "Sign in to continue.", nullptr},
      {"session expired",
       "UPDATE sessions SET expires_at = '2026-12-15T09:00:00Z' WHERE user_id = ?1",
       "Sign in to continue.", nullptr},
      {"user disabled",
       "UPDATE users SET disabled_at = '2026-12-15T10:00:00Z' WHERE id = ?1",
       "This account is disabled.", nullptr},
      {"account disabled",
       "UPDATE accounts SET status = 'disabled'"
       " WHERE id = (SELECT account_id FROM users WHERE id = ?1)",
       "This account is disabled.", nullptr},
      {"role", "UPDATE users SET role = 'admin' WHERE id = ?1", "",
       [](const Principal& p) { EXPECT_EQ(p.role, "admin"); }},
      {"superadmin", "UPDATE users SET is_superadmin = 1 WHERE id = ?1", "",
       [](const Principal& p) { EXPECT_TRUE(p.is_superadmin); }},
      {"e-mail", "UPDATE users SET email = 'new@example.org' WHERE id = ?1", "",
       [](const Principal& p) { EXPECT_EQ(p.email, "new@example.org"); }},
      {"username", "UPDATE local_credentials SET username = 'alicia' WHERE user_id = ?1", "",
       [](const Principal& p) { EXPECT_EQ(p.username, "alicia"); }},
      {"must change password",
       "UPDATE local_credentials SET must_change_password = 1 WHERE user_id = ?1", "",
       [](const Principal& p) { EXPECT_TRUE(p.must_change_password); }},
  };
  auto outsider = Outsider();
  ASSERT_NE(outsider, nullptr);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case its own user, in its own account so disabling it spares
    // the rest.
    const std::string account = MakeAccount("acc" + std::to_string(n), "active");
    const std::string name = "user" + std::to_string(n++);
    const Principal user = MakeUser(name, "member", account);
    const std::string cookie = SignIn(name);
    Warm(cookie);
    ASSERT_TRUE(outsider->Exec(c.sql, user.user_id));
    auto p = WithCookie(cookie);
    if (*c.refusal != '\0') {
      EXPECT_REFUSED(p, "unauthorized", c.refusal);
      continue;
    }
    ASSERT_TRUE(p) << p.error().Text();
    c.check(*p);
  }
}

TEST_F(SessionCacheTest, RenewalStillWritesOnceAMinute) {
  MakeUser("alice");
  Principal p;
  const std::string cookie = SignIn("alice", &p);
  Warm(cookie);
  const std::string signed_in = Text("SELECT last_seen_at FROM sessions WHERE id = ?", p.session_id);
  clock_.Advance(60s);
  ASSERT_TRUE(WithCookie(cookie));
  EXPECT_EQ(Text("SELECT last_seen_at FROM sessions WHERE id = ?", p.session_id), signed_in);
  clock_.Advance(1s);
  ASSERT_TRUE(WithCookie(cookie));
  const std::string renewed = timex::Format(clock_.Now());
  EXPECT_EQ(Text("SELECT last_seen_at FROM sessions WHERE id = ?", p.session_id), renewed);
  // The renewed session is served from memory again, and the next
  // renewal comes a minute after this one.
  clock_.Advance(60s);
  ASSERT_TRUE(WithCookie(cookie));
  EXPECT_EQ(Text("SELECT last_seen_at FROM sessions WHERE id = ?", p.session_id), renewed);
  clock_.Advance(1s);
  ASSERT_TRUE(WithCookie(cookie));
  EXPECT_EQ(Text("SELECT last_seen_at FROM sessions WHERE id = ?", p.session_id),
            timex::Format(clock_.Now()));
}

}  // namespace
}  // namespace mirelo::auth
