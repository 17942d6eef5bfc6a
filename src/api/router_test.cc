// Requests routed to the wrong handler: specificity, unclean paths, bad patterns.
#include "api/router.h"

#include <gtest/gtest.h>

namespace mirelo::api {
namespace {

// A router whose handlers answer with their own pattern and path values.
Router Routes(std::initializer_list<const char*> patterns, bool catch_all) {
  Router r;
  for (const char* p : patterns) {
    std::string pattern = p;
    EXPECT_TRUE(r.Handle(pattern, [pattern](Request& req, Response& res) {
      // Path values that were never set read back empty, so a route without wildcards answers
      // "pattern||".
      res.WriteText(200, pattern + "|" + req.PathValue("id") + "|" + req.PathValue("runId"));
    }));
  }
  // The catch-all answers "console", which lets each case tell a fallthrough from a routed
  // request.
  if (catch_all) {
    r.HandleCatchAll([](Request&, Response& res) { res.WriteText(200, "console"); });
  }
  return r;
}

// Builds a bare request with only method, path and raw query, so the router is tested without the
// server's middleware.
Response Call(const Router& r, std::string method, std::string path,
              std::string query = "") {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.raw_query = std::move(query);
  Response res;
  r.Serve(req, res);
  return res;
}

TEST(RouterTest, PicksTheMostSpecificPatternWhateverTheOrder) {
  // Wildcard patterns first, so registration order would pick them wrongly.
  Router r = Routes({"GET /api/v1/sources/{id}", "POST /api/v1/sources/{id}",
                     "POST /api/v1/sources/test", "GET /api/v1/jobs/{id}/runs/{runId}",
                     "GET /api/v1/jobs/{id}/runs/latest", "GET /api/v1/jobs/{id}"},
                    true);
  struct Case {
    const char* method;
    const char* path;
    const char* want;
  } cases[] = {
      {"POST", "/api/v1/sources/test", "POST /api/v1/sources/test||"},
      {"GET", "/api/v1/sources/test", "GET /api/v1/sources/{id}|test|"},
      {"POST", "/api/v1/sources/abc", "POST /api/v1/sources/{id}|abc|"},
      {"GET", "/api/v1/jobs/7/runs/latest", "GET /api/v1/jobs/{id}/runs/latest|7|"},
      {"GET", "/api/v1/jobs/7/runs/9", "GET /api/v1/jobs/{id}/runs/{runId}|7|9"},
      {"HEAD", "/api/v1/jobs/7", "GET /api/v1/jobs/{id}|7|"},
      {"GET", "/api/v1/jobs/a%20b", "GET /api/v1/jobs/{id}|a b|"},
      // A wildcard never matches an empty segment, nor several segments.
      {"GET", "/api/v1/jobs/", "console"},
      {"GET", "/api/v1/jobs/7/x", "console"},
      // Known path, other method: the catch-all, never a 405.
      {"DELETE", "/api/v1/jobs/7", "console"},
      {"GET", "/nowhere", "console"},
  };
  // Every case must answer 200 because the catch-all absorbs misses. The body shows which pattern
  // served the request and what its wildcards captured.
  for (const Case& c : cases) {
    Response res = Call(r, c.method, c.path);
    EXPECT_EQ(res.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.want) << c.method << " " << c.path;
  }
}

TEST(RouterTest, RedirectsUncleanPathsBeforeRouting) {
  // The catch-all is set, so a 301 here shows that the redirect runs before any routing or
  // fallback.
  Router r = Routes({"GET /api/v1/jobs/{id}"}, true);
  struct Case {
    const char* path;
    const char* location;
  } cases[] = {
      {"/api//v1/jobs/1", "/api/v1/jobs/1?a=b"},
      {"/api/v1/./jobs/1", "/api/v1/jobs/1?a=b"},
      {"/api/v1/x/../jobs/1", "/api/v1/jobs/1?a=b"},
      {"/api/v1/jobs/1/.", "/api/v1/jobs/1?a=b"},
      {"/../api/v1/jobs/1/", "/api/v1/jobs/1/?a=b"},
  };
  for (const Case& c : cases) {
    // The query "a=b" must reach every Location unchanged.
    Response res = Call(r, "GET", c.path, "a=b");
    EXPECT_EQ(res.status, 301) << c.path;
    EXPECT_EQ(res.headers.Get("Location"), c.location) << c.path;
  }
}

TEST(RouterTest, WithoutCatchAllAnswers404And405) {
  // Without a catch-all, misses reach the 404 and 405 answers. The Allow list includes the HEAD
  // implied by the GET route.
  Router r = Routes({"GET /a/{id}", "POST /a/{id}"}, false);
  Response missing = Call(r, "GET", "/b");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  Response wrong = Call(r, "DELETE", "/a/1");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.headers.Get("Allow"), "GET, HEAD, POST");
}

TEST(RouterTest, RefusesMalformedAndDuplicatePatterns) {
  Router r;
  EXPECT_TRUE(r.Handle("GET /a/{id}", [](Request&, Response&) {}));
  // This differs from the first pattern only in the wildcard name, so it has the same shape and is
  // refused. The POST on the same path is accepted because the methods differ.
  EXPECT_FALSE(r.Handle("GET /a/{other}", [](Request&, Response&) {}));
  EXPECT_TRUE(r.Handle("POST /a/{id}", [](Request&, Response&) {}));
  EXPECT_FALSE(r.Handle("/a", [](Request&, Response&) {}));
  EXPECT_FALSE(r.Handle("GET a", [](Request&, Response&) {}));
}

}  // namespace
}  // namespace mirelo::api
