// The console's pages: which file of the embedded console tree answers a
// request that no API route takes, the sign-in redirects, the operator-page
// gate and the caching header of the console's documents.
//
// Wiring: server.SetConsole(ConsoleHandler(server, {.tree = ...})).
#ifndef MIRELO_API_PAGES_H_
#define MIRELO_API_PAGES_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"

namespace mirelo::api {

class Server;

// The public web site's home (with its trailing slash) and its guide to
// the supported formats. login.html links to the same home address.
inline constexpr std::string_view kDefaultSiteHome = "https://quarvel.com/";
inline constexpr std::string_view kDefaultFormatsGuide = "https://quarvel.com/formats/";

struct ConsoleFile {
  std::string_view data;
  std::string_view content_type;
  bool is_dir = false;  // a directory: data and content_type are empty
};

// A read-only file tree addressed by absolute, clean paths ("/login.html",
// "/css"); nullopt when nothing lies there.
using ConsoleTree = std::function<std::optional<ConsoleFile>(std::string_view path)>;

struct ConsoleOptions {
  ConsoleTree tree;
  std::string site_home = std::string(kDefaultSiteHome);
  std::string formats_guide = std::string(kDefaultFormatsGuide);
};

// The static-file handler over a tree: a file's bytes and content type, a
// directory's index.html for a path ending in "/", 404 for anything else,
// and a 301 to "./" for a path ending in "/index.html". Other methods get
// the same 404 for a missing path and 405 for a file or directory.
Handler FileHandler(ConsoleTree tree);

// The catch-all handler: UIHandler over NoCacheUI over FileHandler; every
// answer forbids framing by other sites.
Handler ConsoleHandler(const Server& server, ConsoleOptions options);

// The routing of console pages in front of an inner (file) handler.
Handler UIHandler(const Server& server, Handler inner, ConsoleOptions options);

// Sets Cache-Control "no-cache, must-revalidate" on "/" and on every
// .html, .js and .css path, then calls next.
Handler NoCacheUI(Handler next);

// Trimmed; "" and "/" give "/"; one trailing "/" dropped; case kept.
std::string CanonicalUIPath(std::string_view path);
// "/admin" and everything below "/admin/".
bool IsAdminUIPath(std::string_view path);

// "/login?next=" and the request URI as a query component ("/account"
// when the URI is empty).
std::string LoginNext(const Request& req);

// The sign-in page for self-hosted kinds: html class auth-dedicated, the
// marketing and forgot-password sections cut, links to the site home
// pointed at "/".
std::string DedicatedLoginHTML(std::string_view page, std::string_view site_home);
// The page without the section between "<!-- name -->" and "<!-- /name -->";
// unchanged when either marker is missing or they are out of order.
std::string StripMarkedSection(std::string_view page, std::string_view name);

// Query-component escaping as browsers and Go write it: space as "+",
// everything but letters, digits and "-_.~" percent-encoded.
std::string QueryEscape(std::string_view s);

}  // namespace mirelo::api

#endif  // MIRELO_API_PAGES_H_
