// Routes reachable by the wrong caller: public calls, token scopes, cross-site changes.
//
// Who reaches which route: the route table as a whole against the access
// every route is meant to have, and the layers' rules on their edges.
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/access.h"
#include "api/fake_accounts_test.h"
#include "api/route_table.h"
#include "api/server.h"

namespace mirelo::api {
namespace {

// Method, pattern and access of every route: "public"; "session only";
// "no token"; "open, no token" (outside /api/); or the scope a token needs.
struct Expected {
  const char* method;
  const char* pattern;
  // One of the access kinds listed above, or a scope name, which contains ':'.
  const char* access;
};
// RouteTableHoldsEveryRouteOnce requires this list to match the route table exactly, compared as
// method-and-pattern pairs.
constexpr Expected kExpected[] = {
    {"POST", "/api/v1/auth/login", "public"},
    {"POST", "/api/v1/auth/logout", "public"},
    {"GET", "/api/v1/auth/me", "account:read"},
    {"POST", "/api/v1/auth/change-password", "no token"},
    {"POST", "/api/v1/auth/users", "no token"},
    {"POST", "/api/v1/auth/signup", "public"},
    {"POST", "/api/v1/auth/resend-verification", "public"},
    {"GET", "/api/v1/auth/verify", "public"},
    {"POST", "/api/v1/auth/verify", "public"},
    {"GET", "/api/v1/account/users", "session only"},
    {"POST", "/api/v1/account/users", "session only"},
    {"PATCH", "/api/v1/account/users/{id}", "session only"},
    {"POST", "/api/v1/account/users/{id}/disable", "session only"},
    {"POST", "/api/v1/account/users/{id}/enable", "session only"},
    {"POST", "/api/v1/account/users/{id}/reset-password", "session only"},
    {"GET", "/api/v1/account/profile", "session only"},
    {"PATCH", "/api/v1/account/profile", "session only"},
    {"PATCH", "/api/v1/account/preferences", "session only"},
    {"GET", "/api/v1/account/scopes", "session only"},
    {"GET", "/api/v1/account/tokens", "session only"},
    {"POST", "/api/v1/account/tokens", "session only"},
    {"DELETE", "/api/v1/account/tokens/{id}", "session only"},
    {"POST", "/api/v1/account/tokens/{id}/revoke", "session only"},
    {"POST", "/api/v1/jobs/{id}/ai-import/analyze", "no token"},
    {"POST", "/api/v1/jobs/{id}/ai-import", "no token"},
    {"POST", "/api/v1/inspect", "no token"},
    {"POST", "/api/v1/convert", "no token"},
    {"POST", "/api/v1/reproject", "no token"},
    {"POST", "/api/v1/validate", "no token"},
    {"GET", "/api/v1/system", "public"},
    {"GET", "/api/v1/formats", "public"},
    {"GET", "/api/v1/jobs/{id}", "jobs:read"},
    {"GET", "/api/v1/jobs/{id}/preview", "no token"},
    {"GET", "/api/v1/jobs/{id}/raster-preview", "no token"},
    {"GET", "/api/v1/jobs/{id}/data-preview", "no token"},
    {"POST", "/api/v1/jobs/{id}/spatial-preview", "no token"},
    {"POST", "/api/v1/jobs/{id}/raster-transform-preview", "no token"},
    {"POST", "/api/v1/jobs/{id}/transform-geometry", "no token"},
    {"POST", "/api/v1/jobs/{id}/transform-preview", "no token"},
    {"POST", "/api/v1/jobs/{id}/sql-preview", "no token"},
    {"POST", "/api/v1/jobs/{id}/transform-parse", "no token"},
    {"POST", "/api/v1/jobs/{id}/preprocess", "no token"},
    {"GET", "/api/v1/jobs/{id}/download", "no token"},
    {"POST", "/api/v1/jobs/{id}/destination", "no token"},
    {"POST", "/api/v1/import/url", "no token"},
    {"POST", "/api/v1/import/url/ai", "no token"},
    {"POST", "/api/v1/import/http", "no token"},
    {"POST", "/api/v1/import/featureserver/discover", "no token"},
    {"POST", "/api/v1/import/featureserver", "no token"},
    {"POST", "/api/v1/import/s3", "no token"},
    {"POST", "/api/v1/import/azureblob/containers", "no token"},
    {"POST", "/api/v1/import/azureblob/blobs", "no token"},
    {"POST", "/api/v1/import/azureblob", "no token"},
    {"POST", "/api/v1/import/hub", "no token"},
    {"POST", "/api/v1/import/postgis/discover", "no token"},
    {"POST", "/api/v1/import/postgis", "no token"},
    {"POST", "/api/v1/import/sqlserver/discover", "no token"},
    {"POST", "/api/v1/import/sqlserver", "no token"},
    {"POST", "/api/v1/import/mysql/discover", "no token"},
    {"POST", "/api/v1/import/mysql", "no token"},
    {"POST", "/api/v1/import/oracle/discover", "no token"},
    {"POST", "/api/v1/import/oracle", "no token"},
    {"POST", "/api/v1/import/bigquery/discover", "no token"},
    {"POST", "/api/v1/import/bigquery", "no token"},
    {"POST", "/api/v1/import/snowflake/discover", "no token"},
    {"POST", "/api/v1/import/snowflake", "no token"},
    {"POST", "/api/v1/import/duckdb/discover", "no token"},
    {"POST", "/api/v1/import/duckdb", "no token"},
    {"POST", "/api/v1/import/geoserver/discover", "no token"},
    {"POST", "/api/v1/import/geoserver", "no token"},
    {"POST", "/api/v1/import/geonode/discover", "no token"},
    {"POST", "/api/v1/import/geonode", "no token"},
    {"POST", "/api/v1/import/ogcfeatures/discover", "no token"},
    {"POST", "/api/v1/import/ogcfeatures", "no token"},
    {"POST", "/api/v1/import/stac/discover", "no token"},
    {"POST", "/api/v1/import/stac/items", "no token"},
    {"POST", "/api/v1/import/stac/item", "no token"},
    {"POST", "/api/v1/import/stac", "no token"},
    {"POST", "/api/v1/import/ckan/discover", "no token"},
    {"POST", "/api/v1/import/ckan/search", "no token"},
    {"POST", "/api/v1/import/ckan/package", "no token"},
    {"POST", "/api/v1/import/ckan", "no token"},
    {"GET", "/api/v1/gdrive/oauth/start", "session only"},
    {"GET", "/auth/google-drive/callback", "open, no token"},
    {"GET", "/api/v1/gdrive/connections", "session only"},
    {"DELETE", "/api/v1/gdrive/connections/{id}", "session only"},
    {"POST", "/api/v1/import/gdrive/list", "no token"},
    {"POST", "/api/v1/import/gdrive", "no token"},
    {"POST", "/api/v1/destinations/gdrive/list", "destinations:write"},
    {"GET", "/api/v1/transformations", "workspaces:read"},
    {"POST", "/api/v1/workspaces", "workspaces:write"},
    {"GET", "/api/v1/workspaces/{id}", "workspaces:read"},
    {"GET", "/api/v1/workspaces/{id}/data-preview", "workspaces:read"},
    {"GET", "/api/v1/workspaces/{id}/spatial-preview", "workspaces:read"},
    {"GET", "/api/v1/workspaces/{id}/transformations", "workspaces:read"},
    {"PUT", "/api/v1/workspaces/{id}/transformations", "workspaces:write"},
    {"GET", "/api/v1/workspaces/{id}/transform-preview", "workspaces:read"},
    {"GET", "/api/v1/workspaces/{id}/transform-spatial-preview", "workspaces:read"},
    {"POST", "/api/v1/workspaces/{id}/convert", "workspaces:run"},
    {"POST", "/api/v1/workspaces/{id}/deliver", "workspaces:run"},
    {"GET", "/api/v1/workspaces/{id}/download", "workspaces:read"},
    {"GET", "/api/v1/recipes", "recipes:read"},
    {"POST", "/api/v1/recipes", "recipes:write"},
    {"GET", "/api/v1/recipes/{id}", "recipes:read"},
    {"PUT", "/api/v1/recipes/{id}", "recipes:write"},
    {"DELETE", "/api/v1/recipes/{id}", "recipes:write"},
    {"GET", "/api/v1/destinations/{id}/hub/folders", "destinations:read"},
    {"GET", "/api/v1/destinations/{id}/hub/datasets", "destinations:read"},
    {"GET", "/api/v1/destinations/{id}/hub/versions", "destinations:read"},
    {"GET", "/api/v1/destinations/{id}/geoserver/workspaces", "destinations:read"},
    {"GET", "/api/v1/destinations/{id}/geoserver/datastores", "destinations:read"},
    {"GET", "/api/v1/destinations/{id}/geonode/categories", "destinations:read"},
    {"GET", "/api/v1/destinations/{id}/geonode/capabilities", "destinations:read"},
    {"GET", "/api/v1/destinations", "destinations:read"},
    {"POST", "/api/v1/destinations", "destinations:write"},
    {"POST", "/api/v1/destinations/test", "destinations:write"},
    {"GET", "/api/v1/destinations/{id}", "destinations:read"},
    {"PUT", "/api/v1/destinations/{id}", "destinations:write"},
    {"DELETE", "/api/v1/destinations/{id}", "destinations:write"},
    {"POST", "/api/v1/destinations/{id}/test", "destinations:write"},
    {"GET", "/api/v1/destinations/{id}/discover", "destinations:read"},
    {"GET", "/api/v1/notification-webhooks", "no token"},
    {"POST", "/api/v1/notification-webhooks", "no token"},
    {"POST", "/api/v1/notification-webhooks/test", "no token"},
    {"GET", "/api/v1/notification-webhooks/{id}", "no token"},
    {"PUT", "/api/v1/notification-webhooks/{id}", "no token"},
    {"DELETE", "/api/v1/notification-webhooks/{id}", "no token"},
    {"POST", "/api/v1/notification-webhooks/{id}/test", "no token"},
    {"GET", "/api/v1/sources/{id}/hub/folders", "sources:read"},
    {"GET", "/api/v1/sources/{id}/hub/datasets", "sources:read"},
    {"GET", "/api/v1/sources/{id}/hub/versions", "sources:read"},
    {"GET", "/api/v1/sources", "sources:read"},
    {"POST", "/api/v1/sources", "sources:write"},
    {"POST", "/api/v1/sources/test", "sources:write"},
    {"GET", "/api/v1/sources/{id}", "sources:read"},
    {"PUT", "/api/v1/sources/{id}", "sources:write"},
    {"DELETE", "/api/v1/sources/{id}", "sources:write"},
    {"POST", "/api/v1/sources/{id}/test", "sources:write"},
    {"POST", "/api/v1/sources/{id}/projects", "sources:read"},
    {"POST", "/api/v1/sources/{id}/inspect-project", "sources:read"},
    {"GET", "/api/v1/sources/{id}/discover", "sources:read"},
    {"GET", "/api/v1/pipelines", "jobs:read"},
    {"POST", "/api/v1/pipelines", "jobs:write"},
    {"POST", "/api/v1/pipelines/generate", "jobs:write"},
    {"GET", "/api/v1/pipelines/{id}", "jobs:read"},
    {"PUT", "/api/v1/pipelines/{id}", "jobs:write"},
    {"DELETE", "/api/v1/pipelines/{id}", "jobs:write"},
    {"POST", "/api/v1/pipelines/{id}/enable", "jobs:write"},
    {"POST", "/api/v1/pipelines/{id}/disable", "jobs:write"},
    {"POST", "/api/v1/pipelines/{id}/run", "jobs:run"},
    {"GET", "/api/v1/pipelines/{id}/runs", "jobs:read"},
    {"GET", "/api/v1/pipelines/{id}/runs/{runId}", "jobs:read"},
    {"POST", "/api/v1/pipelines/{id}/runs/{runId}/retry", "jobs:run"},
    {"POST", "/api/v1/pipelines/{id}/sync/reset", "jobs:write"},
    {"POST", "/api/v1/pipelines/{id}/sync/reinitialize", "jobs:write"},
    {"GET", "/api/v1/pipelines/{id}/sync/files", "jobs:read"},
    {"GET", "/api/v1/pipelines/{id}/sync/files/{fileID}/download", "jobs:read"},
    {"GET", "/api/v1/jobs", "jobs:read"},
    {"POST", "/api/v1/jobs", "jobs:write"},
    {"POST", "/api/v1/jobs/{id}/run", "jobs:run"},
    {"POST", "/api/v1/jobs/{id}/enable", "jobs:write"},
    {"POST", "/api/v1/jobs/{id}/disable", "jobs:write"},
    {"GET", "/api/v1/jobs/{id}/runs", "jobs:read"},
    {"GET", "/api/v1/jobs/{id}/runs/{runId}", "jobs:read"},
    {"POST", "/api/v1/jobs/{id}/runs/{runId}/retry", "jobs:run"},
    {"POST", "/api/v1/jobs/{id}/sync/reset", "jobs:write"},
    {"POST", "/api/v1/jobs/{id}/sync/reinitialize", "jobs:write"},
    {"GET", "/api/v1/jobs/{id}/sync/files", "jobs:read"},
    {"GET", "/api/v1/jobs/{id}/sync/files/{fileID}/download", "jobs:read"},
    {"PUT", "/api/v1/jobs/{id}", "jobs:write"},
    {"DELETE", "/api/v1/jobs/{id}", "jobs:write"},
    {"GET", "/api/v1/admin/overview", "session only"},
    {"GET", "/api/v1/admin/accounts", "session only"},
    {"GET", "/api/v1/admin/accounts/{id}", "session only"},
    {"GET", "/api/v1/admin/accounts/{id}/users", "session only"},
    {"GET", "/api/v1/admin/accounts/{id}/jobs", "session only"},
    {"GET", "/api/v1/admin/accounts/{id}/connections", "session only"},
    {"GET", "/api/v1/admin/accounts/{id}/tokens", "session only"},
    {"GET", "/api/v1/admin/accounts/{id}/activity", "session only"},
    {"GET", "/api/v1/admin/audit", "session only"},
    {"POST", "/api/v1/admin/accounts/{id}/disable", "session only"},
    {"POST", "/api/v1/admin/accounts/{id}/enable", "session only"},
    {"POST", "/api/v1/admin/accounts/{id}/resend-verification", "session only"},
    {"POST", "/api/v1/admin/accounts/{id}/tokens/{tokenId}/revoke", "session only"},
    {"POST", "/api/v1/admin/users/{id}/disable", "session only"},
    {"POST", "/api/v1/admin/users/{id}/enable", "session only"},
    {"POST", "/api/v1/admin/users/{id}/superadmin", "session only"},
};

// Every scope a token can hold; the token test grants all of them except the one a route needs.
constexpr const char* kAllScopes[] = {
    "account:read",  "sources:read",     "sources:write",      "destinations:read",
    "destinations:write", "jobs:read",   "jobs:write",         "jobs:run",
    "workspaces:read", "workspaces:write", "workspaces:run",   "recipes:read",
    "recipes:write"};

// These messages tell a route closed to tokens apart from a session-only one.
constexpr char kNoToken[] = "This endpoint is not available to personal access tokens.";
constexpr char kSessionOnly[] = "Creating and revoking API tokens requires a browser session.";

// Each {name} placeholder becomes "x1", so "/api/v1/pipelines/{id}/runs/{runId}/retry" becomes
// "/api/v1/pipelines/x1/runs/x1/retry".
std::string Concrete(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      out += "x1";
      // Jumping to the closing brace skips the placeholder's name; the loop's increment then steps
      // past the brace.
      i = pattern.find('}', i);
    } else {
      out += pattern[i];
    }
  }
  return out;
}

class AccessTest : public ::testing::Test {
 protected:
  // The console answers with the body "console", so a call that no route takes can be recognised;
  // alice is the signed-in user most tests use.
  AccessTest() : server_(Options{}, testing::WithAccounts(&accounts_), [](auto, auto, auto&) {}) {
    server_.SetConsole([](Request&, Response& res) { res.WriteText(200, "console"); });
    user_ = accounts_.AddUser("alice", "correct horse");
  }

  Response Call(std::string method, std::string path, Headers headers = {},
                std::string body = "") {
    Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.headers = std::move(headers);
    StringBody source(std::move(body));
    // req keeps the address of source, which lives until Serve returns.
    req.SetBody(&source);
    Response res;
    server_.Serve(req, res);
    return res;
  }

  static Headers With(std::string name, std::string value) {
    Headers h;
    h.Set(name, std::move(value));
    return h;
  }

  static nlohmann::json ErrorOf(const Response& res) {
    // Parsing without exceptions turns a non-JSON body into a non-object. The helper then answers
    // an empty object, so lookups fall back to their defaults.
    auto j = nlohmann::json::parse(res.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"] : nlohmann::json::object();
  }

  testing::FakeAccounts accounts_;
  Server server_;
  std::string user_;
};

// Each route must appear once (emplace reports a duplicate) and name a handler. Together the
// routes must equal kExpected as a set, and the total is fixed at 187.
TEST_F(AccessTest, RouteTableHoldsEveryRouteOnce) {
  std::set<std::pair<std::string, std::string>> want, got;
  for (const Expected& e : kExpected) want.emplace(e.method, e.pattern);
  for (const RouteSpec& r : RouteTable()) {
    EXPECT_TRUE(got.emplace(r.method, r.pattern).second) << r.method << " " << r.pattern;
    EXPECT_FALSE(r.handler.empty());
  }
  EXPECT_EQ(RouteTable().size(), 187u);
  EXPECT_EQ(got, want);
}

// With no credentials at all, only public routes and the Drive callback avoid 401, and every other
// route gives the exact unauthorized body.
TEST_F(AccessTest, WithoutCallerOnlyPublicRoutesAndTheCallbackPass) {
  for (const Expected& e : kExpected) {
    std::string access = e.access;
    std::string path = Concrete(e.pattern);
    Response res = Call(e.method, path);
    bool open = access == "public" || access == "open, no token";
    if (open) {
      EXPECT_NE(res.status, 401) << e.method << " " << path;
    } else {
      EXPECT_EQ(res.status, 401) << e.method << " " << path;
      EXPECT_EQ(res.body,
                R"({"error":{"code":"unauthorized","message":"Sign in to continue."}})");
    }
    // Public GET paths are listed for GET only, so HEAD on them still asks for sign-in.
    if (access == "public" && std::string(e.method) == "GET") {
      EXPECT_EQ(Call("HEAD", path).status, 401) << "HEAD " << path;
    }
  }
  // When nobody is signed in, an unknown method or path gives 401 instead of reaching the console,
  // but "/" still reaches it.
  EXPECT_EQ(Call("DELETE", "/api/v1/auth/login").status, 401);
  EXPECT_EQ(Call("GET", "/api/v1/unknown").status, 401);
  EXPECT_EQ(Call("GET", "/").body, "console");
}

// Each route is called with a token holding every scope except the one it needs. Public routes
// must not answer 403. Scope routes must name the missing scope in both message and details, then
// pass with that scope alone. Session-only routes give the session message. All other routes, the
// Drive callback included, give the not-available message.
TEST_F(AccessTest, TokensReachOnlyWhatTheirScopesAllow) {
  for (const Expected& e : kExpected) {
    std::string access = e.access;
    std::string path = Concrete(e.pattern);
    std::string label = std::string(e.method) + " " + path;
    bool is_scope = access.find(':') != std::string::npos;
    // Every scope but the one the route needs.
    std::vector<std::string> others;
    for (const char* s : kAllScopes) {
      // Comparing a const char* with a std::string compares the text, not the pointers.
      if (s != access) others.push_back(s);
    }
    Response res = Call(e.method, path, With("Authorization", accounts_.Bearer(user_, others)));
    nlohmann::json err = ErrorOf(res);
    if (access == "public") {
      EXPECT_NE(res.status, 403) << label;
      continue;
    }
    // ASSERT stops the test at the first route that lets the token through.
    ASSERT_EQ(res.status, 403) << label;
    ASSERT_EQ(err.value("code", ""), "forbidden") << label;
    if (is_scope) {
      EXPECT_EQ(err["message"], "Token does not have " + access + " scope.") << label;
      EXPECT_EQ(err["details"], nlohmann::json({{"scope", access}})) << label;
      // Only the layers' refusals are ruled out here; errors from the handler itself are allowed.
      Response allowed =
          Call(e.method, path, With("Authorization", accounts_.Bearer(user_, {access})));
      // Past the layers; the handler may still refuse for reasons of its own.
      std::string message = ErrorOf(allowed).value("message", "");
      EXPECT_EQ(message.find("Token does not have"), std::string::npos) << label;
      EXPECT_NE(message, kNoToken) << label;
      EXPECT_NE(allowed.status, 401) << label;
    } else if (access == "session only") {
      EXPECT_EQ(err["message"], kSessionOnly) << label;
    } else {
      EXPECT_EQ(err["message"], kNoToken) << label;
    }
  }
}

TEST_F(AccessTest, SessionsReachEveryRoute) {
  // Each call carries a session cookie and a JSON content type, which passes the same-site check.
  // No route may then answer 401, give either token message or fall through to the console.
  for (const Expected& e : kExpected) {
    // A fresh session each time: the sign-out route ends the one it gets.
    Headers h;
    h.Set("Cookie", accounts_.SessionCookie(user_));
    h.Set("Content-Type", "application/json");
    std::string path = Concrete(e.pattern);
    Response res = Call(e.method, path, h);
    EXPECT_NE(res.status, 401) << e.method << " " << path;
    std::string message = ErrorOf(res).value("message", "");
    EXPECT_NE(message, kNoToken);
    EXPECT_NE(message, kSessionOnly);
    EXPECT_NE(res.body, "console") << e.method << " " << path;
  }
}

// Routes whose handler name RegisterHandlers did not register answer 501 with the code
// not_implemented, as JSON. When every handler exists, the test is skipped.
TEST_F(AccessTest, UnbuiltRoutesAnswer501) {
  HandlerMap built;
  RegisterHandlers(server_, built);
  int unbuilt = 0;
  for (const RouteSpec& r : RouteTable()) {
    if (built.contains(std::string(r.handler))) continue;
    ++unbuilt;
    Headers h;
    h.Set("Cookie", accounts_.SessionCookie(user_));
    h.Set("Content-Type", "application/json");
    Response res = Call(std::string(r.method), Concrete(r.pattern), h);
    EXPECT_EQ(res.status, 501) << r.method << " " << r.pattern;
    EXPECT_EQ(ErrorOf(res)["code"], "not_implemented");
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  }
  if (unbuilt == 0) GTEST_SKIP() << "every route has its handler";
}

TEST_F(AccessTest, UnmatchedCallsOfSignedInCallersReachTheConsole) {
  Headers session;
  session.Set("Cookie", accounts_.SessionCookie(user_));
  session.Set("Content-Type", "application/json");
  // Signed-in calls that match no route reach the console: a wrong method on the login path, an
  // unknown path, and POST /api/v1/jobs/generate.
  EXPECT_EQ(Call("DELETE", "/api/v1/auth/login", session).body, "console");
  EXPECT_EQ(Call("GET", "/api/v1/unknown", session).body, "console");
  EXPECT_EQ(Call("POST", "/api/v1/jobs/generate", session).body, "console");
  // A token is refused before routing, on pages and the Drive callback too;
  // /api/v1/jobs/generate is a saved-Job path to the token rules.
  Response generate = Call("POST", "/api/v1/jobs/generate",
                           With("Authorization", accounts_.Bearer(user_, {"jobs:read"})));
  // IsPublicJobsPath treats "/api/v1/jobs/generate" as a saved Job, and a POST there needs
  // jobs:write, so the jobs:read token is refused naming that scope.
  EXPECT_EQ(ErrorOf(generate)["message"], "Token does not have jobs:write scope.");
  // Even a token with all thirteen scopes is refused on the console page and the Drive callback,
  // because PatScopeFor closes every path outside /api/ to tokens.
  Headers token = With("Authorization", accounts_.Bearer(user_, {kAllScopes, std::end(kAllScopes)}));
  for (const char* path : {"/", "/auth/google-drive/callback"}) {
    Response res = Call("GET", path, token);
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(ErrorOf(res)["message"], kNoToken) << path;
  }
  // GET /api/v1/jobs/x1/preview is not a saved-Job path and stays closed, while GET
  // /api/v1/jobs/x1 needs jobs:read, which this token has.
  EXPECT_EQ(Call("GET", "/api/v1/jobs/x1/preview", token).status, 403);
  EXPECT_NE(Call("GET", "/api/v1/jobs/x1", token).status, 403);
}

TEST_F(AccessTest, ABadAuthorizationHeaderSignsNobodyIn) {
  Headers h;
  h.Set("Cookie", accounts_.SessionCookie(user_));
  h.Set("Authorization", "Basic abc");
  // A malformed Authorization header beside a valid cookie gives 401, because the cookie is not
  // used as a fallback.
  EXPECT_EQ(Call("GET", "/api/v1/auth/me", h).status, 401);
  // The sign-in call is public and is not blocked by a bad token.
  Headers login;
  login.Set("Authorization", "Bearer nonsense");
  login.Set("Content-Type", "application/json");
  // The bad bearer does not block the sign-in call, and the JSON content type passes the same-site
  // check.
  Response res = Call("POST", "/api/v1/auth/login", login,
                      R"({"username":"alice","password":"correct horse"})");
  EXPECT_EQ(res.status, 200) << res.body;
}

TEST_F(AccessTest, PendingPasswordChangeLocksTheApiButNotItsWayOut) {
  // bob is created with a pending password change. His session is refused elsewhere with
  // password_change_required, yet he may read his own record, reach the public system call and
  // load the console. After the change, the response no longer carries must_change_password.
  std::string id = accounts_.AddUser("bob", "old password", "member", true);
  Headers session;
  session.Set("Cookie", accounts_.SessionCookie(id));
  session.Set("Content-Type", "application/json");
  Response locked = Call("GET", "/api/v1/recipes", session);
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(locked.body,
            R"({"error":{"code":"password_change_required","message":"Set a new password before continuing."}})");
  EXPECT_EQ(Call("GET", "/api/v1/auth/me", session).status, 200);
  EXPECT_NE(Call("GET", "/api/v1/system", session).status, 403);
  EXPECT_EQ(Call("GET", "/", session).body, "console");
  Response changed = Call("POST", "/api/v1/auth/change-password", session,
                          R"({"current_password":"old password","password":"a much longer one"})");
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_FALSE(nlohmann::json::parse(changed.body).contains("must_change_password"));
  // The lock comes before the token's scope check.
  std::string carol = accounts_.AddUser("carol", "pw", "member", true);
  Response token = Call("GET", "/api/v1/sources",
                        With("Authorization", accounts_.Bearer(carol, {})));
  // carol's token holds no scopes, so seeing this code rather than a scope error shows the
  // password lock is checked first.
  EXPECT_EQ(ErrorOf(token)["code"], "password_change_required");
}

TEST_F(AccessTest, SessionCallsThatChangeStateMustComeFromThisSite) {
  std::string cookie = accounts_.SessionCookie(user_);
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::pair<const char*, const char*>> headers;
    bool refused;
  } cases[] = {
      {"form post from elsewhere", "POST", "/api/v1/account/tokens",
       {{"Origin", "https://evil.example"}, {"Content-Type", "application/x-www-form-urlencoded"}}, true},
      {"no origin, no referer, no JSON", "DELETE", "/api/v1/account/tokens/x1", {}, true},
      {"same origin", "POST", "/api/v1/account/tokens",
       {{"Origin", "http://Quarvel.Test:8080"}, {"Content-Type", "multipart/form-data; boundary=x"}}, false},
      {"same origin by referer", "DELETE", "/api/v1/account/tokens/x1",
       {{"Referer", "http://quarvel.test:8080/account"}}, false},
      {"origin beats referer", "DELETE", "/api/v1/account/tokens/x1",
       {{"Origin", "http://other.test"}, {"Referer", "http://quarvel.test:8080/"}}, true},
      {"other port", "DELETE", "/api/v1/account/tokens/x1", {{"Origin", "http://quarvel.test:9999"}}, true},
      {"public address", "DELETE", "/api/v1/account/tokens/x1", {{"Origin", "https://maps.example.org"}}, false},
      {"JSON body", "POST", "/api/v1/account/tokens", {{"Content-Type", "Application/JSON; charset=utf-8"}}, false},
      {"reads are never checked", "GET", "/api/v1/account/tokens", {{"Origin", "https://evil.example"}}, false},
      {"sign-out from elsewhere", "POST", "/api/v1/auth/logout",
       {{"Origin", "https://evil.example"}, {"Content-Type", "text/plain"}}, true},
      {"sign-out from our pages", "POST", "/api/v1/auth/logout", {{"Origin", "http://quarvel.test:8080"}}, false},
  };
  Options opts;
  opts.public_url = "https://maps.example.org/";
  // This server's public_url has the authority "maps.example.org", while each request's Host is
  // "quarvel.test:8080". A refusal is recognised by its message, not by the 403 status alone, so
  // refusals from handlers do not count.
  Server server(opts, testing::WithAccounts(&accounts_), [](auto, auto, auto&) {});
  // Some cases traced: "same origin" lower-cases "Quarvel.Test:8080" to match Host despite a
  // multipart body. "origin beats referer" is refused because the foreign Origin is checked and
  // the matching Referer is ignored. "other port" differs only in its port. "public address"
  // matches public_url. GET is never checked, and sign-out is checked even though it is public.
  for (const Case& c : cases) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers.Set("Host", "quarvel.test:8080");
    req.headers.Set("Cookie", cookie);
    for (auto [k, v] : c.headers) req.headers.Set(k, v);
    // The body is JSON text, but no Content-Type is set unless the case gives one, so only the
    // header decides.
    StringBody body(R"({"name":"n"})");
    req.SetBody(&body);
    Response res;
    server.Serve(req, res);
    bool refused = res.status == 403 &&
                   ErrorOf(res)["message"] == "This request is not allowed.";
    EXPECT_EQ(refused, c.refused) << c.name << ": " << res.status << " " << res.body;
  }
  // Tokens are exempt; a cross-site sign-in form is not.
  Headers token = With("Authorization", accounts_.Bearer(user_, {"recipes:write"}));
  token.Set("Origin", "https://evil.example");
  // A cross-site POST with a recipes:write token and no JSON type is not refused, because token
  // calls skip the same-site check.
  EXPECT_NE(Call("POST", "/api/v1/recipes", token).status, 403);
  Headers form = With("Origin", "https://evil.example");
  form.Set("Content-Type", "application/x-www-form-urlencoded");
  // A cross-site form sign-in is refused before it reaches the accounts, so the fake records no
  // login call.
  EXPECT_EQ(Call("POST", "/api/v1/auth/login", form, "username=alice").status, 403);
  EXPECT_EQ(accounts_.login_calls(), 0);
}

TEST_F(AccessTest, PostBodiesAreCappedAtTheUploadLimitPlusOneMiB) {
  Options opts;
  opts.max_upload_bytes = 10;
  Server server(opts, testing::WithAccounts(&accounts_), [](auto, auto, auto&) {});
  // The console reads whatever it is sent, which shows the cap in place.
  server.SetConsole([](Request& req, Response& res) {
    char buf[4096];
    for (;;) {
      // ReadBody gives no value once the cap is passed and 0 at the end of the body; the reply
      // reports how many bytes had been read.
      auto n = req.ReadBody(buf, sizeof buf);
      if (!n) {
        res.WriteText(413, "too large after " + std::to_string(req.body_bytes_read()));
        return;
      }
      if (*n == 0) break;
    }
    res.WriteText(200, "read " + std::to_string(req.body_bytes_read()));
  });
  // The cap is max_upload_bytes plus 1 MiB, that is 10 + 1048576 = 1048586 bytes. A POST of
  // exactly that size is read in full, and one more byte fails the read with 413. PUT and PATCH
  // bodies 100 bytes over are still read, so the cap applies to POST only.
  const std::size_t cap = 10 + (1 << 20);
  for (auto [method, size, want] : {std::tuple{"POST", cap, 200}, {"POST", cap + 1, 413},
                                    {"PUT", cap + 100, 200}, {"PATCH", cap + 100, 200}}) {
    Request req;
    req.method = method;
    req.path = "/upload";
    StringBody body(std::string(size, 'x'));
    req.SetBody(&body);
    Response res;
    server.Serve(req, res);
    EXPECT_EQ(res.status, want) << method << " " << size << " " << res.body;
  }
}

// Covers each shape of path under the jobs alias. Then four PatScopeFor cases: a retry under runs
// needs jobs:run, inspect-project reads, POST to sources/test writes, and HEAD counts as a read.
TEST(AccessRulesTest, SavedJobPathsUnderTheJobsAlias) {
  struct Case {
    const char* path;
    bool saved_job;
  } cases[] = {
      {"/api/v1/jobs", true},           {"/api/v1/jobs/", true},
      {"/api/v1/jobs/7", true},         {"/api/v1/jobs/7/run", true},
      {"/api/v1/jobs/7/runs/3/retry", true}, {"/api/v1/jobs/7/sync/files", true},
      {"/api/v1/jobs/7/enable", true},  {"/api/v1/jobs/7/preview", false},
      {"/api/v1/jobs/7/download", false}, {"/api/v1/jobs/7/ai-import/analyze", false},
      {"/api/v1/jobsx", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPublicJobsPath(c.path), c.saved_job) << c.path;
  EXPECT_EQ(PatScopeFor("POST", "/api/v1/jobs/7/runs/3/retry").scope, "jobs:run");
  EXPECT_EQ(PatScopeFor("POST", "/api/v1/sources/7/inspect-project").scope, "sources:read");
  EXPECT_EQ(PatScopeFor("POST", "/api/v1/sources/test").scope, "sources:write");
  EXPECT_EQ(PatScopeFor("HEAD", "/api/v1/sources").scope, "sources:read");
}

}  // namespace
}  // namespace mirelo::api
