// Access tokens leaked, over-issued, or still valid once revoked.
#include "auth/test_fixture.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "auth/crypto.h"

namespace mirelo::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class TokensTest : public testing::ServiceTest {
 protected:
  // The base fixture's SetUp runs first, before MakeUser adds alice, the user who owns every token
  // created in these tests.
  void SetUp() override {
    ServiceTest::SetUp();
    alice_ = MakeUser("alice");
  }

  // An empty expiry takes the default lifetime, which the first test expects to be 30 days. The
  // token name is always "ci", and the default scope list is jobs:read alone.
  Result<CreatedToken> Create(const std::string& expires = "",
                              std::vector<std::string> scopes = {"jobs:read"}) {
    return svc_->CreateToken(alice_.user_id,
                             {.name = "ci", .expires_in = expires, .scopes = scopes});
  }

  // Goes through AuthenticateRequest with only an Authorization header "Bearer <token>" and an
  // empty cookie, so the header parsing is tested as well as the token lookup.
  Result<Principal> Bearer(const std::string& token) {
    return svc_->AuthenticateRequest({.authorization = "Bearer " + token, .cookie = ""});
  }

  // A row written directly, as an older release may have left it.
  void InsertToken(const std::string& id, const std::string& created,
                   std::optional<std::string> expires, std::optional<std::string> revoked) {
    // The stored hash is HashToken(id), so such a row matches only when the id itself is presented
    // as the token. The expiry and revocation texts are written exactly as given, so tests can
    // plant values the service would not produce itself, such as an unreadable expiry.
    Exec("INSERT INTO personal_access_tokens (id, owner_user_id, name, token_suffix,"
         " token_hash, scopes_json, created_at, expires_at, revoked_at)"
         " VALUES (?, ?, 'old', 'abcd', ?, '[\"jobs:read\"]', ?, ?, ?)",
         id, alice_.user_id, HashToken(id), created, expires, revoked);
  }

  Principal alice_;
};

TEST_F(TokensTest, CreatedOnceListedWithoutSecret) {
  // The scopes are trimmed and deduplicated in first-seen order: " jobs:read " and "jobs:read"
  // collapse into one entry, which gives {"jobs:read", "account:read"}.
  auto t = Create("", {" jobs:read ", "jobs:read", "account:read"});
  ASSERT_TRUE(t) << t.error().Text();
  // 68 characters: the "qvp_" prefix plus 64 more. substr(64) takes the last four characters,
  // which are what the view keeps as the suffix.
  EXPECT_EQ(t->token.size(), 68u);
  EXPECT_TRUE(t->token.starts_with("qvp_"));
  const std::string suffix = t->token.substr(64);
  EXPECT_EQ(t->view.token_suffix, suffix);
  // The display form is the prefix, ten bullet characters and the four-character suffix, so a
  // listing never shows more than the suffix.
  EXPECT_EQ(t->view.display, "qvp_\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022" + suffix);
  EXPECT_EQ(t->view.scopes, (std::vector<std::string>{"jobs:read", "account:read"}));
  // An empty expiry is measured from the fixture clock: now plus 30 days.
  EXPECT_EQ(t->view.expires_at, timex::Format(clock_.Now() + 30 * 24h));

  // The creation JSON has last_used_at as an explicit null, but leaves out the revoked_at key
  // altogether.
  const json created = ToJSON(*t);
  EXPECT_EQ(created["token"], t->token);
  EXPECT_EQ(created["last_used_at"], nullptr);
  EXPECT_FALSE(created.contains("revoked_at"));

  // The stored scope list is the normalized list in compact JSON, not the raw input.
  EXPECT_EQ(Text("SELECT scopes_json FROM personal_access_tokens"),
            R"(["jobs:read","account:read"])");
  // The database holds only the hash of the full plaintext token.
  EXPECT_EQ(Text("SELECT token_hash FROM personal_access_tokens"), HashToken(t->token));
  auto list = svc_->ListTokens(alice_.user_id);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE(ToJSON((*list)[0]).contains("token"));
  // The listed view equals the creation JSON with the token removed, so creation and listing
  // render the same fields.
  EXPECT_EQ(ToJSON((*list)[0]), [&] { json j = created; j.erase("token"); return j; }());
}

TEST_F(TokensTest, InputRules) {
  struct Case {
    std::string name;
    std::string expires;
    std::vector<std::string> scopes;
    std::string message;  // empty: accepted
    // nullopt means the token never expires. Refused cases leave this unused.
    std::optional<std::chrono::hours> lifetime;
  };
  // Expiry words are trimmed and case-insensitive: "90D", " 1y ", "365d" and "1year" are accepted,
  // "NEVER" and "none" mean no expiry, and "2w" is refused. Names may be up to 80 characters (81
  // is refused). A blank name, or a scope made only of spaces, is refused. Scope names are
  // case-sensitive.
  const Case cases[] = {
      {"ci", "90D", {"jobs:read"}, "", 90 * 24h},
      {"ci", " 1y ", {"jobs:read"}, "", 365 * 24h},
      {"ci", "365d", {"jobs:read"}, "", 365 * 24h},
      {"ci", "1year", {"jobs:read"}, "", 365 * 24h},
      {"ci", "NEVER", {"jobs:read"}, "", std::nullopt},
      {"ci", "none", {"jobs:read"}, "", std::nullopt},
      {"ci", "2w", {"jobs:read"}, "Expiration must be 30d, 90d, 1y, or never.", {}},
      {std::string(80, 'n'), "", {"jobs:read"}, "", 30 * 24h},
      {std::string(81, 'n'), "", {"jobs:read"}, "Token name is too long.", {}},
      {"   ", "", {"jobs:read"}, "Enter a token name.", {}},
      {"ci", "", {" "}, "Select at least one scope.", {}},
      {"ci", "", {"Jobs:Read"}, "Unknown API token scope.", {}},
  };
  for (const Case& c : cases) {
    auto t = svc_->CreateToken(alice_.user_id,
                               {.name = c.name, .expires_in = c.expires, .scopes = c.scopes});
    // A non-empty message marks a case that must be refused with invalid_parameter and exactly
    // that text. The loop then moves to the next case.
    if (!c.message.empty()) {
      EXPECT_REFUSED(t, "invalid_parameter", c.message);
      continue;
    }
    ASSERT_TRUE(t) << c.expires << ": " << t.error().Text();
    if (c.lifetime) {
      EXPECT_EQ(t->view.expires_at, timex::Format(clock_.Now() + *c.lifetime)) << c.expires;
    } else {
      // A token that never expires has no expires_at in the view and a null in its JSON.
      EXPECT_EQ(t->view.expires_at, std::nullopt);
      EXPECT_EQ(ToJSON(*t)["expires_at"], nullptr);
    }
  }
}

// The limit counts the tokens that would still authenticate; revoked and
// expired rows do not use it up.
TEST_F(TokensTest, LimitCountsLiveTokensOnly) {
  // Twenty dead rows: ten revoked, and ten whose expiry, written with fractional seconds, the test
  // expects to be past at the fixture clock.
  for (int i = 0; i < 10; ++i) {
    InsertToken("revoked-" + std::to_string(i), "2026-01-01T00:00:00Z", std::nullopt,
                "2026-02-01T00:00:00Z");
    InsertToken("expired-" + std::to_string(i), "2026-01-01T00:00:00Z",
                "2026-12-15T09:59:59.9Z", std::nullopt);
  }
  // Unreadable expiry: refused at presentation, so not live either.
  InsertToken("garbled", "2026-01-01T00:00:00Z", "next tuesday", std::nullopt);
  // The created tokens are kept so that one of them can be revoked later to free a place.
  std::vector<CreatedToken> live;
  // Exactly kMaxLiveTokens creations must succeed even though the 21 planted dead rows are already
  // present.
  for (int i = 0; i < kMaxLiveTokens; ++i) {
    auto t = Create();
    ASSERT_TRUE(t) << i << ": " << t.error().Text();
    live.push_back(*t);
  }
  auto over = Create();
  EXPECT_REFUSED(over, "invalid_parameter",
                 "This account already has the maximum number of API tokens.");
  // The refusal carries the limit in its details, which this test expects to be 50.
  EXPECT_EQ(over.error().details(), json({{"max_tokens", 50}}));

  // Revoking one live token frees exactly one place, and the next creation fills it again.
  ASSERT_TRUE(svc_->RevokeToken(alice_.user_id, live[0].view.id));
  EXPECT_TRUE(Create());
  // A token that expires frees its place too.
  clock_.Advance(31 * 24h);
  // After 31 days, every token made with the 30-day default has expired, so a creation succeeds
  // again without any revocation.
  EXPECT_TRUE(Create());
}

// Count and insert share one transaction: creations racing for the last
// place cannot both take it.
TEST_F(TokensTest, RacingCreationsRespectTheLimit) {
  // Fill to one below the limit, so that only a single place is left for the racers.
  for (int i = 0; i < kMaxLiveTokens - 1; ++i) ASSERT_TRUE(Create());
  // Atomic because the six threads may increment it at the same moment.
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (Create()) ++created;
    });
  }
  // All threads are joined before the counter and the table are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  // Exactly kMaxLiveTokens rows exist: the losing creations wrote nothing.
  EXPECT_EQ(Count("SELECT COUNT(1) FROM personal_access_tokens"), kMaxLiveTokens);
}

// Rows are capped per user: beyond the cap the oldest dead rows give way,
// live ones never.
TEST_F(TokensTest, RowsKeptAreCapped) {
  // The created_at stamps rise with i as minutes i/60 and seconds i%60; for example, i=61 gives
  // "00:01:01". That makes dead-1000 the oldest row and dead-1001 the next oldest.
  for (int i = 0; i < kMaxTokenRows; ++i) {
    // The formatted stamp is 20 characters plus the terminator, which fits in 32.
    char created[32];
    std::snprintf(created, sizeof created, "2026-01-01T00:%02d:%02dZ", i / 60, i % 60);
    InsertToken("dead-" + std::to_string(1000 + i), created, std::nullopt,
                "2026-02-01T00:00:00Z");
  }
  auto keep = Create();
  ASSERT_TRUE(keep) << keep.error().Text();
  // One new row over the cap means one row is removed, so the total stays at the cap.
  EXPECT_EQ(Count("SELECT COUNT(1) FROM personal_access_tokens"), kMaxTokenRows);
  // The oldest dead row is the one removed; the next oldest survives.
  EXPECT_EQ(Count("SELECT COUNT(1) FROM personal_access_tokens WHERE id = 'dead-1000'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(1) FROM personal_access_tokens WHERE id = 'dead-1001'"), 1);
  auto list = svc_->ListTokens(alice_.user_id);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), static_cast<size_t>(kMaxTokenRows));
  // Listings are newest first, so the token just created comes first.
  EXPECT_EQ(list->front().id, keep->view.id);  // newest first
}

TEST_F(TokensTest, Presentation) {
  auto t = Create("90d", {"recipes:read"});
  ASSERT_TRUE(t);
  // A token resolves to a principal marked "pat" that carries the token id, no session id, and
  // only the token's own scopes.
  auto p = Bearer(t->token);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->auth_method, "pat");
  EXPECT_EQ(p->token_id, t->view.id);
  EXPECT_EQ(p->session_id, "");
  EXPECT_EQ(p->username, "alice");
  EXPECT_EQ(p->scopes, (std::vector<std::string>{"recipes:read"}));
  // HasScope grants only the names on the token; recipes:write is not implied by recipes:read.
  EXPECT_TRUE(p->HasScope("recipes:read"));
  EXPECT_FALSE(p->HasScope("recipes:write"));
  EXPECT_EQ(PublicView(*p)["auth_method"], "pat");

  // Well formed, but no row has its hash.
  const std::string unknown = "qvp_" + std::string(64, 'f');
  struct Case {
    std::string token;
    std::string message;
  };
  // A token unknown, shortened to 67 characters, or lengthened to 69 all get the same message, so
  // a caller cannot tell a malformed token from an unknown one.
  const Case refused[] = {
      {unknown, "Invalid or missing API token."},
      {t->token.substr(0, 67), "Invalid or missing API token."},
      {t->token + "0", "Invalid or missing API token."},
  };
  for (const Case& c : refused) {
    // Called directly with the raw token, without the Bearer prefix.
    EXPECT_REFUSED(svc_->AuthenticatePAT(c.token), "unauthorized", c.message);
  }

  // Disabled owner: refused until enabled again.
  ASSERT_TRUE(svc_->SetUserDisabled(alice_.user_id, true));
  EXPECT_REFUSED(Bearer(t->token), "unauthorized", "This account is disabled.");
  ASSERT_TRUE(svc_->SetUserDisabled(alice_.user_id, false));
  EXPECT_TRUE(Bearer(t->token));
  // The update has no WHERE, so it changes every account. An owner in an account pending
  // verification gets the generic refusal, not a status-specific one.
  Exec("UPDATE accounts SET status = 'pending_verification'");
  EXPECT_REFUSED(Bearer(t->token), "unauthorized", "Invalid or missing API token.");
  // The active status is restored so that the expiry checks below are not masked by the account
  // check.
  Exec("UPDATE accounts SET status = 'active'");

  // Expired, then revoked: revocation is reported even after the expiry.
  clock_.Advance(90 * 24h + 1s);
  // 90 days plus one second puts the token just past its expiry.
  EXPECT_REFUSED(Bearer(t->token), "unauthorized", "This API token has expired.");
  ASSERT_TRUE(svc_->RevokeToken(alice_.user_id, t->view.id));
  // Once a token is revoked, revocation is the reason given, even though the token has also
  // expired.
  EXPECT_REFUSED(Bearer(t->token), "unauthorized", "This API token has been revoked.");
}

TEST_F(TokensTest, LastUseWrittenOncePerMinute) {
  auto t = Create();
  ASSERT_TRUE(t);
  // The first use is expected to be stored as last_used_at.
  const auto first = clock_.Now();
  ASSERT_TRUE(svc_->AuthenticatePAT(t->token));
  clock_.Advance(10s);
  // A use 10 seconds later leaves the stored stamp unchanged.
  ASSERT_TRUE(svc_->AuthenticatePAT(t->token));
  EXPECT_EQ(Text("SELECT last_used_at FROM personal_access_tokens"), timex::Format(first));
  clock_.Advance(50s);
  // At 60 seconds after the first use, the stamp is rewritten to the current time.
  ASSERT_TRUE(svc_->AuthenticatePAT(t->token));
  EXPECT_EQ(Text("SELECT last_used_at FROM personal_access_tokens"),
            timex::Format(clock_.Now()));
  auto list = svc_->ListTokens(alice_.user_id);
  ASSERT_TRUE(list);
  // The listing reads the same stored stamp.
  EXPECT_EQ((*list)[0].last_used_at, timex::Format(clock_.Now()));
}

TEST_F(TokensTest, Revocation) {
  // bob belongs to a different account, "acc", and owns no tokens.
  MakeAccount("acc", "active");
  const Principal bob = MakeUser("bob", "member", "acc");
  auto t = Create();
  ASSERT_TRUE(t);
  // A blank id is refused before any lookup.
  EXPECT_REFUSED(svc_->RevokeToken(alice_.user_id, "  "), "invalid_parameter",
                 "Token id is required.");
  // Another user's token reads as not found rather than forbidden.
  EXPECT_REFUSED(svc_->RevokeToken(bob.user_id, t->view.id), "invalid_parameter",
                 "API token not found.");
  ASSERT_TRUE(svc_->RevokeToken(alice_.user_id, t->view.id));
  const std::string first = Text("SELECT revoked_at FROM personal_access_tokens");
  clock_.Advance(1h);
  // A second revocation an hour later still succeeds but keeps the first revoked_at, so revocation
  // is idempotent.
  ASSERT_TRUE(svc_->RevokeToken(alice_.user_id, t->view.id));
  EXPECT_EQ(Text("SELECT revoked_at FROM personal_access_tokens"), first);
  auto list = svc_->ListTokens(alice_.user_id);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].revoked_at, first);

  // The account-scoped revocation finds only tokens whose owner is in that account. On success it
  // returns the owner's user id.
  EXPECT_REFUSED(svc_->RevokeTokenInAccount("acc", t->view.id), "invalid_parameter",
                 "API token not found.");
  auto owner = svc_->RevokeTokenInAccount("installation", t->view.id);
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, alice_.user_id);

  auto none = svc_->ListTokens(bob.user_id);
  ASSERT_TRUE(none);
  // A user with no tokens gets an empty list, not an error.
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace mirelo::auth
