// Console files missing from the embedded tree or served with the wrong type.
#include "webui/webui.h"

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mirelo::webui {
namespace {

TEST(WebUITest, LookupsAndContentTypes) {
  struct Case {
    std::string_view path, type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/login.html", "text/html; charset=utf-8"},
      {"/css/app.css", "text/css; charset=utf-8"},
      {"/js/app.js", "text/javascript; charset=utf-8"},
      {"/js/vendor/ol.js", "text/javascript; charset=utf-8"},
      {"/css/vendor/materialize.min.css", "text/css; charset=utf-8"},
      {"/css/fonts/material-icons.woff2", "font/woff2"},
  };
  for (const auto& c : cases) {
    const File* f = Find(c.path);
    ASSERT_NE(f, nullptr) << c.path;
    EXPECT_EQ(f->content_type, c.type) << c.path;
    EXPECT_FALSE(f->data.empty()) << c.path;
  }
  EXPECT_EQ(Find("/js"), nullptr);
  EXPECT_EQ(Find("/JS/APP.JS"), nullptr);
  EXPECT_TRUE(IsDir("/"));
  EXPECT_TRUE(IsDir("/css"));
  EXPECT_TRUE(IsDir("/css/fonts/"));
  EXPECT_FALSE(IsDir("/cs"));
  EXPECT_FALSE(IsDir("/css/app.css"));
  // Bytes are whole: the page ends as written.
  std::string_view login = Find("/login.html")->data;
  EXPECT_TRUE(login.starts_with("<!doctype html>"));
  EXPECT_TRUE(login.ends_with("</html>\n"));
}

// Every local address the pages and the font sheet name is in the tree,
// and none of them leaves the server.
TEST(WebUITest, PagesNameOnlyFilesOfTheTree) {
  std::regex attr(R"re((?:src|href)="([^"#]*)")re");
  std::regex url(R"re(url\("?([^")]+)"?\))re");
  std::set<std::string> seen;
  auto check = [&](std::string_view doc, const std::regex& re, std::string_view where) {
    std::string text(doc);
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
      std::string ref = (*it)[1];
      if (ref.empty() || ref.starts_with("https://quarvel.com/")) continue;  // links, not loads
      EXPECT_TRUE(ref.starts_with("/")) << where << ": " << ref;
      std::string path = ref.substr(0, ref.find('?'));
      if (path == "/" || path == "/login" || path == "/signup" || path == "/admin") continue;
      EXPECT_NE(Find(path), nullptr) << where << ": " << ref;
      seen.insert(path);
    }
  };
  check(Find("/index.html")->data, attr, "index.html");
  check(Find("/login.html")->data, attr, "login.html");
  check(Find("/css/fonts/fonts.css")->data, url, "fonts.css");
  for (std::string_view want : {"/js/vendor/ol.js", "/css/vendor/ol.css", "/js/auth-page.js",
                                "/css/fonts/inter-latin-400-normal.woff2",
                                "/css/fonts/plus-jakarta-sans-latin-800-normal.woff2"}) {
    EXPECT_TRUE(seen.contains(std::string(want))) << want;
  }
}

// The console's scripts share no module loader: each one reads what the
// scripts before it published, so the shell must load them in order.
TEST(WebUITest, ShellLoadsTheConsoleScriptsInOrder) {
  std::string page(Find("/index.html")->data);
  std::regex script(R"re(<script src="/js/([^"?]+)[^"]*"></script>)re");
  std::vector<std::string> order;
  for (std::sregex_iterator it(page.begin(), page.end(), script), end; it != end; ++it) {
    std::string name = (*it)[1];
    if (!name.starts_with("vendor/")) order.push_back(name);
  }
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "core.js");
  EXPECT_EQ(order.back(), "app.js");
  auto at = [&](std::string_view name) {
    auto it = std::find(order.begin(), order.end(), name);
    EXPECT_NE(it, order.end()) << name;
    return it - order.begin();
  };
  // The canvas creates its palette and properties panel and drives the
  // Create flow as it loads.
  EXPECT_LT(at("create.js"), at("designer-canvas.js"));
  EXPECT_LT(at("designer-palette.js"), at("designer-canvas.js"));
  EXPECT_LT(at("designer-properties.js"), at("designer-canvas.js"));
  EXPECT_LT(at("designer-jobs.js"), at("designer-canvas.js"));
  EXPECT_LT(at("pipeline-ui.js"), at("create.js"));
  // The Jobs pages write Jobs back through the write helper.
  EXPECT_LT(at("pipeline-ui.js"), at("job-write.js"));
  EXPECT_LT(at("job-write.js"), at("jobs.js"));
  EXPECT_LT(at("field-sync.js"), at("jobs.js"));
}

}  // namespace
}  // namespace mirelo::webui
