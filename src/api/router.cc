/*
 * Splits request paths into percent-decoded segments and matches them against patterns that Handle
 * parses into a method plus literal and wildcard segments, refusing any pattern with the same
 * shape as one already held. Serve first redirects unclean paths. It then asks Find for the most
 * specific route for the request's method, falling back from HEAD to GET, stores the wildcard
 * values in the request and calls the handler. When nothing matches, Serve defers to the
 * catch-all, builds a 405 from every route whose path fits, or answers 404. Match repeats the
 * lookup without the redirect or the dispatch.
 */
#include "api/router.h"

#include <algorithm>

namespace mirelo::api {
namespace {

// Returns the value of one hex digit in either case, or -1, so callers can test both digits of an
// escape before decoding it.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PathUnescape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Only a percent sign followed by two hex digits is decoded. "a%20b" gives 'a', then 2*16+0 =
    // 32 (a space), then 'b'; "%zz" or a lone "%" is copied as it is.
    if (in[i] == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 &&
        HexValue(in[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// "/a/b/" -> {"a", "b", ""}; "/" -> {}.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path == "/") return out;
  if (path.front() == '/') path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    // Each segment is decoded after splitting, so "%2F" yields a slash inside one segment and
    // never starts a new one. A trailing slash leaves an empty last segment, which no wildcard
    // matches.
    out.push_back(PathUnescape(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  // Empty and "." segments are dropped, and ".." removes the last kept segment, or nothing at the
  // root. "/../api/v1/x/../jobs/1/" keeps api, v1, jobs and 1.
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  if (out.empty()) return "/";
  // The trailing slash is put back only for paths longer than "/". "/api/v1/jobs/1/" keeps it,
  // while "/api/v1/jobs/1/." ends in "." and loses it. A path without a leading slash comes back
  // rooted.
  if (path.size() > 1 && path.back() == '/') out += '/';
  return out;
}

Status Router::Handle(std::string_view pattern, Handler handler) {
  std::size_t space = pattern.find(' ');
  // A pattern must be a non-empty method, one space and a path that starts with '/'. "/a" has no
  // space and "GET a" has no slash after the space, so both fail.
  if (space == std::string_view::npos || space == 0 ||
      pattern.size() <= space + 1 || pattern[space + 1] != '/') {
    return Fail("api: malformed route pattern " + std::string(pattern));
  }
  Route r;
  r.method = std::string(pattern.substr(0, space));
  r.pattern = std::string(pattern);
  std::string_view path = pattern.substr(space + 1);
  for (const std::string& seg : SplitPath(path)) {
    Segment s;
    // Only braces around at least one character make a wildcard; "{}" stays a literal segment.
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
      s.text = seg.substr(1, seg.size() - 2);
      s.wildcard = true;
    } else {
      s.text = seg;
    }
    r.segments.push_back(std::move(s));
  }
  // Two routes conflict when method, length and wildcard positions agree and every literal is
  // equal. Wildcard names are ignored, so "GET /a/{other}" conflicts with "GET /a/{id}". This
  // keeps Find free of same-method ties.
  for (const Route& other : routes_) {
    if (other.method != r.method || other.segments.size() != r.segments.size()) {
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < r.segments.size() && same; ++i) {
      const Segment& a = r.segments[i];
      const Segment& b = other.segments[i];
      same = a.wildcard == b.wildcard && (a.wildcard || a.text == b.text);
    }
    if (same) {
      return Fail("api: route " + r.pattern + " conflicts with " + other.pattern);
    }
  }
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
  return Ok();
}

const Router::Route* Router::Find(const std::vector<std::string>& segments,
                                  std::string_view method,
                                  bool any_method) const {
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (!any_method && r.method != method) continue;
    if (r.segments.size() != segments.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; i < segments.size() && ok; ++i) {
      const Segment& s = r.segments[i];
      // A wildcard takes any non-empty segment. The lengths must already be equal, so a wildcard
      // never spans several segments.
      ok = s.wildcard ? !segments[i].empty() : s.text == segments[i];
    }
    if (!ok) continue;
    if (best == nullptr) {
      best = &r;
      continue;
    }
    // The winner is decided at the first segment where one route has a wildcard and the other a
    // literal, and the literal side wins. For "/api/v1/jobs/7/runs/latest", "{id}/runs/latest" and
    // "{id}/runs/{runId}" first differ at the last segment, so "latest" wins whatever the
    // registration order. Routes of identical shape keep the first one seen.
    for (std::size_t i = 0; i < segments.size(); ++i) {
      bool a = r.segments[i].wildcard;
      bool b = best->segments[i].wildcard;
      if (a != b) {
        if (!a) best = &r;
        break;
      }
    }
  }
  return best;
}

std::string Router::Match(Request& req) const {
  std::vector<std::string> segments = SplitPath(req.path);
  const Route* r = Find(segments, req.method, false);
  // A HEAD request with no HEAD route is looked up as GET, the same fallback that Serve uses.
  if (r == nullptr && req.method == "HEAD") r = Find(segments, "GET", false);
  if (r == nullptr) return "";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (r->segments[i].wildcard) req.SetPathValue(r->segments[i].text, segments[i]);
  }
  return r->pattern;
}

void Router::Serve(Request& req, Response& res) const {
  std::string cleaned = CleanPath(req.path);
  // CONNECT is never redirected. Any other unclean path gets a 301 to its cleaned form with the
  // raw query appended, so "/api//v1/jobs/1?a=b" goes to "/api/v1/jobs/1?a=b".
  if (cleaned != req.path && req.method != "CONNECT") {
    std::string location = cleaned;
    if (!req.raw_query.empty()) location += "?" + req.raw_query;
    res.Redirect(301, std::move(location));
    return;
  }
  std::vector<std::string> segments = SplitPath(req.path);
  const Route* r = Find(segments, req.method, false);
  if (r == nullptr && req.method == "HEAD") r = Find(segments, "GET", false);
  if (r != nullptr) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (r->segments[i].wildcard) {
        req.SetPathValue(r->segments[i].text, segments[i]);
      }
    }
    r->handler(req, res);
    return;
  }
  // With a catch-all set, a known path with the wrong method goes there too, so a 405 is produced
  // only without one.
  if (catch_all_) {
    catch_all_(req, res);
    return;
  }
  if (Find(segments, "", true) != nullptr) {
    std::vector<std::string> allowed;
    for (const Route& route : routes_) {
      if (route.segments.size() != segments.size()) continue;
      bool ok = true;
      for (std::size_t i = 0; i < segments.size() && ok; ++i) {
        const Segment& s = route.segments[i];
        ok = s.wildcard ? !segments[i].empty() : s.text == segments[i];
      }
      if (ok) {
        allowed.push_back(route.method);
        // GET routes also allow HEAD. After sorting and removing duplicates, "GET /a/{id}" and
        // "POST /a/{id}" give "GET, HEAD, POST".
        if (route.method == "GET") allowed.push_back("HEAD");
      }
    }
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    res.WriteText(405, "Method Not Allowed\n");
    res.headers.Set("Allow", allow);
    return;
  }
  res.WriteText(404, "404 page not found\n");
}

}  // namespace mirelo::api
