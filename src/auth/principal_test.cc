// Callers shown or recognised with the wrong identity or rights.
#include "auth/principal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirelo::auth {
namespace {

using nlohmann::json;

TEST(PublicView, ZeroSessionAndTokenPrincipals) {
  // A zero Principal shows only the two keys that are always present.
  EXPECT_EQ(PublicView(Principal{}),
            json({{"authenticated", false}, {"onboarding_tour_version", 0}}));

  // Scopes are set on a session here to show that PublicView drops them. The empty email and the
  // false must_change_password stay out of the view.
  Principal session{.user_id = "u1", .username = "alice", .display_name = "Alice",
                    .role = "admin", .is_superadmin = true,
                    .auth_method = "session", .scopes = {"jobs:read"},
                    .onboarding_tour_version = 2};
  // A session never shows scopes, whatever the record holds.
  EXPECT_EQ(PublicView(session), json({{"authenticated", true},
                                       {"id", "u1"},
                                       {"username", "alice"},
                                       {"display_name", "Alice"},
                                       {"role", "admin"},
                                       {"is_superadmin", true},
                                       {"onboarding_tour_version", 2},
                                       {"auth_method", "session"}}));
  // A signed-in Principal without a method still reads as a session.
  Principal bare{.user_id = "u1"};
  EXPECT_EQ(PublicView(bare)["auth_method"], "session");

  // is_superadmin is false here, so it is absent, while must_change_password appears because it is
  // true.
  Principal token{.user_id = "u2", .email = "b@example.org",
                  .must_change_password = true, .auth_method = "pat",
                  .scopes = {"recipes:read", "account:read"}};
  const json v = PublicView(token);
  EXPECT_EQ(v["auth_method"], "pat");
  EXPECT_EQ(v["scopes"], json({"recipes:read", "account:read"}));
  EXPECT_EQ(v["email"], "b@example.org");
  EXPECT_EQ(v["must_change_password"], true);
  EXPECT_FALSE(v.contains("is_superadmin"));
}

TEST(Principal, PredicatesAreExact) {
  // "Admin" differs in case, so IsAdmin is false. The session still holds a scope that no list
  // names.
  Principal session{.user_id = "u", .role = "Admin", .auth_method = "session"};
  EXPECT_FALSE(session.IsAdmin());
  EXPECT_TRUE(session.HasScope("recipes:write"));
  Principal token{.user_id = "u", .role = "admin", .auth_method = "pat",
                  .scopes = {"recipes:read"}};
  EXPECT_TRUE(token.IsAdmin());
  EXPECT_TRUE(token.IsPAT());
  EXPECT_TRUE(token.HasScope("recipes:read"));
  EXPECT_FALSE(token.HasScope("recipes:write"));
  // Scope matching is case-sensitive.
  EXPECT_FALSE(token.HasScope("Recipes:read"));
}

TEST(RequestContext, CarriesACopy) {
  RequestContext empty;
  auto [none, ok] = PrincipalFrom(empty);
  EXPECT_FALSE(ok);
  EXPECT_EQ(none, Principal{});

  Principal p{.user_id = "u1", .role = "member"};
  // WithPrincipal takes both arguments by value, so changing p afterwards leaves the stored copy
  // as it was, and empty still holds nothing.
  RequestContext ctx = WithPrincipal(empty, p);
  p.role = "admin";  // the context holds its own copy
  auto [got, signed_in] = PrincipalFrom(ctx);
  EXPECT_TRUE(signed_in);
  EXPECT_EQ(got.role, "member");
  EXPECT_FALSE(PrincipalFrom(empty).second);  // the parent is untouched

  // A stored Principal without a user is not a signed-in caller.
  EXPECT_FALSE(PrincipalFrom(WithPrincipal({}, Principal{})).second);
}

}  // namespace
}  // namespace mirelo::auth
