/*
 * Serves the web console from a tree of files. ConsoleHandler sets frame-blocking headers and
 * passes every request to UIHandler. For GET and HEAD requests to the admin, login, signup, legacy
 * sign-in, about, formats, root, index and account paths, UIHandler answers with a redirect, a 403
 * or a rewritten page, and it hands everything else to NoCacheUI wrapped around FileHandler.
 * FileHandler decodes and cleans the path, redirects index and trailing-slash mismatches, writes
 * the file's bytes and answers 405 to other methods. The remaining helpers build query strings,
 * login redirects that carry a next parameter, and the trimmed login page for self-hosted
 * deployments.
 */
#include "api/pages.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>
#include <vector>

#include "api/server.h"
#include "strx/ascii.h"

namespace mirelo::api {
namespace {

constexpr std::string_view kNoCache = "no-cache, must-revalidate";
constexpr std::string_view kHTML = "text/html; charset=utf-8";

// Gives -1 for anything but an ASCII hex digit, which Unescape treats as a broken escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes; '+' becomes a space only in query components. Nullopt
// for a broken escape.
std::optional<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A '%' needs two more characters: "%4" at the end gives nullopt, while "a%2Fb" gives "a/b".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // The decoded byte can be '/' or '.', so the path is cleaned after decoding; "/%2e%2e/x"
      // decodes to "/../x" and cleans to "/x".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The decoded request path; the raw one when it cannot be decoded.
std::string DecodedPath(const Request& req) {
  return Unescape(req.path, false).value_or(req.path);
}

// Lexical clean of a slash path, as path.Clean does for rooted paths.
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The <= bound processes the last segment too, even when it is empty. "/a/./b/../c/" cleans to
  // "/a/c", and ".." at the root is dropped, so "/../x" becomes "/x".
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

// Trailing slashes go first, except for a lone "/": "/a/b/" gives "b", and "/" gives an empty
// name.
std::string_view BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// The query is carried over; the client resolves relative targets such as "./" against the request
// URL.
void LocalRedirect(const Request& req, Response& res, std::string target) {
  if (!req.raw_query.empty()) target += "?" + req.raw_query;
  res.Redirect(301, std::move(target));
}

bool SignedIn(const Request& req) {
  return req.principal.has_value() && !req.principal->user_id.empty();
}

bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The request with another path for the duration of one inner call.
void ServeUIFile(const Handler& inner, Request& req, Response& res, std::string path) {
  // The original path is put back once inner returns, so the caller sees its request unchanged.
  std::string saved = std::exchange(req.path, std::move(path));
  inner(req, res);
  req.path = std::move(saved);
}

void Forbidden(Response& res) { res.WriteText(403, "This page is not available.\n"); }

// Without an accounts service, admin pages are refused outright. A visitor who is not signed in
// goes to login with the page as next, a super admin gets the root page, and any other user is
// refused.
void ServeAdminUI(bool has_accounts, const Handler& inner, Response& res, Request& req) {
  if (!has_accounts) return Forbidden(res);
  if (!SignedIn(req)) return res.Redirect(303, LoginNext(req));
  if (req.principal->SuperAdmin()) return ServeUIFile(inner, req, res, "/");
  Forbidden(res);
}

void RedirectLegacySignin(Request& req, Response& res) {
  // Parsed like a form query: pairs split on "&", "+" as space; pairs that
  // cannot be decoded are dropped.
  std::map<std::string, std::vector<std::string>> values;
  std::string_view q = req.raw_query;
  std::size_t i = 0;
  // An empty query skips the loop, and the <= bound lets the pair after the last '&' be read.
  while (i <= q.size() && !q.empty()) {
    std::size_t j = q.find('&', i);
    if (j == std::string_view::npos) j = q.size();
    std::string_view pair = q.substr(i, j - i);
    i = j + 1;
    // Empty pairs and pairs containing ';' are skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    // A pair without '=' is all key, with an empty value.
    auto value = Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    values[*key].push_back(*value);
  }
  std::string target = "/login";
  // A signup key, whatever its value, picks the signup page and is not passed on. The remaining
  // pairs are re-encoded in key order, each key's values in their original order, so
  // "signup=1&next=%2Fx" redirects to "/signup?next=%2Fx".
  if (values.erase("signup") > 0) target = "/signup";
  std::string encoded;
  for (const auto& [key, list] : values) {
    for (const auto& v : list) {
      if (!encoded.empty()) encoded += '&';
      encoded += QueryEscape(key) + "=" + QueryEscape(v);
    }
  }
  if (!encoded.empty()) target += "?" + encoded;
  res.Redirect(303, std::move(target));
}

// Self-hosted deployments (empty, "onsite" or "dedicated") get the tree's login page rewritten by
// DedicatedLoginHTML, with headers only for HEAD. Otherwise, or when the tree lacks that page,
// inner serves /login.html, for the signup paths too.
void ServeLogin(const std::string& deployment, const ConsoleOptions& options,
                const Handler& inner, Response& res, Request& req) {
  bool self_hosted = deployment.empty() || deployment == "onsite" || deployment == "dedicated";
  if (self_hosted && options.tree) {
    auto page = options.tree("/login.html");
    if (page && !page->is_dir) {
      res.status = 200;
      res.headers.Set("Content-Type", std::string(kHTML));
      res.headers.Set("Cache-Control", std::string(kNoCache));
      res.body.clear();
      res.file_path.clear();
      if (req.method != "HEAD") res.body = DedicatedLoginHTML(page->data, options.site_home);
      return;
    }
  }
  ServeUIFile(inner, req, res, "/login.html");
}

}  // namespace

// Keeps letters, digits and -_.~, turns a space into '+', and writes any other byte as %XX in
// upper-case hex; "a b/c" becomes "a+b%2Fc". Reading each byte as unsigned char keeps both table
// indexes within 0 to 15 for bytes above 127.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Trims ASCII whitespace and drops one trailing slash. All-whitespace input gives "/", " /admin/ "
// gives "/admin", and "/admin//" keeps one slash as "/admin/".
std::string CanonicalUIPath(std::string_view path) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t b = path.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "/";
  path = path.substr(b, path.find_last_not_of(kSpace) - b + 1);
  if (path == "/") return "/";
  if (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

bool IsAdminUIPath(std::string_view path) {
  std::string p = CanonicalUIPath(path);
  return p == "/admin" || p.starts_with("/admin/");
}

// Built from the raw path, not the decoded one, and an empty path falls back to "/account". Path
// "/account" with query "tab=1" gives "/login?next=%2Faccount%3Ftab%3D1".
std::string LoginNext(const Request& req) {
  std::string uri = req.path;
  if (!req.raw_query.empty()) uri += "?" + req.raw_query;
  if (uri.empty()) uri = "/account";
  return "/login?next=" + QueryEscape(uri);
}

// Removes everything from the first open marker through the end of the first close marker. If
// either marker is missing, or the close comes first, the page is returned unchanged.
std::string StripMarkedSection(std::string_view page, std::string_view name) {
  std::string open = "<!-- " + std::string(name) + " -->";
  std::string close = "<!-- /" + std::string(name) + " -->";
  std::size_t a = page.find(open);
  std::size_t b = page.find(close);
  if (a == std::string_view::npos || b == std::string_view::npos || b < a) {
    return std::string(page);
  }
  std::string out(page.substr(0, a));
  out += page.substr(b + close.size());
  return out;
}

// Adds a class to the first exact html tag, strips three marked sections, and points every link to
// site_home at the root instead.
std::string DedicatedLoginHTML(std::string_view page, std::string_view site_home) {
  std::string out(page);
  constexpr std::string_view kOpen = "<html lang=\"en\">";
  if (std::size_t at = out.find(kOpen); at != std::string::npos) {
    out.replace(at, kOpen.size(), "<html lang=\"en\" class=\"auth-dedicated\">");
  }
  for (std::string_view name :
       {"quarvel-marketing-nav", "quarvel-marketing-sidenav", "quarvel-forgot-password"}) {
    out = StripMarkedSection(out, name);
  }
  std::string home_attr = "href=\"" + std::string(site_home) + "\"";
  constexpr std::string_view kRoot = "href=\"/\"";
  for (std::size_t at = out.find(home_attr); at != std::string::npos;
       at = out.find(home_attr, at + kRoot.size())) {
    out.replace(at, home_attr.size(), kRoot);
  }
  return out;
}

// Lower-casing the path also catches ".HTML" and the like. The header is set before next runs, and
// other assets keep whatever caching next sets.
Handler NoCacheUI(Handler next) {
  return [next = std::move(next)](Request& req, Response& res) {
    std::string p = strx::Lower(req.path);
    if (p == "/" || EndsWith(p, ".html") || EndsWith(p, ".js") || EndsWith(p, ".css")) {
      res.headers.Set("Cache-Control", std::string(kNoCache));
    }
    next(req, res);
  };
}

Handler FileHandler(ConsoleTree tree) {
  return [tree = std::move(tree)](Request& req, Response& res) {
    std::string upath = DecodedPath(req);
    if (!upath.starts_with('/')) upath.insert(upath.begin(), '/');
    // Any path ending in /index.html redirects to its directory as "./".
    if (EndsWith(upath, "/index.html")) return LocalRedirect(req, res, "./");
    std::string name = CleanPath(upath);
    auto not_found = [&res] { res.WriteText(404, "404 page not found\n"); };
    // Without a tree there is no file, so every path is a 404.
    auto found = tree ? tree(name) : std::nullopt;
    if (!found) return not_found();
    // Files are read-only: other methods learn which ones they may use.
    if (req.method != "GET" && req.method != "HEAD") {
      res.headers.Set("Allow", "GET, HEAD");
      res.WriteText(405, "405 method not allowed\n");
      return;
    }
    if (found->is_dir) {
      if (!upath.ends_with('/')) {
        // A directory named without a slash redirects to its base name plus "/"; "/docs" goes to
        // "docs/", which the client resolves to "/docs/".
        return LocalRedirect(req, res, std::string(BaseName(upath)) + "/");
      }
      // A directory is served through its index.html.
      found = tree(name == "/" ? "/index.html" : name + "/index.html");
      // Directories without an index are not listed.
      if (!found || found->is_dir) return not_found();
    } else if (upath.ends_with('/')) {
      // A file named with a trailing slash goes up one level: "/app.js/" redirects to "../app.js".
      return LocalRedirect(req, res, "../" + std::string(BaseName(name)));
    }
    res.status = 200;
    res.headers.Set("Content-Type", std::string(found->content_type));
    res.file_path.clear();
    res.body.clear();
    // HEAD gets the status and headers with an empty body.
    if (req.method != "HEAD") res.body.assign(found->data);
  };
}

Handler UIHandler(const Server& server, Handler inner, ConsoleOptions options) {
  // Both values are read once, when the handler is built.
  bool has_accounts = server.services().accounts != nullptr;
  std::string deployment = server.options().deployment;
  return [has_accounts, deployment, inner = std::move(inner),
          options = std::move(options)](Request& req, Response& res) {
    // Other methods skip page routing and go straight to inner.
    if (req.method != "GET" && req.method != "HEAD") return inner(req, res);
    std::string path = CanonicalUIPath(DecodedPath(req));
    if (path == "/admin" || path.starts_with("/admin/")) {
      return ServeAdminUI(has_accounts, inner, res, req);
    }
    if (path == "/login" || path == "/login.html" || path == "/signup" ||
        path == "/signup.html") {
      return ServeLogin(deployment, options, inner, res, req);
    }
    if (path == "/signin" || path == "/signin.html") return RedirectLegacySignin(req, res);
    if (path == "/about" || path == "/about.html") {
      return res.Redirect(301, options.site_home);
    }
    if (path == "/formats" || path == "/formats.html") {
      return res.Redirect(301, options.formats_guide);
    }
    // Every other path, assets included, goes to inner unchanged.
    if (path != "/" && path != "/index.html" && path != "/account") return inner(req, res);
    // With an accounts service, a visitor who is not signed in is sent to login: the account page
    // with itself as next, the root and index pages to plain /login.
    if (has_accounts && !SignedIn(req)) {
      return res.Redirect(303, path == "/account" ? LoginNext(req) : "/login");
    }
    if (path == "/") return inner(req, res);
    // "/account" is served as "/", which FileHandler serves from /index.html. "/index.html"
    // reaches FileHandler as is, and it redirects it to "./".
    ServeUIFile(inner, req, res, path == "/index.html" ? "/index.html" : "/");
  };
}

// Files form the innermost layer, the no-cache headers wrap them, and UIHandler routes pages in
// front of both.
Handler ConsoleHandler(const Server& server, ConsoleOptions options) {
  Handler files = NoCacheUI(FileHandler(options.tree));
  Handler pages = UIHandler(server, std::move(files), std::move(options));
  return [pages = std::move(pages)](Request& req, Response& res) {
    // No other site may show the console in a frame and steer its clicks.
    res.headers.Set("X-Frame-Options", "DENY");
    // Set before pages runs, so every answer, redirects and errors included, carries both headers.
    res.headers.Set("Content-Security-Policy", "frame-ancestors 'none'");
    pages(req, res);
  };
}

}  // namespace mirelo::api
