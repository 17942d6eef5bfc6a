// Sign-in, profile and token endpoints answering wrongly through the layer stack.
//
// The sign-in, profile and token endpoints, served in-process through the
// whole layer stack.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/fake_accounts_test.h"
#include "api/server.h"

namespace mirelo::api {
namespace {

using nlohmann::json;

// Serves requests in-process through a server whose accounts service is a fake, with one member
// and one admin user added up front.
class AccountEndpointsTest : public ::testing::Test {
 protected:
  AccountEndpointsTest() : server_(Options{}, testing::WithAccounts(&accounts_), [](auto, auto, auto&) {}) {
    alice_ = accounts_.AddUser("alice", "correct horse", "member");
    admin_ = accounts_.AddUser("root", "admin password", "admin");
  }

  // An empty cookie sends no Cookie header; the JSON content type is always set, even for an empty
  // body.
  Response Call(const std::string& method, const std::string& path, const std::string& cookie,
                const std::string& body = "") {
    Request req;
    req.method = method;
    req.path = path;
    if (!cookie.empty()) req.headers.Set("Cookie", cookie);
    req.headers.Set("Content-Type", "application/json");
    StringBody source(body);
    // source lives on the stack, which holds because Serve finishes before Call returns.
    req.SetBody(&source);
    Response res;
    server_.Serve(req, res);
    return res;
  }

  static std::string Message(const Response& res) {
    // Gives an empty string when the error object has no message.
    return json::parse(res.body)["error"].value("message", "");
  }

  // Declared before server_, so the fake is already built when its address is handed to the
  // server.
  testing::FakeAccounts accounts_;
  Server server_;
  std::string alice_, admin_;
};

TEST_F(AccountEndpointsTest, SignInSetsBothCookiesAndSignOutEndsTheSession) {
  // The mixed-case keys are expected to be accepted as username and password.
  Response login = Call("POST", "/api/v1/auth/login", "",
                        R"({"Username":"alice","PASSWORD":"correct horse"})");
  ASSERT_EQ(login.status, 200) << login.body;
  auto cookies = login.headers.Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_TRUE(cookies[0].starts_with("mirelo_session="));
  EXPECT_TRUE(cookies[1].starts_with("mirelo_anon=;"));
  json me = json::parse(login.body);
  EXPECT_EQ(me["auth_method"], "session");
  EXPECT_EQ(me["username"], "alice");

  // Keeps only name=value, so "mirelo_session=abc; Path=/" becomes "mirelo_session=abc".
  std::string cookie = cookies[0].substr(0, cookies[0].find(';'));
  EXPECT_EQ(Call("GET", "/api/v1/auth/me", cookie).status, 200);
  Response logout = Call("POST", "/api/v1/auth/logout", cookie);
  EXPECT_EQ(logout.status, 204);
  EXPECT_TRUE(logout.body.empty());
  EXPECT_FALSE(logout.headers.Has("Content-Type"));
  EXPECT_EQ(Call("GET", "/api/v1/auth/me", cookie).status, 401);
  // Signing out with no cookie at all still answers 204.
  EXPECT_EQ(Call("POST", "/api/v1/auth/logout", "").status, 204);
}

TEST_F(AccountEndpointsTest, SignInRefusals) {
  struct Case {
    std::string body;
    int status;
    const char* message;
  } cases[] = {
      {"", 400, "The request JSON could not be read."},
      {"[1]", 400, "The request JSON could not be read."},
      {R"({"username":5})", 400, "The request JSON could not be read."},
      {R"({"username":"alice","password":"wrong"})", 401, "Invalid username or password."},
  };
  for (const Case& c : cases) {
    Response res = Call("POST", "/api/v1/auth/login", "", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(Message(res), c.message) << c.body;
    EXPECT_FALSE(res.headers.Has("Set-Cookie"));
  }
  EXPECT_EQ(accounts_.login_calls(), 1);  // only the well-formed body got that far
}

TEST_F(AccountEndpointsTest, CreateUserIsForAdministrators) {
  std::string member = accounts_.SessionCookie(alice_);
  // A body that is not JSON still gets 403, which shows the role check runs first.
  Response refused = Call("POST", "/api/v1/auth/users", member, "not even json");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Message(refused), "Administrator access is required.");

  Response created = Call("POST", "/api/v1/auth/users", accounts_.SessionCookie(admin_),
                          R"({"username":"dave","password":"long enough pw","role":"member"})");
  ASSERT_EQ(created.status, 201) << created.body;
  json view = json::parse(created.body);
  EXPECT_EQ(view["username"], "dave");
  EXPECT_EQ(view["auth_method"], "session");
  // The created user's view is expected to leave out must_change_password.
  EXPECT_FALSE(view.contains("must_change_password"));
}

TEST_F(AccountEndpointsTest, ProfileAndPreferences) {
  std::string cookie = accounts_.SessionCookie(alice_);
  Response renamed = Call("PATCH", "/api/v1/account/profile", cookie, R"({"display_name":"  Alice A  "})");
  ASSERT_EQ(renamed.status, 200);
  // The surrounding spaces are expected to be trimmed, and a name of only spaces is refused.
  EXPECT_EQ(json::parse(renamed.body)["display_name"], "Alice A");
  EXPECT_EQ(Message(Call("PATCH", "/api/v1/account/profile", cookie, R"({"display_name":"   "})")),
            "Enter a display name.");

  struct Case {
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {"{}", 400, "Tour version is required."},
      {R"({"onboarding_tour_version":null})", 400, "Tour version is required."},
      {R"({"onboarding_tour_version":1.5})", 400, "The request JSON could not be read."},
      {R"({"onboarding_tour_version":"2"})", 400, "The request JSON could not be read."},
      {R"({"onboarding_tour_version":0})", 400, "Tour version must be at least 1."},
      {R"({"onboarding_tour_version":2})", 200, ""},
      {R"({"onboarding_tour_version":1})", 200, ""},  // never lowered
  };
  for (const Case& c : cases) {
    Response res = Call("PATCH", "/api/v1/account/preferences", cookie, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    if (c.status == 200) {
      // Both successful cases expect 2, since sending 1 after 2 must not lower the stored version.
      EXPECT_EQ(json::parse(res.body)["onboarding_tour_version"], 2) << c.body;
    } else {
      EXPECT_EQ(Message(res), c.message) << c.body;
    }
  }
}

TEST_F(AccountEndpointsTest, TokensAreShownOnceAndRevokedIdempotently) {
  std::string cookie = accounts_.SessionCookie(alice_);
  // The exact text, trailing newline included, is what the JSON writer is expected to produce for
  // an empty list.
  EXPECT_EQ(Call("GET", "/api/v1/account/tokens", cookie).body, "{\"tokens\":[]}\n");
  Response created = Call("POST", "/api/v1/account/tokens", cookie,
                          R"({"name":"ci","expires_in":"30d","scopes":["account:read"]})");
  ASSERT_EQ(created.status, 201) << created.body;
  json token = json::parse(created.body);
  ASSERT_TRUE(token.contains("token"));
  json listed = json::parse(Call("GET", "/api/v1/account/tokens", cookie).body)["tokens"];
  ASSERT_EQ(listed.size(), 1u);
  // The token secret appears only in the create reply, never in the listing.
  EXPECT_FALSE(listed[0].contains("token"));

  std::string id = token["id"];
  EXPECT_EQ(Call("DELETE", "/api/v1/account/tokens/" + id, cookie).status, 204);
  // Revoking again through the POST route still gives 204.
  EXPECT_EQ(Call("POST", "/api/v1/account/tokens/" + id + "/revoke", cookie).status, 204);
  std::string bob = accounts_.AddUser("bob", "pw");
  // Another user revoking the same id gets 400 and "not found".
  Response foreign = Call("DELETE", "/api/v1/account/tokens/" + id, accounts_.SessionCookie(bob));
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(Message(foreign), "API token not found.");
  EXPECT_EQ(Call("POST", "/api/v1/account/tokens", cookie, R"({"scopes":"account:read"})").status,
            400);

  json scopes = json::parse(Call("GET", "/api/v1/account/scopes", cookie).body);
  EXPECT_TRUE(scopes["scopes"].is_array());
}

}  // namespace
}  // namespace mirelo::api
