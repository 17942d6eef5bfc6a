/*
 * Tests the admin service's mutations and its audit log listing. SetUp creates a superadmin "boss"
 * and an active customer account "cust" with one member. Each test calls mutations through admin_,
 * then checks the effects with raw SQL (Exec, Text, Count) and through ListAudit. Rebuild swaps in
 * hooks (resend_verification, audit_insert_hook) to observe or force a failure in a side effect.
 * Some tests advance the fake clock_ between calls so that audit rows get distinct timestamps and
 * a fixed order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "admin/admin_test_fixture.h"

namespace mirelo::admin::testing {
namespace {

using auth::testing::At;

class MutationsTest : public AdminTest {
 protected:
  // The base SetUp must run first, because the later steps need the database and admin_ that it
  // creates.
  void SetUp() override {
    AdminTest::SetUp();
    boss_ = User("boss");  // the bootstrap-like superadmin of "installation"
    // Setting the flag with raw SQL writes no audit row, so each test starts with an empty log.
    Exec("UPDATE users SET is_superadmin = 1 WHERE id = ?", boss_);
    MakeAccount("cust", "active");
    member_ = User("member", "cust");
  }

  // Reads page 1 of up to 100 unfiltered entries and expects exactly one. On failure or an empty
  // list it returns a null JSON value, so the callers' key lookups report mismatches instead of
  // indexing an empty vector.
  nlohmann::json OnlyAuditRow() {
    auto list = admin_->ListAudit("", "", 1, 100);
    EXPECT_TRUE(list);
    EXPECT_EQ(list->total, 1);
    if (!list || list->entries.empty()) return nullptr;
    return ToJSON(list->entries[0]);
  }

  std::string boss_, member_;
};

// The cases run in order and depend on each other's state. Enabling follows disabling, "enable
// user" follows "disable user", and "revoke" follows "grant", so reordering them changes the
// expected before values.
TEST_F(MutationsTest, EachChangeWritesOneRowWithItsValues) {
  // The token is created up front so that the revoke case has a live token id that belongs to the
  // member of "cust".
  auto token = svc_->CreateToken(member_, {.name = "t", .scopes = {"account:read"}});
  ASSERT_TRUE(token);
  Exec("INSERT INTO email_verifications (id, account_id, user_id, token_hash,"
       " expires_at, created_at) VALUES ('v', 'cust', ?, 'h', 'x', 'x')",
       member_);
  std::string resent_for;
  // The rebuilt service gets a resend hook that records which user it was called for and succeeds.
  Rebuild({.resend_verification = [&](std::string_view user) {
    resent_for = user;
    return Ok();
  }});
  const std::string token_id = token->view.id;
  // Each case lists only the keys it checks. A key missing from want is not compared, which is why
  // "enable user" leaves out the target ids.
  const struct {
    std::string name;
    std::function<Status()> change;
    nlohmann::json want;
  } cases[] = {
      {"disable account", [&] { return admin_->DisableAccount("cust", boss_); },
       {{"action", "account_disabled"}, {"action_label", "Account disabled"},
        {"target_account_id", "cust"}, {"before", {{"status", "active"}}},
        {"after", {{"status", "disabled"}}}}},
      {"enable account", [&] { return admin_->EnableAccount("cust", boss_); },
       {{"action", "account_enabled"}, {"target_account_id", "cust"},
        {"before", {{"status", "disabled"}}}, {"after", {{"status", "active"}}}}},
      {"revoke token", [&] { return admin_->RevokeToken("cust", token_id, boss_); },
       {{"action", "token_revoked"}, {"action_label", "API token revoked"},
        {"target_account_id", "cust"}, {"target_user_id", member_},
        {"target_token_id", token_id}, {"before", {{"revoked", false}}},
        {"after", {{"revoked", true}}}}},
      {"disable user", [&] { return admin_->SetUserDisabled(member_, true, boss_); },
       {{"action", "user_disabled"}, {"target_account_id", "cust"},
        {"target_user_id", member_}, {"before", {{"disabled", false}}},
        {"after", {{"disabled", true}}}}},
      {"enable user", [&] { return admin_->SetUserDisabled(member_, false, boss_); },
       {{"action", "user_enabled"}, {"before", {{"disabled", true}}},
        {"after", {{"disabled", false}}}}},
      {"grant", [&] { return admin_->SetSuperAdmin(member_, true, boss_); },
       {{"action", "superadmin_granted"}, {"action_label", "SuperAdmin granted"},
        {"target_user_id", member_}, {"before", {{"is_superadmin", false}}},
        {"after", {{"is_superadmin", true}}}}},
      {"revoke", [&] { return admin_->SetSuperAdmin(member_, false, boss_); },
       {{"action", "superadmin_revoked"}, {"before", {{"is_superadmin", true}}},
        {"after", {{"is_superadmin", false}}}}},
  };
  // A created_at value must be a UTC timestamp with exactly nine fractional digits after the
  // seconds, ending in Z.
  const std::regex nine_digits(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)");
  for (const auto& c : cases) {
    // Clearing the log keeps OnlyAuditRow's total at 1 for every case. Advancing the clock gives
    // each change a later timestamp.
    Exec("DELETE FROM admin_audit_log");
    clock_.Advance(std::chrono::seconds(1));
    Status st = c.change();
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    nlohmann::json row = OnlyAuditRow();
    for (const auto& [key, value] : c.want.items()) {
      EXPECT_EQ(row[key], value) << c.name << " " << key;
    }
    EXPECT_EQ(row["actor_user_id"], boss_) << c.name;
    EXPECT_EQ(row["actor_username"], "boss") << c.name;
    EXPECT_TRUE(std::regex_match(row["created_at"].get<std::string>(), nine_digits))
        << row["created_at"];
    // The stored before_json text must equal the compact dump of the parsed object, so the stored
    // form has no extra whitespace. The log holds one row here, so Text reads that row.
    EXPECT_EQ(Text("SELECT before_json FROM admin_audit_log"), row["before"].dump())
        << "stored compact";
  }

  // Re-sending needs a pending account; it mails the first user, then
  // records a row without before or after.
  Exec("UPDATE accounts SET status = 'pending_verification' WHERE id = 'cust'");
  // "cust" has only the member as a user, so the resend hook must receive member_.
  Exec("DELETE FROM admin_audit_log");
  ASSERT_TRUE(admin_->ResendVerification("cust", boss_));
  EXPECT_EQ(resent_for, member_);
  nlohmann::json row = OnlyAuditRow();
  EXPECT_EQ(row["action"], "verification_resent");
  EXPECT_EQ(row["target_user_id"], member_);
  EXPECT_FALSE(row.contains("before"));
  EXPECT_FALSE(row.contains("after"));
  EXPECT_FALSE(row.contains("target_token_id"));
  // The missing token id must be stored as SQL NULL, not as an empty string.
  EXPECT_TRUE(Count("SELECT COUNT(1) FROM admin_audit_log WHERE target_token_id IS NULL"));
}

// Every case must fail with its exact code and message. Afterwards the log must be empty, every
// account's status unchanged, the boss still a superadmin and no user disabled.
TEST_F(MutationsTest, RefusalsChangeNothingAndWriteNoRow) {
  // Captures every account's id joined with its status, so any status change at all shows up in
  // the later comparison.
  const std::string before = Text("SELECT group_concat(id || status) FROM accounts");
  const struct {
    std::string name;
    std::function<Status()> change;
    std::string code, message;
  } cases[] = {
      {"own account", [&] { return admin_->DisableAccount("installation", boss_); },
       "forbidden", "This action is not permitted."},
      {"disable self", [&] { return admin_->SetUserDisabled(boss_, true, boss_); },
       "forbidden", "This action is not permitted."},
      {"revoke own flag", [&] { return admin_->SetSuperAdmin(boss_, false, boss_); },
       "forbidden", "This action is not permitted."},
      {"enable active", [&] { return admin_->EnableAccount("cust", boss_); },
       "invalid_parameter", "The account state changed; refresh and try again."},
      {"resend active", [&] { return admin_->ResendVerification("cust", boss_); },
       "invalid_parameter", "This account is not pending verification."},
      {"unknown user", [&] { return admin_->SetUserDisabled("nobody", true, boss_); },
       "invalid_parameter", "The user could not be found."},
      {"unknown flag user", [&] { return admin_->SetSuperAdmin(" ", true, boss_); },
       "invalid_parameter", "The user could not be found."},
      {"other account's token",
       [&] { return admin_->RevokeToken("installation", "tok", boss_); },
       "invalid_parameter", "API token not found."},
      {"unknown account", [&] { return admin_->DisableAccount("nope", boss_); },
       "invalid_parameter", "The account could not be found."},
  };
  for (const auto& c : cases) {
    Status st = c.change();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().code(), c.code) << c.name;
    EXPECT_EQ(st.error().message(), c.message) << c.name;
  }
  EXPECT_EQ(AuditRows(), 0);
  EXPECT_EQ(Text("SELECT group_concat(id || status) FROM accounts"), before);
  // Count returns the selected value, so 1 means the boss still holds the flag.
  EXPECT_EQ(Count("SELECT is_superadmin FROM users WHERE id = ?", boss_), 1);
  EXPECT_EQ(Count("SELECT COUNT(1) FROM users WHERE disabled_at IS NOT NULL"), 0);
}

TEST_F(MutationsTest, GuardCountsSuperadminsOutsideTheTarget) {
  // A second superadmin elsewhere lets the installation account go, and
  // then the customer's superadmin is the last one.
  ASSERT_TRUE(admin_->SetSuperAdmin(member_, true, boss_));
  ASSERT_TRUE(admin_->DisableAccount("installation", member_));
  EXPECT_EQ(Text("SELECT status FROM accounts WHERE id = 'installation'"), "disabled");
  // Actor and target are the same user, the only remaining superadmin.
  auto refused = admin_->SetUserDisabled(member_, true, member_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "forbidden");
  // A plain user is never guarded.
  const std::string plain = User("plain", "cust");
  // member_ acts as the actor here, as a superadmin whose own installation account is now
  // disabled.
  EXPECT_TRUE(admin_->SetUserDisabled(plain, true, member_));
}

// An account that is already disabled, a flag that is already set and a flag that is already clear
// all succeed without writing a row. Repeating a user disable or a token revoke, by contrast,
// writes a row each time, so the two loop passes leave two rows per action.
TEST_F(MutationsTest, NoOpsWriteNothingButRepeatsDo) {
  MakeAccount("off", "disabled");
  ASSERT_TRUE(admin_->DisableAccount("off", boss_));
  ASSERT_TRUE(admin_->SetSuperAdmin(boss_, true, boss_));
  ASSERT_TRUE(admin_->SetSuperAdmin(member_, false, boss_));
  EXPECT_EQ(AuditRows(), 0);

  auto token = svc_->CreateToken(member_, {.name = "t", .scopes = {"account:read"}});
  ASSERT_TRUE(token);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(admin_->SetUserDisabled(member_, true, boss_));
    ASSERT_TRUE(admin_->RevokeToken("cust", token->view.id, boss_));
  }
  EXPECT_EQ(Count("SELECT COUNT(1) FROM admin_audit_log WHERE action = 'user_disabled'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(1) FROM admin_audit_log WHERE action = 'token_revoked'"), 2);
}

TEST_F(MutationsTest, DisablingEndsSessions) {
  const std::string cookie = SignIn("member");
  ASSERT_TRUE(WithCookie(cookie));
  ASSERT_TRUE(admin_->DisableAccount("cust", boss_));
  // Disabling the account deletes the member's sessions, so the cookie no longer authenticates and
  // the fixture password no longer signs in.
  EXPECT_FALSE(WithCookie(cookie));
  EXPECT_EQ(Count("SELECT COUNT(1) FROM sessions WHERE user_id = ?", member_), 0);
  EXPECT_FALSE(svc_->Login("member", auth::testing::kPassword));
}

TEST_F(MutationsTest, FailedAuditWriteLeavesTheChangeUndone) {
  // Every audit insert now fails. The mutation must then report a generic internal error and leave
  // the account status and flag unchanged, so no change survives without its audit row.
  Rebuild({.audit_insert_hook = [] { return Status(Fail("disk full")); }});
  auto st = admin_->DisableAccount("cust", boss_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), "internal_error");
  EXPECT_EQ(st.error().message(), "Unable to update this account.");
  EXPECT_EQ(Text("SELECT status FROM accounts WHERE id = 'cust'"), "active");
  EXPECT_FALSE(admin_->SetSuperAdmin(member_, true, boss_));
  EXPECT_EQ(Count("SELECT is_superadmin FROM users WHERE id = ?", member_), 0);
  EXPECT_EQ(AuditRows(), 0);
}

TEST_F(MutationsTest, ResendWithoutMailOrUsers) {
  MakeAccount("lonely", "pending_verification");
  // An account with no users fails with the generic internal message.
  auto st = admin_->ResendVerification("lonely", boss_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Unable to update this account.");
  User("waiting", "lonely");
  // Before any Rebuild, the fixture's service fails the resend with smtp_not_configured.
  st = admin_->ResendVerification("lonely", boss_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), "smtp_not_configured");
  Rebuild({.resend_verification = [](std::string_view) {
    return Status(Fail(encerr::Error::New("smtp_not_configured", "no mail")));
  }});
  EXPECT_FALSE(admin_->ResendVerification("lonely", boss_));
  // None of the three resend failures writes an audit row.
  EXPECT_EQ(AuditRows(), 0);
}

TEST_F(MutationsTest, AuditListFiltersAndPages) {
  MakeAccount("other", "active");
  const std::string other = User("other-user", "other");
  // Loop passes 0, 1 and 2 disable, enable and disable the member. Together with the two calls
  // below, that makes five rows, each 100 ms apart.
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(admin_->SetUserDisabled(member_, i % 2 == 0, boss_));
  }
  clock_.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(admin_->SetUserDisabled(other, true, boss_));
  clock_.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(admin_->DisableAccount("other", boss_));
  const struct {
    std::string action, account;
    int64_t page, per_page, total;
    size_t rows;
  } cases[] = {{"", "", 1, 0, 5, 5},         {"user_disabled", "", 1, 25, 3, 3},
               {"", "cust", 1, 25, 3, 3},    {" account_disabled ", "other", 1, 25, 1, 1},
               {"nothing_like_it", "", 1, 25, 0, 0}, {"", "", 2, 2, 5, 2},
               {"", "", 3, 2, 5, 1}};
  for (const auto& c : cases) {
    auto list = admin_->ListAudit(c.action, c.account, c.page, c.per_page);
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_EQ(list->total, c.total) << c.action << "/" << c.account;
    EXPECT_EQ(list->entries.size(), c.rows) << c.action << "/" << c.account;
    EXPECT_TRUE(ToJSON(*list)["entries"].is_array());
  }
  auto all = admin_->ListAudit("", "", 1, 25);
  EXPECT_EQ(all->entries.front().action, "account_disabled");  // newest first
  auto activity = admin_->ListActivity("cust");
  ASSERT_TRUE(activity);
  // The newest "cust" event is the last loop pass, which disabled the member.
  EXPECT_EQ(activity->front().label, "User disabled");
}

}  // namespace
}  // namespace mirelo::admin::testing
