// Token scopes accepted or listed wrongly.
#include "auth/scopes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirelo::auth {
namespace {

// The catalogue has 13 rows. ToJSON writes "default" only for rows ticked by default. Changing
// a[0] leaves the next CatalogScopes call unchanged, which shows each call returns a new copy.
TEST(CatalogScopes, FreshCopyInOrder) {
  auto a = CatalogScopes();
  ASSERT_EQ(a.size(), 13u);
  EXPECT_EQ(a.front().id, "account:read");
  EXPECT_EQ(a.back().id, "recipes:write");
  EXPECT_EQ(a[7].label, "Jobs: Run");
  EXPECT_EQ(ToJSON(a[0])["default"], true);
  EXPECT_FALSE(ToJSON(a[2]).contains("default"));
  a[0].id = "changed";
  EXPECT_EQ(CatalogScopes()[0].id, "account:read");
}

// Scopes keep the order they first appear in. Texts are trimmed before the duplicate check, so "
// jobs:read " and "jobs:read" count as one scope. Blank texts are skipped, and if nothing is left
// the error carries no details.
TEST(NormalizeScopes, Table) {
  auto kept = NormalizeScopes({" jobs:read ", "", "jobs:read", "account:read"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (std::vector<std::string>{"jobs:read", "account:read"}));

  auto blank = NormalizeScopes({" ", ""});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "Select at least one scope.");
  EXPECT_FALSE(blank.error().has_details());

  // The check is case-sensitive. A valid scope earlier in the list does not save the call. The
  // error details hold the trimmed text "Jobs:Read", not the raw one with spaces.
  auto unknown = NormalizeScopes({"jobs:read", " Jobs:Read "});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), "invalid_parameter");
  EXPECT_EQ(unknown.error().message(), "Unknown API token scope.");
  EXPECT_EQ(unknown.error().details(), nlohmann::json({{"scope", "Jobs:Read"}}));
}

}  // namespace
}  // namespace mirelo::auth
