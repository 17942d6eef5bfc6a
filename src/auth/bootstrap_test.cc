// Installations left without an administrator or superadmin, or given a second one.
#include "auth/test_fixture.h"

#include <nlohmann/json.hpp>

#include "logx/logx.h"

namespace mirelo::auth {
namespace {

using testing::kPassword;

// Adds a log capture to the service fixture so each test can check what the bootstrap and grant
// calls logged.
class BootstrapTest : public testing::ServiceTest {
 protected:
  // A logger tied to capture_. Tests pass it to every bootstrap and grant call so their lines show
  // up in Log().
  std::shared_ptr<logx::Logger> Recorder() { return capture_.logger(); }
  // The lines logged so far, without the time and the user ids.
  std::vector<std::string> Log() {
    std::vector<std::string> out;
    for (const std::string& line : capture_.Lines()) {
      // Each captured line must be JSON; nlohmann throws on a line that is not.
      nlohmann::json j = nlohmann::json::parse(line);
      std::string s = j["level"].get<std::string>() + " " + j["msg"].get<std::string>();
      if (j.contains("username")) s += " username=" + j["username"].get<std::string>();
      // INFO lines must carry a user_id and WARN lines must not. The id itself is kept out of s
      // because ids are random on each run.
      EXPECT_EQ(j.contains("user_id"), j["level"] == "INFO") << line;
      out.push_back(s);
    }
    return out;
  }
  logx::Capture capture_;
};

TEST_F(BootstrapTest, EmptyDatabaseGetsOneAdministrator) {
  // The surrounding spaces are trimmed, so the stored and logged name is "root". With false an
  // empty database needs an admin, so missing or bad settings are errors (see MissingSettings).
  auto p = svc_->BootstrapAdmin({.username = "  root ", .password = kPassword}, false, Recorder());
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->username, "root");
  EXPECT_EQ(p->display_name, "root");
  EXPECT_EQ(p->role, "admin");
  EXPECT_TRUE(p->is_superadmin);
  EXPECT_EQ(p->account_id, "installation");
  // The row check confirms the first admin is installation-wide, a superadmin, and must change the
  // password, which the login below also sees.
  EXPECT_EQ(Count("SELECT COUNT(1) FROM users u JOIN local_credentials c ON c.user_id = u.id"
                  " WHERE c.username = 'root' AND u.role = 'admin' AND u.is_superadmin = 1"
                  " AND c.must_change_password = 1 AND u.account_id = 'installation'"),
            1);
  EXPECT_EQ(Log(), (std::vector<std::string>{"INFO created bootstrap admin username=root"}));

  // The next start, whatever its settings, creates nobody.
  auto again = svc_->BootstrapAdmin({.username = "other", .password = kPassword}, false, Recorder());
  ASSERT_TRUE(again);
  // An empty user_id is how BootstrapAdmin reports that it created nobody.
  EXPECT_EQ(again->user_id, "");
  // Empty settings with false still succeed once a user exists: the "no users" error applies only
  // to an empty database.
  auto none = svc_->BootstrapAdmin({}, false, Recorder());
  EXPECT_TRUE(none);
  EXPECT_EQ(Count("SELECT COUNT(1) FROM users"), 1);

  // The first sign-in must change the password.
  auto login = svc_->Login("root", kPassword);
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->principal.must_change_password);
}

TEST_F(BootstrapTest, MissingSettings) {
  // An empty password counts as missing settings and gives the setup instructions, not a
  // password-rule error.
  auto off = svc_->BootstrapAdmin({.username = "root", .password = ""}, false, Recorder());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Text(),
            "no Mirelo users exist; set MIRELO_BOOTSTRAP_ADMIN_USERNAME and "
            "MIRELO_BOOTSTRAP_ADMIN_PASSWORD to create the first admin");
  // Nine characters, one under the ten-character minimum named in the error.
  auto short_pw = svc_->BootstrapAdmin({.username = "root", .password = "123456789"}, false,
                                       Recorder());
  ASSERT_FALSE(short_pw);
  EXPECT_EQ(short_pw.error().Text(),
            "bootstrap admin: Password must be at least 10 characters.");

  // Self sign-up: an installation may start empty.
  auto shared = svc_->BootstrapAdmin({}, true, Recorder());
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->user_id, "");
  // With no users there is no superadmin, so the grant pass only warns. The failed bootstrap calls
  // above logged nothing, so that warning is the only line.
  ASSERT_TRUE(svc_->ApplySuperAdminGrants({}, Recorder()));
  EXPECT_EQ(Count("SELECT COUNT(1) FROM users"), 0);
  EXPECT_EQ(Log(), (std::vector<std::string>{
                      "WARN no installation superadmin; grant one with "
                      "MIRELO_SUPERADMIN_USERNAMES or Admin"}));
}

TEST_F(BootstrapTest, GrantsByNameThenOldestInstallationAdmin) {
  const Principal alice = MakeUser("alice");
  const Principal bob = MakeUser("bob");
  // Names are matched after trimming and ignoring case, and the log shows the configured text
  // ("BOB"). The empty entry is skipped silently, and the unknown carol gives a warning, not a
  // failure.
  ASSERT_TRUE(svc_->ApplySuperAdminGrants({"alice", " BOB ", "", "carol"}, Recorder()));
  EXPECT_EQ(Count("SELECT COUNT(1) FROM users WHERE is_superadmin = 1"), 2);
  EXPECT_EQ(Log(), (std::vector<std::string>{"INFO granted superadmin username=alice",
                                            "INFO granted superadmin username=BOB",
                                            "WARN superadmin grant username not found username=carol"}));
  // With a superadmin in place and no names set, no row changes.
  const std::string before = Text("SELECT group_concat(updated_at) FROM users");
  // Moving the clock an hour ahead would show in updated_at on any write, so an unchanged
  // concatenation proves no row was touched.
  clock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(svc_->ApplySuperAdminGrants({}, Recorder()));
  EXPECT_EQ(Text("SELECT group_concat(updated_at) FROM users"), before);
}

TEST_F(BootstrapTest, InstallationSuperAdminFallback) {
  // A customer-account admin and a plain member are added to show that the fallback picks only
  // installation admins.
  MakeAccount("cust", "active");
  MakeUser("custadmin", "admin", "cust");
  MakeUser("member1");
  const Principal first = MakeUser("first", "admin");
  const Principal second = MakeUser("second", "admin");
  // Equal creation times: the smaller id wins.
  Exec("UPDATE users SET created_at = '2026-01-01T00:00:00Z' WHERE id IN (?, ?)",
       first.user_id, second.user_id);
  const std::string winner = std::min(first.user_id, second.user_id);
  ASSERT_TRUE(svc_->ApplySuperAdminGrants({}, Recorder()));
  EXPECT_EQ(Text("SELECT group_concat(id) FROM users WHERE is_superadmin = 1"), winner);

  // A database whose only superadmin is disabled gets no automatic grant.
  Exec("UPDATE users SET disabled_at = '2026-12-01T00:00:00Z' WHERE id = ?", winner);
  ASSERT_TRUE(svc_->ApplySuperAdminGrants({}, Recorder()));
  EXPECT_EQ(Count("SELECT COUNT(1) FROM users WHERE is_superadmin = 1"), 1);
}

TEST_F(BootstrapTest, SetSuperAdminFlag) {
  const Principal alice = MakeUser("alice");
  // A blank id is refused before any look-up; an unknown id gives "user not found".
  EXPECT_EQ(svc_->SetSuperAdminFlag("  ", true).error().Text(), "user id is required");
  EXPECT_EQ(svc_->SetSuperAdminFlag("nobody", true).error().Text(), "user not found");
  ASSERT_TRUE(svc_->SetSuperAdminFlag(alice.user_id, true));
  // Setting the flag a second time also succeeds.
  ASSERT_TRUE(svc_->SetSuperAdminFlag(alice.user_id, true));
  EXPECT_TRUE(svc_->PrincipalForUser(alice.user_id)->is_superadmin);
  ASSERT_TRUE(svc_->SetSuperAdminFlag(alice.user_id, false));
  EXPECT_FALSE(svc_->PrincipalForUser(alice.user_id)->is_superadmin);
}

}  // namespace
}  // namespace mirelo::auth
