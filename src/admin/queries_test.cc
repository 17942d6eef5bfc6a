/*
 * Tests the admin service's read views against a fixture database: searching, filtering and paging
 * the account list, how an account is named, an account's users, jobs, tokens and activity, the
 * refusal of unknown accounts, and the installation overview. Each test seeds rows through fixture
 * helpers or raw SQL, then reads through admin_ and compares the typed result or its JSON view.
 * Seeding must come before the read it checks, and the fixture clock decides creation order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "admin/admin_test_fixture.h"

namespace mirelo::admin::testing {
namespace {

using auth::testing::At;

// Keeps the service's row order; callers that compare sets sort the result first.
std::vector<std::string> Ids(const AccountList& list) {
  std::vector<std::string> out;
  for (const auto& a : list.accounts) out.push_back(a.id);
  return out;
}

class QueriesTest : public AdminTest {};

TEST_F(QueriesTest, SearchTreatsWildcardsAndBackslashLiterally) {
  // Each tricky display name has a near miss beside it, so an unescaped wildcard would show up as
  // an extra row: "50%" as a raw pattern would also match "Sale 500 off", and "a_b" would also
  // match "axb corp".
  const struct {
    std::string account, display;
  } rows[] = {{"c-pct", "Sale 50% off"}, {"c-500", "Sale 500 off"},
              {"c-und", "a_b corp"},     {"c-axb", "axb corp"},
              {"c-bsl", "back\\slash"},  {"c-bs2", "backslash"},
              {"c-case", "MiXeD Name"}};
  for (const auto& r : rows) {
    MakeAccount(r.account, "active");
    User("u" + r.account, r.account, r.display);
  }
  const struct {
    std::string search;
    std::vector<std::string> want;
  } cases[] = {
      {"50%", {"c-pct"}},
      {"a_b", {"c-und"}},
      {"\\", {"c-bsl"}},
      {"mixed name", {"c-case"}},
      {"  MIXED  ", {"c-case"}},
      {"c-bs", {"c-bs2", "c-bsl"}},  // account ids match too
  };
  // Checking total as well as the rows shows that the count query uses the same escaped pattern as
  // the page query.
  for (const auto& c : cases) {
    auto list = admin_->ListAccounts(c.search, "", 1, 100);
    ASSERT_TRUE(list) << list.error().Text();
    auto got = Ids(*list);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << "search " << c.search;
    EXPECT_EQ(list->total, static_cast<int64_t>(c.want.size())) << c.search;
  }
  // The input is a, backslash, underscore, percent; the backslash doubles, _ and % each gain one
  // backslash, and the whole is wrapped in %. A blank search trims to nothing and yields "",
  // meaning no search at all.
  EXPECT_EQ(LikePattern("a\\_%"), "%a\\\\\\_\\%%");
  EXPECT_EQ(LikePattern("   "), "");
}

// The fixture already holds one account, so the three made here bring the unfiltered total to 4.
// Filters are matched after trimming and ignoring case (" All ", "Disabled"), and "active" is
// refused like an unknown word.
TEST_F(QueriesTest, FiltersAndPaging) {
  MakeAccount("p1", "pending_verification");
  MakeAccount("d1", "disabled");
  MakeAccount("d2", "disabled");
  const struct {
    std::string filter;
    // Negative marks a filter that must be refused with invalid_parameter.
    int64_t total;  // -1: refused
  } filters[] = {{"", 4},         {"all", 4},      {" All ", 4}, {"Disabled", 2},
                 {"pending_verification", 1},      {"active", -1}, {"bogus", -1}};
  for (const auto& f : filters) {
    auto list = admin_->ListAccounts("", f.filter, 1, 25);
    if (f.total < 0) {
      ASSERT_FALSE(list) << f.filter;
      EXPECT_EQ(list.error().code(), "invalid_parameter");
      EXPECT_EQ(list.error().message(), "Unknown account filter.");
      continue;
    }
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_EQ(list->total, f.total) << f.filter;
  }
  // 124 accounts in all: page 2 of 100 holds rows 101 to 124, that is 24, and page 9 is past the
  // end but still echoes the requested page.
  for (int i = 0; i < 120; ++i) MakeAccount("bulk" + std::to_string(1000 + i), "active");
  // Expected clamping: per_page of zero or below becomes 25, above 100 becomes 100, and a page
  // below 1 becomes 1.
  const struct {
    int64_t page, per_page, want_page, want_per_page;
    size_t rows;
  } pages[] = {{1, 0, 1, 25, 25}, {1, -3, 1, 25, 25}, {1, 1000, 1, 100, 100},
               {0, 10, 1, 10, 10}, {2, 100, 2, 100, 24}, {9, 100, 9, 100, 0}};
  for (const auto& p : pages) {
    auto list = admin_->ListAccounts("", "", p.page, p.per_page);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->page, p.want_page);
    EXPECT_EQ(list->per_page, p.want_per_page);
    EXPECT_EQ(list->accounts.size(), p.rows) << p.page << "/" << p.per_page;
    EXPECT_EQ(list->total, 124);
    EXPECT_TRUE(list->shared);
  }
}

// An account with no users falls back to its id as its name, and omits the primary keys. "blank"
// is named after its earlier user even though that user's display name is only a space.
TEST_F(QueriesTest, AccountNamesAndPrimaryUser) {
  MakeAccount("empty", "active");
  MakeAccount("blank", "active");
  const std::string first = User("first-user", "blank", " ");
  // The padded email checks that primary_email comes back trimmed.
  Exec("UPDATE users SET email = ' first@example.com ' WHERE id = ?", first);
  // The later creation time keeps first-user as the account's primary user.
  clock_.Advance(std::chrono::seconds(5));
  User("second-user", "blank", "Second");
  auto list = admin_->ListAccounts("", "", 1, 100);
  ASSERT_TRUE(list);
  nlohmann::json by_id;
  for (const auto& a : list->accounts) by_id[a.id] = ToJSON(a);
  EXPECT_EQ(by_id["empty"]["name"], "empty");
  EXPECT_FALSE(by_id["empty"].contains("primary_email"));
  EXPECT_FALSE(by_id["empty"].contains("primary_username"));
  EXPECT_EQ(by_id["empty"]["user_count"], 0);
  EXPECT_EQ(by_id["blank"]["name"], "first-user");
  EXPECT_EQ(by_id["blank"]["primary_email"], "first@example.com");
  EXPECT_EQ(by_id["blank"]["user_count"], 2);
  EXPECT_EQ(by_id["blank"]["kind_label"], "Customer");
}

TEST_F(QueriesTest, UsersJobsAndTokensOfAnAccount) {
  MakeAccount("cust", "pending_verification");
  const std::string owner = User("owner", "cust", "Owner");
  const std::string bare = User("bare", "cust");
  // Without a local credential the user has no username, so its JSON drops the key, because empty
  // text is left out.
  Exec("DELETE FROM local_credentials WHERE user_id = ?", bare);
  auto users = admin_->ListUsers("cust");
  ASSERT_TRUE(users) << users.error().Text();
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].username, "owner");
  EXPECT_FALSE(ToJSON((*users)[1]).contains("username"));
  for (const auto& u : *users) EXPECT_EQ(u.verification_status, "Pending");

  // "never" has a decodable weekly schedule and no runs; "queued" has an undecodable schedule. Run
  // r2 started half a second after r1, so it is the last run even though r1 finished later.
  Job("never", owner, R"({"kind":"weekly"})", "2026-02-01T00:00:00Z");
  Job("queued", owner, "not json", "2026-02-02T00:00:00Z");
  Run("r1", "queued", owner, "succeeded", "2026-02-01T10:00:00Z", "2026-02-01T10:05:00Z");
  Run("r2", "queued", owner, "queued", "2026-02-01T10:00:00.5Z");
  auto jobs = admin_->ListJobs("cust");
  ASSERT_TRUE(jobs) << jobs.error().Text();
  ASSERT_EQ(jobs->size(), 2u);
  nlohmann::json q = ToJSON((*jobs)[0]), n = ToJSON((*jobs)[1]);
  EXPECT_EQ(q["id"], "queued");
  EXPECT_EQ(q["last_status"], "queued");
  EXPECT_EQ(q["last_run_at"], "2026-02-01T10:00:00.5Z");
  // The undecodable schedule gives an empty label, which the JSON view omits.
  EXPECT_FALSE(q.contains("schedule"));
  EXPECT_EQ(n["schedule"], "Weekly");
  EXPECT_FALSE(n.contains("last_run_at"));
  EXPECT_FALSE(n.contains("last_status"));

  auto made = svc_->CreateToken(owner, {.name = "ci", .scopes = {"account:read"}});
  ASSERT_TRUE(made) << made.error().Text();
  auto tokens = admin_->ListTokens("cust");
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->size(), 1u);
  // The listing masks the secret behind a fixed prefix and ten bullets, showing only the suffix
  // that token creation reports.
  EXPECT_EQ((*tokens)[0].display,
            "qvp_\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022" +
                made->view.token_suffix);
  EXPECT_TRUE((*tokens)[0].active);
  // A revoked token stays listed, now with revoked true and active false.
  ASSERT_TRUE(svc_->RevokeToken(owner, made->view.id));
  tokens = admin_->ListTokens("cust");
  EXPECT_TRUE((*tokens)[0].revoked);
  EXPECT_FALSE((*tokens)[0].active);
}

// Four stamps within one second in three forms. As text, descending order would put the
// fraction-free creation stamp first, because "Z" sorts after "."; SortActivity's time keys put it
// last.
TEST_F(QueriesTest, ActivityOfOneSecondInBothStampFormsIsNewestFirst) {
  MakeAccount("cust", "active");  // created 2026-01-01T00:00:00Z
  const std::string owner = User("owner", "cust");
  Job("j", owner);
  Run("r-quarter", "j", owner, "failed", "2026-01-01T00:00:00.25Z");
  Run("r-nine", "j", owner, "succeeded", "2026-01-01T00:00:00.9Z");
  Exec("INSERT INTO admin_audit_log (id, actor_user_id, action, target_account_id,"
       " created_at) VALUES ('a1', ?, 'account_enabled', 'cust',"
       " '2026-01-01T00:00:00.500000000Z')",
       owner);
  auto items = admin_->ListActivity("cust");
  ASSERT_TRUE(items) << items.error().Text();
  std::vector<std::string> got;
  for (const auto& i : *items) got.push_back(i.at + " " + i.label);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "2026-01-01T00:00:00.9Z Job \u201cJob j\u201d succeeded",
                     "2026-01-01T00:00:00.500000000Z Account enabled",
                     "2026-01-01T00:00:00.25Z Job \u201cJob j\u201d failed",
                     "2026-01-01T00:00:00Z Account created"}));
}

TEST_F(QueriesTest, EveryAccountViewRefusesAnUnknownAccount) {
  // ASSERT_FALSE returns only from this lambda, so later views are still checked after a failure.
  auto refused = [](const auto& r, const std::string& what) {
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().code(), "invalid_parameter") << what;
    EXPECT_EQ(r.error().message(), "The account could not be found.") << what;
  };
  // A missing id and a blank one get the same refusal from every per-account view.
  for (const std::string id : {"nope", "  "}) {
    refused(admin_->GetAccount(id), "account");
    refused(admin_->ListUsers(id), "users");
    refused(admin_->ListJobs(id), "jobs");
    refused(admin_->ListConnections(id), "connections");
    refused(admin_->ListTokens(id), "tokens");
    refused(admin_->ListActivity(id), "activity");
  }
}

TEST_F(QueriesTest, OverviewCountsTheInstallation) {
  const std::string owner = User("owner");
  Job("on", owner);
  Job("off", owner);
  // Disabling "off" directly in the table leaves one enabled job to count.
  Exec("UPDATE pipelines SET enabled = 0 WHERE id = 'off'");
  auto o = admin_->GetOverview();
  ASSERT_TRUE(o);
  EXPECT_EQ(ToJSON(*o), nlohmann::json::parse(
                            R"({"deployment":"shared","shared":true,"accounts":1,)"
                            R"("users":1,"enabled_jobs":1})"));
  // A blank deployment option falls back to "onsite".
  Rebuild({.deployment = " "});
  EXPECT_EQ(admin_->GetOverview()->deployment, "onsite");
}

}  // namespace
}  // namespace mirelo::admin::testing
