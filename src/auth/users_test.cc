// Member changes that escape their guards or leave sessions behind.
#include "auth/test_fixture.h"

#include <nlohmann/json.hpp>

namespace mirelo::auth {
namespace {

using testing::kPassword;

// Refusal texts the tests compare exactly.
constexpr const char* kTaken = "That username is already taken.";
constexpr const char* kNotPermitted = "This action is not permitted.";

class UsersTest : public testing::ServiceTest {
 protected:
  // Records a failed lookup as a test failure and returns an empty AccountUser, so the test can go
  // on.
  AccountUser Member(const std::string& account, const std::string& id) {
    auto m = svc_->GetAccountUser(account, id);
    EXPECT_TRUE(m) << m.error().Text();
    return m ? *m : AccountUser{};
  }
  // Drops the returned user and keeps only the status, so edits fit the Status-returning table
  // cases.
  Status Edit(const std::string& account, const Principal& caller,
              const std::string& id, const AccountUserUpdate& update) {
    auto r = svc_->UpdateAccountUser(account, caller, id, update);
    if (!r) return Fail(r.error());
    return Ok();
  }
};

TEST_F(UsersTest, CreateUserDefaultsAndUniqueness) {
  // The username is trimmed to "Alice", the display name defaults to it, the role defaults to
  // member, the account to the installation, and the email to NULL.
  auto p = svc_->CreateUser({.username = " Alice ", .password = kPassword});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->username, "Alice");
  EXPECT_EQ(p->display_name, "Alice");
  EXPECT_EQ(p->role, "member");
  EXPECT_EQ(p->account_id, "installation");
  EXPECT_EQ(Count("SELECT COUNT(1) FROM users WHERE email IS NULL"), 1);
  EXPECT_EQ(svc_->OnboardingTourVersion(p->user_id), 0);

  // Usernames are unique regardless of letter case.
  EXPECT_REFUSED(svc_->CreateUser({.username = "ALICE", .password = kPassword}),
                 "invalid_parameter", kTaken);
  EXPECT_REFUSED(svc_->CreateUser({.username = "bob", .password = kPassword, .role = "owner"}),
                 "invalid_parameter", "Role must be admin or member.");
  EXPECT_REFUSED(svc_->CreateUser({.username = "bob", .password = kPassword,
                                   .email = std::string(255, 'e')}),
                 "invalid_parameter", "Email is too long.");
  // An account id that names no account breaks the reference.
  EXPECT_REFUSED(svc_->CreateUser({.username = "bob", .password = kPassword,
                                   .account_id = "missing"}),
                 "internal_error", "An unexpected error occurred.");
  // The refused creation with an unknown account left no users row behind.
  EXPECT_EQ(Count("SELECT COUNT(1) FROM users"), 1);  // nothing half-written
  EXPECT_EQ(*svc_->UserCount(), 1);
}

TEST_F(UsersTest, ProfileChanges) {
  const Principal alice = MakeUser("alice");
  auto renamed = svc_->UpdateDisplayName(alice.user_id, "  Alice A.  ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->display_name, "Alice A.");
  EXPECT_REFUSED(svc_->UpdateDisplayName(alice.user_id, " "), "invalid_parameter",
                 "Enter a display name.");
  // An id that matches no user gets the sign-in refusal, not a not-found error.
  EXPECT_REFUSED(svc_->UpdateDisplayName("nobody", "x"), "unauthorized", "Sign in to continue.");

  ASSERT_TRUE(svc_->SetOnboardingTourVersion(alice.user_id, 3));
  auto lower = svc_->SetOnboardingTourVersion(alice.user_id, 2);
  ASSERT_TRUE(lower);
  // The lower request leaves the stored 3 in place.
  EXPECT_EQ(lower->onboarding_tour_version, 3);
  EXPECT_REFUSED(svc_->SetOnboardingTourVersion(alice.user_id, 0), "invalid_parameter",
                 "Tour version must be at least 1.");
  EXPECT_REFUSED(svc_->SetOnboardingTourVersion(" ", 1), "unauthorized", "Sign in to continue.");
}

TEST_F(UsersTest, EditMember) {
  const Principal admin = MakeUser("admin1", "admin");
  const Principal bob = MakeUser("bob", "admin");
  MakeUser("carol");
  // bob gets an email first, so that clearing it can be observed.
  Exec("UPDATE users SET email = 'b@example.org' WHERE id = ?", bob.user_id);

  // A change of letter case only keeps the stored sign-in name; empty role,
  // display name and e-mail mean member, the user name and none.
  auto edited = svc_->UpdateAccountUser("installation", admin, bob.user_id,
                                        {.username = "BOB", .display_name = "",
                                         .email = "", .role = ""});
  ASSERT_TRUE(edited) << edited.error().Text();
  EXPECT_EQ(edited->username, "bob");
  EXPECT_EQ(edited->display_name, "BOB");
  EXPECT_EQ(edited->email, "");
  EXPECT_EQ(edited->role, "member");
  EXPECT_EQ(edited->role_label, "Member");
  EXPECT_FALSE(ToJSON(*edited).contains("email"));

  // "Carol" collides with the existing "carol" because the uniqueness check ignores letter case.
  EXPECT_REFUSED(svc_->UpdateAccountUser("installation", admin, bob.user_id,
                                         {.username = "Carol"}),
                 "invalid_parameter", kTaken);
  auto renamed = svc_->UpdateAccountUser("installation", admin, bob.user_id,
                                         {.username = "robert", .role = "admin"});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->username, "robert");
  // Signing in with the new name proves the credentials row itself was renamed.
  EXPECT_TRUE(svc_->Login("robert", kPassword));

  // Another account's user reads as missing.
  MakeAccount("acc", "active");
  // bob belongs to the installation, so addressing him through "acc" reads as missing.
  EXPECT_REFUSED(svc_->UpdateAccountUser("acc", admin, bob.user_id, {.username = "x1"}),
                 "invalid_parameter", "The user could not be found.");
  EXPECT_REFUSED(svc_->ListAccountUsers(" "), "invalid_parameter", "Account is required.");
}

// Who may change whom. Rows run in order on one installation:
//   root  superadmin admin    (the installation's only superadmin at first)
//   adm   admin
//   mem   member
// plus a customer account "cust" with its single admin "solo".
TEST_F(UsersTest, MemberChangeGuards) {
  const Principal root = MakeUser("root", "admin");
  ASSERT_TRUE(svc_->SetSuperAdminFlag(root.user_id, true));
  const Principal adm = MakeUser("adm", "admin");
  const Principal mem = MakeUser("mem");
  MakeAccount("cust", "active");
  const Principal solo = MakeUser("solo", "admin", "cust");
  // Rereads the principal, so flags set after MakeUser, such as superadmin, are present on the
  // caller.
  auto as = [&](const Principal& p) { return *svc_->PrincipalForUser(p.user_id); };
  const Principal by_root = as(root), by_adm = as(adm), by_solo = as(solo);
  const std::string inst = "installation";

  struct Case {
    const char* what;
    std::function<Status()> op;
    bool refused;
  };
  // Order matters: cases change state. After adm is demoted, root is the installation's last
  // enabled admin, which the final case relies on.
  const Case cases[] = {
      // Only a superadmin may change, reset, rename or disable a superadmin.
      {"admin renames superadmin",
       [&] { return Edit(inst, by_adm, root.user_id,
                                                   {.username = "boss", .role = "admin"}); },
       true},
      {"admin resets superadmin password",
       [&] { return svc_->ResetAccountUserPassword(inst, by_adm, root.user_id, "new-password-22"); },
       true},
      {"admin disables superadmin",
       [&] { return svc_->SetAccountUserDisabled(inst, by_adm, root.user_id, true); }, true},
      {"admin enables superadmin",
       [&] { return svc_->SetAccountUserDisabled(inst, by_adm, root.user_id, false); }, true},
      // The installation keeps an enabled superadmin.
      {"superadmin disables the only superadmin (itself)",
       [&] { return svc_->SetAccountUserDisabled(inst, by_root, root.user_id, true); }, true},
      {"superadmin demotes the only superadmin (itself)",
       [&] { return Edit(inst, by_root, root.user_id,
                                                   {.username = "root", .role = "member"}); },
       true},
      // An account keeps an enabled administrator.
      {"solo demotes itself",
       [&] { return Edit("cust", by_solo, solo.user_id,
                                                   {.username = "solo", .role = "member"}); },
       true},
      {"solo disables itself",
       [&] { return svc_->SetAccountUserDisabled("cust", by_solo, solo.user_id, true); }, true},
      // Ordinary changes pass.
      {"admin resets a member password",
       [&] { return svc_->ResetAccountUserPassword(inst, by_adm, mem.user_id, "new-password-22"); },
       false},
      {"admin disables a member",
       [&] { return svc_->SetAccountUserDisabled(inst, by_adm, mem.user_id, true); }, false},
      {"superadmin renames itself",
       [&] { return Edit(inst, by_root, root.user_id,
                                                   {.username = "root2", .role = "admin"}); },
       false},
      {"superadmin demotes the other admin",
       [&] { return Edit(inst, by_root, adm.user_id,
                                                   {.username = "adm", .role = "member"}); },
       false},
      // Now root is the installation's last enabled admin.
      {"superadmin disables the last admin (itself)",
       [&] { return svc_->SetAccountUserDisabled(inst, by_root, root.user_id, true); }, true},
  };
  // Every refusal must be the forbidden code with the not-permitted text, not just any failure.
  for (const Case& c : cases) {
    const Status st = c.op();
    if (c.refused) {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().code(), "forbidden") << c.what;
      EXPECT_EQ(st.error().message(), kNotPermitted) << c.what;
    } else {
      EXPECT_TRUE(st) << c.what << ": " << st.error().Text();
    }
  }
  // Refusals left everything as it was.
  const AccountUser r = Member(inst, root.user_id);
  // Only the allowed rename to root2 took effect; root is still an enabled admin who can sign in.
  EXPECT_EQ(r.username, "root2");
  EXPECT_EQ(r.role, "admin");
  EXPECT_FALSE(r.disabled);
  EXPECT_TRUE(svc_->Login("root2", kPassword));

  // A superadmin member counts as the account's administrator.
  MakeUser("helper", "member", "cust");
  // helper is a plain member of "cust" whose superadmin flag is set next.
  const Principal helper = *svc_->PrincipalForUser(
      Text("SELECT user_id FROM local_credentials WHERE username = 'helper'"));
  ASSERT_TRUE(svc_->SetSuperAdminFlag(helper.user_id, true));
  // solo may now demote itself: helper's superadmin flag makes it an enabled administrator of
  // "cust".
  EXPECT_TRUE(Edit("cust", by_solo, solo.user_id, {.username = "solo", .role = "member"}));
  // Disabling helper passes the superadmin guard, because root remains, but fails the account
  // guard: with solo now a member, "cust" would have no enabled administrator.
  EXPECT_FALSE(svc_->SetAccountUserDisabled("cust", as(helper), helper.user_id, true));
  // helper restores solo's admin role so later steps start from a "cust" with an admin again.
  ASSERT_TRUE(Edit("cust", as(helper), solo.user_id, {.username = "solo", .role = "admin"}));
  ASSERT_TRUE(svc_->SetSuperAdminFlag(helper.user_id, false));

  // With a second enabled superadmin (and admin) the same changes pass.
  ASSERT_TRUE(svc_->SetSuperAdminFlag(solo.user_id, true));
  ASSERT_TRUE(svc_->UpdateAccountUser(inst, by_root, adm.user_id, {.username = "adm", .role = "admin"}));
  // With solo as a second enabled superadmin and adm restored as an admin, both guards find
  // another user, and root may be disabled.
  EXPECT_TRUE(svc_->SetAccountUserDisabled(inst, by_root, root.user_id, true));
  // Disabling an already disabled superadmin needs no guard; enabling none.
  ASSERT_TRUE(svc_->SetSuperAdminFlag(solo.user_id, false));
  // root is already disabled, so no guard runs, even though no other superadmin remains. Enabling
  // root runs none either.
  EXPECT_TRUE(svc_->SetAccountUserDisabled(inst, by_root, root.user_id, true));
  EXPECT_TRUE(svc_->SetAccountUserDisabled(inst, by_root, root.user_id, false));

  // The local admin command may still reset anyone.
  EXPECT_TRUE(svc_->AdminResetPassword("ROOT2", "reset-by-operator", true));
  auto login = svc_->Login("root2", "reset-by-operator");
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->principal.must_change_password);
}

TEST_F(UsersTest, PasswordResetEndsSessions) {
  const Principal adm = MakeUser("adm", "admin");
  const Principal mem = MakeUser("mem");
  Principal adm_session;
  // adm_session carries this sign-in's session id, which the reset uses as the session to keep.
  const std::string adm_cookie = SignIn("adm", &adm_session);
  const std::string adm_other = SignIn("adm");
  const std::string mem_cookie = SignIn("mem");
  auto token = svc_->CreateToken(mem.user_id, {.name = "ci", .scopes = {"jobs:read"}});
  ASSERT_TRUE(token);

  ASSERT_TRUE(svc_->ResetAccountUserPassword("installation", adm_session, mem.user_id,
                                             "new-password-22"));
  // Resetting mem's password ends mem's session, but the API token still authenticates.
  EXPECT_FALSE(WithCookie(mem_cookie));
  EXPECT_TRUE(svc_->AuthenticatePAT(token->token));
  EXPECT_FALSE(svc_->Login("mem", kPassword));
  auto mem_login = svc_->Login("mem", "new-password-22");
  ASSERT_TRUE(mem_login);
  // A reset by an account admin does not force a password change.
  EXPECT_FALSE(mem_login->principal.must_change_password);

  // Resetting one's own password keeps the session that did it.
  ASSERT_TRUE(svc_->ResetAccountUserPassword("installation", adm_session, adm.user_id,
                                             "new-password-33"));
  // The session that did the reset survives; adm's other session does not.
  EXPECT_TRUE(WithCookie(adm_cookie));
  EXPECT_FALSE(WithCookie(adm_other));

  ASSERT_TRUE(svc_->AdminResetPassword("mem", "new-password-44", true));
  // The operator reset keeps no session, so even mem's newest sign-in ends.
  EXPECT_FALSE(WithCookie("mirelo_session=" + mem_login->token));
  EXPECT_REFUSED(svc_->AdminResetPassword("nobody", "new-password-44", true),
                 "invalid_parameter", "The username could not be found.");
  // An email-shaped name fails username normalization before any lookup.
  EXPECT_REFUSED(svc_->AdminResetPassword("a@b.org", "new-password-44", true),
                 "invalid_parameter",
                 "Username may only contain letters, numbers, dots, underscores, and hyphens.");
}

// A user is disabled exactly when disabled_at holds a non-empty text: an
// empty text is enabled for sign-in, sessions, tokens, the member view and
// the superadmin guards alike.
TEST_F(UsersTest, DisabledMeansTheSameEverywhere) {
  const Principal root = MakeUser("root", "admin");
  const Principal other = MakeUser("other", "admin");
  ASSERT_TRUE(svc_->SetSuperAdminFlag(root.user_id, true));
  ASSERT_TRUE(svc_->SetSuperAdminFlag(other.user_id, true));
  const std::string cookie = SignIn("other");
  auto token = svc_->CreateToken(other.user_id, {.name = "ci", .scopes = {"jobs:read"}});
  ASSERT_TRUE(token);
  const Principal by_root = *svc_->PrincipalForUser(root.user_id);

  // Two values for disabled_at: an empty text, meaning enabled, and a stamp, meaning disabled.
  for (const char* value : {"", "2026-12-01T00:00:00Z"}) {
    const bool disabled = *value != '\0';
    // Writing directly bypasses SetDisabled, so no sessions are deleted. Any cookie refusal
    // therefore comes from the disabled check itself.
    Exec("UPDATE users SET disabled_at = ? WHERE id = ?", value, other.user_id);
    EXPECT_EQ(bool(WithCookie(cookie)), !disabled) << value;
    EXPECT_EQ(bool(svc_->AuthenticatePAT(token->token)), !disabled) << value;
    EXPECT_EQ(Member("installation", other.user_id).disabled, disabled) << value;
    // Leaving root out, "other" is the only superadmin: 1 when enabled, 0 when disabled.
    EXPECT_EQ(*svc_->CountEnabledSuperAdminsExceptUser(root.user_id), disabled ? 0 : 1);
    // No account "cust" exists here, so both superadmins count: 2 when "other" is enabled, 1 when
    // disabled.
    EXPECT_EQ(*svc_->CountEnabledSuperAdminsExceptAccount("cust"), disabled ? 1 : 2);
    // The guard sees "other" as the remaining superadmin only when enabled.
    const Status st = Edit("installation", by_root, root.user_id,
                                              {.username = "root", .role = "member"});
    EXPECT_EQ(bool(st), !disabled) << value;
    // Restoring root to admin is not a demotion, so it runs no guard and succeeds in both rounds.
    ASSERT_TRUE(svc_->UpdateAccountUser("installation", by_root, root.user_id,
                                        {.username = "root", .role = "admin"}));
    const auto list = svc_->AdminListUsers();
    ASSERT_TRUE(list);
    for (const AdminUserRecord& r : *list) {
      if (r.user_id == other.user_id) {
        EXPECT_EQ(r.disabled, disabled);
      }
    }
    if (!disabled) {
      EXPECT_TRUE(svc_->Login("other", kPassword));
    } else {
      EXPECT_REFUSED(svc_->Login("other", kPassword), "auth_failed", "This account is disabled.");
    }
  }
}

TEST_F(UsersTest, StatusSessionsAndListings) {
  MakeAccount("cust", "active");
  const Principal c1 = MakeUser("c1", "admin", "cust");
  const Principal c2 = MakeUser("c2", "member", "cust");
  const Principal i1 = MakeUser("i1", "admin");
  const std::string s1 = SignIn("c1");
  const std::string s2 = SignIn("c2");
  const std::string s3 = SignIn("i1");

  auto list = svc_->ListAccountUsers("cust");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Listed oldest first. c1 has a last_seen_at because it signed in.
  EXPECT_EQ((*list)[0].id, c1.user_id);  // oldest first
  EXPECT_TRUE((*list)[0].last_seen_at.has_value());

  ASSERT_TRUE(svc_->SetUserDisabled(c2.user_id, true));
  // Disabling c2 deleted its sessions, so its member view loses last_seen_at and its JSON leaves
  // the key out.
  EXPECT_EQ(Count("SELECT COUNT(1) FROM sessions WHERE user_id = ?", c2.user_id), 0);
  EXPECT_FALSE(Member("cust", c2.user_id).last_seen_at.has_value());
  EXPECT_FALSE(ToJSON(Member("cust", c2.user_id)).contains("last_seen_at"));
  EXPECT_REFUSED(svc_->SetUserDisabled(" ", true), "invalid_parameter", "User is required.");

  EXPECT_TRUE(svc_->RevokeAccountSessions("  "));
  // The blank account id was a no-op; only s2, deleted along with c2's sessions when c2 was
  // disabled, is gone, and s1 and s3 remain.
  EXPECT_EQ(Count("SELECT COUNT(1) FROM sessions"), 2);
  ASSERT_TRUE(svc_->RevokeAccountSessions("cust"));
  // Only the sessions of "cust" users end; the installation user keeps s3.
  EXPECT_FALSE(WithCookie(s1));
  EXPECT_TRUE(WithCookie(s3));

  EXPECT_REFUSED(svc_->SetAccountStatus("cust", "Active"), "invalid_parameter",
                 "Unknown account status.");
  ASSERT_TRUE(svc_->SetAccountStatus("cust", "disabled"));
  EXPECT_REFUSED(svc_->Login("c1", kPassword), "auth_failed", "This account is disabled.");
  // An unknown account is accepted without any change.
  EXPECT_TRUE(svc_->SetAccountStatus("nope", "active"));

  auto all = svc_->AdminListUsers();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // The two customer users sort before the installation's single user, because kind is sorted as
  // text.
  EXPECT_EQ((*all)[0].account_kind, "customer");
  EXPECT_EQ((*all)[2].user_id, i1.user_id);
  EXPECT_EQ((*all)[2].account_kind, "installation");
}

}  // namespace
}  // namespace mirelo::auth
