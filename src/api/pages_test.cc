// Console pages served to the wrong caller, with the wrong page or headers.
#include "api/pages.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "api/fake_accounts_test.h"
#include "api/server.h"

namespace mirelo::api {
namespace {

// The sign-in page the fake tree serves. Its three marked sections and its two links to the
// default site home must vanish in the rewrite, while the brand link and the footer link must
// survive, pointing at "/".
constexpr char kLogin[] = R"(<!doctype html>
<html lang="en">
<body class="auth-shell">
<header class="site-header">
  <a class="brand-logo-wrap" href="https://quarvel.com/" aria-label="Quarvel Home">Quarvel</a>
  <!-- quarvel-marketing-nav -->
  <nav><a href="https://quarvel.com/pricing">Pricing</a><a href="/signup">Get Started Free</a></nav>
  <!-- /quarvel-marketing-nav -->
</header>
<!-- quarvel-marketing-sidenav -->
<ul id="mobile-sidenav" class="sidenav"><li><a href="https://quarvel.com/">Quarvel</a></li></ul>
<!-- /quarvel-marketing-sidenav -->
<main>
  <button id="login-submit">Sign In</button>
  <!-- quarvel-forgot-password -->
  <p class="forgot">Forgot password? <a href="#">Reset</a></p>
  <!-- /quarvel-forgot-password -->
  <footer><a href="https://quarvel.com/">Home</a></footer>
</main>
</body>
</html>
)";

// The fake tree's contents are built on the first call and never freed, so the string_views that
// Lookup hands out stay valid for the whole test run.
const std::map<std::string, std::string>& Files() {
  static const auto* files = new std::map<std::string, std::string>{
      {"/index.html", "<html>shell</html>"},
      {"/login.html", kLogin},
      {"/css/app.css", "body{}"},
      {"/js/nav.js", "void 0;"},
      {"/css/fonts/inter.woff2", "woff2"},
      {"/img/logo.png", "png"},
  };
  return *files;
}

// The ConsoleTree the handler walks. An exact file path answers with its bytes and a type chosen
// by suffix. Any other path is a directory when some file lies below it. For example, "/css"
// becomes "/css/", lower_bound lands on "/css/app.css", which starts with it, so it is a
// directory. "/cs" becomes "/cs/", whose lower_bound "/css/app.css" does not start with it, so the
// answer is nullopt.
std::optional<ConsoleFile> Lookup(std::string_view path) {
  const auto& files = Files();
  if (auto it = files.find(std::string(path)); it != files.end()) {
    // The chain ends in font/woff2 for any other suffix, which fits only because the map holds
    // just these five kinds.
    std::string_view type = path.ends_with(".html")   ? "text/html; charset=utf-8"
                            : path.ends_with(".css")  ? "text/css; charset=utf-8"
                            : path.ends_with(".js")   ? "text/javascript; charset=utf-8"
                            : path.ends_with(".png")  ? "image/png"
                                                      : "font/woff2";
    return ConsoleFile{it->second, type};
  }
  // "/" already ends in a slash, and appending another would give "//", which matches no key.
  std::string dir = path == "/" ? "/" : std::string(path) + "/";
  auto it = files.lower_bound(dir);
  // A directory carries empty data and type, as ConsoleFile requires.
  if (it != files.end() && it->first.starts_with(dir)) return ConsoleFile{{}, {}, true};
  return std::nullopt;
}

// The parts of a response the tests compare. A header that was not set is expected to read as an
// empty string.
struct Answer {
  int status;
  std::string location;
  std::string cache;
  std::string type;
  std::string body;
};

// An anonymous caller sends no principal. The other two share one fixed user id and differ only in
// is_superadmin.
enum class Caller { kAnonymous, kMember, kSuperadmin };

class PagesTest : public ::testing::Test {
 protected:
  // Builds a fresh Server and console handler for every request, so the deployment kind and the
  // presence of the accounts service can change per call. Passing with_accounts false leaves the
  // accounts service null.
  Answer Call(std::string_view method, std::string_view target,
              Caller caller = Caller::kAnonymous, std::string deployment = "",
              bool with_accounts = true) {
    Options opts;
    opts.deployment = std::move(deployment);
    Services services;
    services.accounts = with_accounts ? &accounts_ : nullptr;
    Server server(opts, services);
    Handler h = ConsoleHandler(server, {.tree = Lookup});
    Request req;
    req.method = std::string(method);
    // Splits the target at its first '?': the path before it, the raw query after it, and an empty
    // query when there is no '?'. For example, "/admin?q=a b" gives path "/admin" and raw query
    // "q=a b".
    std::size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
    if (caller != Caller::kAnonymous) {
      Principal p;
      p.user_id = "0123456789abcdef0123456789abcdef";
      p.is_superadmin = caller == Caller::kSuperadmin;
      req.principal = p;
    }
    Response res;
    h(req, res);
    return {res.status, res.headers.Get("Location"), res.headers.Get("Cache-Control"),
            res.headers.Get("Content-Type"), res.body};
  }

  testing::FakeAccounts accounts_;
};

// Each case gives the expected status and Location, where an empty location means none. The rows
// show the rules: the next address is query-escaped ("/account?tab=tokens" becomes
// next=%2Faccount%3Ftab%3Dtokens), "signup" in the /signin query picks /signup,
// "/signin.html?z=1&a=2" comes back with its parameters sorted, and lookalike paths such as
// "/Login" or "/administrator" fall through to a 404.
TEST_F(PagesTest, RedirectsAndRefusals) {
  struct Case {
    std::string_view method, target;
    Caller caller;
    int status;
    std::string_view location;
  } cases[] = {
      {"GET", "/", Caller::kAnonymous, 303, "/login"},
      {"GET", "/index.html", Caller::kAnonymous, 303, "/login"},
      {"HEAD", "/", Caller::kAnonymous, 303, "/login"},
      {"GET", "/account", Caller::kAnonymous, 303, "/login?next=%2Faccount"},
      {"GET", "/account?tab=tokens", Caller::kAnonymous, 303,
       "/login?next=%2Faccount%3Ftab%3Dtokens"},
      {"GET", "/account/", Caller::kAnonymous, 303, "/login?next=%2Faccount%2F"},
      {"GET", "/admin/accounts", Caller::kAnonymous, 303, "/login?next=%2Fadmin%2Faccounts"},
      {"GET", "/admin?q=a b", Caller::kAnonymous, 303, "/login?next=%2Fadmin%3Fq%3Da+b"},
      {"GET", "/admin/accounts", Caller::kMember, 403, ""},
      {"GET", "/signin", Caller::kAnonymous, 303, "/login"},
      {"GET", "/signin?signup=1&next=%2F%23jobs", Caller::kAnonymous, 303,
       "/signup?next=%2F%23jobs"},
      {"GET", "/signin?signup", Caller::kAnonymous, 303, "/signup"},
      {"GET", "/signin.html?z=1&a=2", Caller::kAnonymous, 303, "/login?a=2&z=1"},
      {"GET", "/signin/?next=a+b", Caller::kMember, 303, "/login?next=a+b"},
      {"GET", "/about", Caller::kAnonymous, 301, kDefaultSiteHome},
      {"GET", "/about.html", Caller::kMember, 301, kDefaultSiteHome},
      {"GET", "/formats", Caller::kAnonymous, 301, kDefaultFormatsGuide},
      {"GET", "/formats.html", Caller::kAnonymous, 301, kDefaultFormatsGuide},
      {"GET", "/index.html", Caller::kMember, 301, "./"},
      {"GET", "/Login", Caller::kAnonymous, 404, ""},
      {"GET", "/login//", Caller::kAnonymous, 404, ""},  // no page: a plain file path
      {"GET", "/administrator", Caller::kAnonymous, 404, ""},
      {"GET", "/css", Caller::kAnonymous, 301, "css/"},
      {"GET", "/css/", Caller::kAnonymous, 404, ""},
      {"GET", "/js/nav.js/", Caller::kAnonymous, 301, "../nav.js"},
      {"GET", "/css/app.css/../index.html", Caller::kAnonymous, 301, "./"},
  };
  // SCOPED_TRACE labels each failure with the method and target, because all cases share one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    Answer a = Call(c.method, c.target, c.caller);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.location, c.location);
    // A refusal is plain text with a fixed body, not the shell.
    if (c.status == 403) {
      EXPECT_EQ(a.body, "This page is not available.\n");
      EXPECT_EQ(a.type, "text/plain; charset=utf-8");
    }
  }
}

// A signed-in member gets the index.html shell for "/" and for console paths, whatever the query,
// and always with the no-cache header. A superadmin gets the shell on /admin, with or without a
// trailing slash.
TEST_F(PagesTest, SignedInPagesServeTheShell) {
  for (std::string_view target : {"/", "/account", "/account?tab=tokens"}) {
    SCOPED_TRACE(target);
    Answer a = Call("GET", target, Caller::kMember);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "<html>shell</html>");
    EXPECT_EQ(a.cache, "no-cache, must-revalidate");
  }
  for (std::string_view target : {"/admin", "/admin/", "/admin/accounts"}) {
    SCOPED_TRACE(target);
    Answer a = Call("GET", target, Caller::kSuperadmin);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "<html>shell</html>");
    EXPECT_EQ(a.cache, "no-cache, must-revalidate");
  }
}

// With no accounts service, nobody is sent to sign in. Even a superadmin principal is still
// refused the operator pages.
TEST_F(PagesTest, WithoutAccountsPagesAreOpenAndOperatorPagesClosed) {
  EXPECT_EQ(Call("GET", "/", Caller::kAnonymous, "", false).status, 200);
  EXPECT_EQ(Call("GET", "/account", Caller::kAnonymous, "", false).body, "<html>shell</html>");
  Answer admin = Call("GET", "/admin", Caller::kSuperadmin, "", false);
  EXPECT_EQ(admin.status, 403);
  EXPECT_EQ(admin.body, "This page is not available.\n");
}

// For the empty, onsite and dedicated kinds, every spelling of the sign-in and sign-up paths
// yields the rewritten page. The last string in the "gone" list ends in a quote, so it matches
// only an exact link to the home address.
TEST_F(PagesTest, SelfHostedSignInPageIsRewritten) {
  for (std::string deployment : {"", "onsite", "dedicated"}) {
    for (std::string_view target : {"/login", "/login/", "/signup", "/signup.html", "/login.html"}) {
      SCOPED_TRACE(deployment + " " + std::string(target));
      Answer a = Call("GET", target, Caller::kAnonymous, deployment);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.type, "text/html; charset=utf-8");
      EXPECT_EQ(a.cache, "no-cache, must-revalidate");
      EXPECT_NE(a.body.find("<html lang=\"en\" class=\"auth-dedicated\">"), std::string::npos);
      for (std::string_view gone : {"quarvel-marketing", "Forgot password?", "Pricing",
                                    "mobile-sidenav", "https://quarvel.com/\""}) {
        EXPECT_EQ(a.body.find(gone), std::string::npos) << gone;
      }
      EXPECT_NE(a.body.find(R"(<a class="brand-logo-wrap" href="/" aria-label="Quarvel Home">)"),
                std::string::npos);
      EXPECT_NE(a.body.find(R"(<footer><a href="/">Home</a></footer>)"), std::string::npos);
    }
  }
  // HEAD keeps the status and content type of GET but sends an empty body.
  Answer head = Call("HEAD", "/login", Caller::kAnonymous, "onsite");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.type, "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");
}

// The "shared" kind gets login.html byte for byte, still with no-cache.
TEST_F(PagesTest, SharedSignInPageIsTheFileAsIs) {
  Answer a = Call("GET", "/signup", Caller::kAnonymous, "shared");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kLogin);
  EXPECT_EQ(a.cache, "no-cache, must-revalidate");
}

// Cases run with the marker name "x". A cut removes both markers and what lies between them,
// keeping the surrounding newlines. Only the first pair is cut. "<!-- xy -->" does not count,
// because the whole "<!-- x -->" text must match.
TEST_F(PagesTest, MarkedSections) {
  struct Case {
    std::string_view page, want;
  } cases[] = {
      {"a\n<!-- x -->cut<!-- /x -->\nb", "a\n\nb"},
      {"a<!-- /x -->keep<!-- x -->b", "a<!-- /x -->keep<!-- x -->b"},  // out of order
      {"a<!-- x -->no end", "a<!-- x -->no end"},
      {"a<!-- /x -->no start", "a<!-- /x -->no start"},
      {"<!-- x -->1<!-- /x -->2<!-- x -->3<!-- /x -->", "2<!-- x -->3<!-- /x -->"},
      {"<!-- xy -->1<!-- /xy -->", "<!-- xy -->1<!-- /xy -->"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripMarkedSection(c.page, "x"), c.want) << c.page;
  }
  // Only the first opening tag gets the class.
  EXPECT_EQ(DedicatedLoginHTML("<html lang=\"en\"><html lang=\"en\">", kDefaultSiteHome),
            "<html lang=\"en\" class=\"auth-dedicated\"><html lang=\"en\">");
}

// The header follows the path's suffix, not the status: a missing .js still gets no-cache.
// "/JS/NAV.JS" misses the case-sensitive tree, yet it still carries the header. Images and fonts
// get none.
TEST_F(PagesTest, CachingHeaderFollowsTheFileKind) {
  struct Case {
    std::string_view target;
    int status;
    std::string_view cache, type;
  } cases[] = {
      {"/css/app.css", 200, "no-cache, must-revalidate", "text/css; charset=utf-8"},
      {"/js/nav.js", 200, "no-cache, must-revalidate", "text/javascript; charset=utf-8"},
      {"/JS/NAV.JS", 404, "no-cache, must-revalidate", "text/plain; charset=utf-8"},
      {"/img/logo.png", 200, "", "image/png"},
      {"/css/fonts/inter.woff2", 200, "", "font/woff2"},
      {"/js/missing.js", 404, "no-cache, must-revalidate", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = Call("GET", c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.cache, c.cache);
    EXPECT_EQ(a.type, c.type);
  }
}

// Methods other than GET and HEAD skip the page routing. "/admin", "/login" and "/signin" are 404
// because the tree holds no such files. Existing files and directories give 405, and "/index.html"
// still redirects. A superadmin caller rules out the gate as the cause.
TEST_F(PagesTest, OtherMethodsReachTheFileHandlerUntouched) {
  struct Case {
    std::string_view method, target;
    int status;
  } cases[] = {
      {"POST", "/", 405},           {"POST", "/login.html", 405}, {"PUT", "/css", 405},
      {"POST", "/admin", 404},      {"POST", "/login", 404},      {"POST", "/signin", 404},
      {"DELETE", "/api/v1/x", 404}, {"POST", "/index.html", 301},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    Answer a = Call(c.method, c.target, Caller::kSuperadmin);
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.body, "<html>shell</html>");
  }
}

// CanonicalUIPath drops just one trailing slash ("/login//" gives "/login/") and keeps case.
// IsAdminUIPath needs "/admin" as a whole, case-sensitive segment. LoginNext falls back to
// "/account" for an empty request.
TEST(PagesHelpersTest, CanonicalPathsAndReturnAddresses) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "/"}, {"  ", "/"}, {"/", "/"}, {" /login/ ", "/login"}, {"/login//", "/login/"},
      {"/Login", "/Login"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalUIPath(c.in), c.want) << c.in;
  EXPECT_TRUE(IsAdminUIPath("/admin/"));
  EXPECT_TRUE(IsAdminUIPath("/admin/accounts/x"));
  EXPECT_FALSE(IsAdminUIPath("/administrator"));
  EXPECT_FALSE(IsAdminUIPath("/Admin"));
  EXPECT_EQ(QueryEscape("/a b?c=d&e~f_g.h-i"), "%2Fa+b%3Fc%3Dd%26e~f_g.h-i");
  Request empty;
  EXPECT_EQ(LoginNext(empty), "/login?next=%2Faccount");
}

// The console's own sign-in page carries the three sections in order and
// loses all of them, and every link to the site home, when rewritten.
TEST(PagesHelpersTest, ConsoleSignInPageRewrites) {
  // MIRELO_SOURCE_DIR is a macro the build must define; the test reads the real page so that the
  // checks follow the file that ships.
  std::ifstream in(std::string(MIRELO_SOURCE_DIR) + "/web/login.html");
  ASSERT_TRUE(in) << "web/login.html";
  std::stringstream buf;
  buf << in.rdbuf();
  std::string page = buf.str();
  // Each opening marker must lie strictly after the previous one, and the first one after offset
  // 0.
  std::size_t last = 0;
  for (std::string_view name :
       {"quarvel-marketing-nav", "quarvel-marketing-sidenav", "quarvel-forgot-password"}) {
    std::size_t open = page.find("<!-- " + std::string(name) + " -->");
    ASSERT_NE(open, std::string::npos) << name;
    EXPECT_GT(open, last) << name;
    last = open;
  }
  // The page must contain a home link before the rewrite; otherwise the later absence check would
  // pass trivially.
  std::string home = "href=\"" + std::string(kDefaultSiteHome) + "\"";
  ASSERT_NE(page.find(home), std::string::npos);
  std::string out = DedicatedLoginHTML(page, kDefaultSiteHome);
  EXPECT_NE(out.find("<html lang=\"en\" class=\"auth-dedicated\">"), std::string::npos);
  for (std::string_view gone : {"quarvel-marketing", "quarvel-forgot-password", "Forgot password?",
                                "Get Started Free", "mobile-sidenav"}) {
    EXPECT_EQ(out.find(gone), std::string::npos) << gone;
  }
  EXPECT_EQ(out.find(home), std::string::npos);
  // The rewrite must keep the sign-in button and the sign-up link.
  EXPECT_NE(out.find("id=\"login-submit\""), std::string::npos);
  EXPECT_NE(out.find("id=\"auth-goto-signup\""), std::string::npos);
}

}  // namespace
}  // namespace mirelo::api
