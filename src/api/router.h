// The method-and-pattern router.
//
// A pattern is "METHOD /path/with/{name}/segments". A {name} segment matches
// exactly one non-empty segment, read back with Request::PathValue; other
// segments match literally (after percent-decoding). Of several matching
// patterns the most specific wins: at the first segment where two differ, a
// literal beats a wildcard. A GET pattern also serves HEAD. Paths with empty,
// "." or ".." segments are redirected to their cleaned form first.
// Registration order never affects matching.
//
// Unmatched requests go to the catch-all when one is set; otherwise an
// unknown path gets 404 and a known path with another method 405.
#ifndef MIRELO_API_ROUTER_H_
#define MIRELO_API_ROUTER_H_

#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace mirelo::api {

// The cleaned form of a path: "." and ".." resolved, repeated slashes
// folded, a trailing slash kept, always rooted.
std::string CleanPath(std::string_view path);

class Router {
 public:
  // Fails on a malformed pattern or one registered twice.
  Status Handle(std::string_view pattern, Handler handler);
  // Every request no pattern takes.
  void HandleCatchAll(Handler handler) { catch_all_ = std::move(handler); }

  void Serve(Request& req, Response& res) const;

  // The pattern that would serve the request ("" when none), without
  // dispatching; path values are stored in req.
  std::string Match(Request& req) const;

 private:
  struct Segment {
    std::string text;
    bool wildcard = false;
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    Handler handler;
  };
  // Best route for the path among those allowed by `method_ok`; nullptr
  // when none matches.
  const Route* Find(const std::vector<std::string>& segments,
                    std::string_view method, bool any_method) const;

  std::vector<Route> routes_;
  Handler catch_all_;
};

}  // namespace mirelo::api

#endif  // MIRELO_API_ROUTER_H_
