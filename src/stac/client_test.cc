// The STAC reader against the fake API of tests/fakes/stac.py on loopback:
// root detection, collection and item paging, search and assets.
#include "stac/client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "security/url.h"

namespace mirelo::stac {
namespace {

// Runs the fake STAC server as a child process on an ephemeral loopback port and learns the port
// from the first line the child prints.
class FakeSTAC {
 public:
  FakeSTAC() {
    int out[2];
    // The child's stdout is tied to this pipe so the parent can read the port line.
    if (::pipe(out) != 0) std::abort();
    std::string script = std::string(MIRELO_SOURCE_DIR) + "/tests/fakes/stac.py";
    // The child points stdout at the pipe and execs the interpreter with port 0. If exec fails, it
    // exits with 127 without running the parent's cleanup.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("python3", "python3", script.c_str(), "127.0.0.1", "0", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // Reads one byte at a time up to the first newline, so nothing past the port line is consumed.
    // If the child dies first, line stays empty and atoi gives port 0.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  // SIGTERM stops the server, and waitpid reaps it so no zombie is left behind.
  ~FakeSTAC() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Allocated on first use, so one server process serves every test. The environment below deletes
// it after all tests have run.
FakeSTAC& API() {
  static FakeSTAC* f = new FakeSTAC();
  return *f;
}

class FakeSTACEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { delete &API(); }
};
// Registering at static-init time ties the teardown to the test run without a custom main.
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new FakeSTACEnvironment);

Client LoopbackClient(const std::string& url) {
  Client c;
  c.url = url;
  c.auth = {"bearer", "", "secret-token-1", "", ""};
  c.guard = [](const ctx::Context&, const std::string&) -> Result<std::vector<security::IP>> {
    return std::vector<security::IP>{security::IP::V4(127, 0, 0, 1)};
  };
  return c;
}

const ctx::Context kCtx = ctx::Context::Background();

TEST(STACClient, LandingPageCollectionsAndPaging) {
  Client client = LoopbackClient(API().URL("/"));
  auto cat = client.Connect(kCtx);
  ASSERT_TRUE(cat) << cat.error().Text();
  EXPECT_EQ(cat->title, "Quarvel Test STAC");
  EXPECT_TRUE(cat->supports_search);
  EXPECT_EQ(cat->search_method, "POST");
  EXPECT_EQ(cat->conformance.size(), 3u);
  ASSERT_EQ(cat->collections.size(), 1u);
  EXPECT_EQ(cat->collections[0].id, "roads");
  EXPECT_EQ(cat->collections[0].bbox, (std::vector<double>{-10.5, 0, 0.25, 2}));
  EXPECT_EQ(cat->collections[0].start_time, "2020-01-01T00:00:00Z");
  EXPECT_TRUE(cat->collections[0].end_time.empty());
  // The next link comes back absolute, resolved against the server's own URL.
  EXPECT_EQ(cat->next, API().URL("/collections?token=p2"));

  auto second = client.ListCollections(kCtx, cat->next);
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_EQ(second->collections.size(), 1u);
  EXPECT_EQ(second->collections[0].id, "scenes");
  EXPECT_FALSE(second->supports_search);
  // An ftp scheme is refused by ParseClientURL before any request, with the invalid_url sentence.
  auto ftp = client.ListCollections(kCtx, "ftp://127.0.0.1/x");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message(), "The STAC API URL is not valid.");
}

TEST(STACClient, SingleCollectionRoot) {
  Client client = LoopbackClient(API().URL("/single"));
  auto cat = client.Connect(kCtx);
  ASSERT_TRUE(cat) << cat.error().Text();
  ASSERT_EQ(cat->collections.size(), 1u);
  EXPECT_EQ(cat->collections[0].id, "single");
  EXPECT_TRUE(cat->supports_items);
}

TEST(STACClient, SearchPagesItemsAndAssets) {
  Client client = LoopbackClient(API().URL("/"));
  auto cat = client.Connect(kCtx);
  ASSERT_TRUE(cat);
  // A limit of 500 is clamped to 50 by PageSize. The fake still returns one item per page.
  auto page = client.SearchItems(kCtx, &*cat, {"roads", "", {}, "", 500, ""});
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->returned, 1);
  EXPECT_EQ(page->items[0].id, "roads-1");
  EXPECT_TRUE(page->items[0].has_geometry);
  // The next link must come back without its "Signature" part while keeping the paging token.
  EXPECT_EQ(page->next.find("Signature"), std::string::npos);
  EXPECT_NE(page->next.find("token=p2"), std::string::npos);
  auto more = client.SearchItems(kCtx, &*cat, {"roads", "", {}, "", 0, page->next});
  ASSERT_TRUE(more) << more.error().Text();
  EXPECT_EQ(more->items.at(0).id, "roads-2");

  auto item = client.GetItem(kCtx, &*cat, "roads", "roads-1");
  ASSERT_TRUE(item) << item.error().Text();
  int likely = 0;
  for (const auto& a : item->assets) likely += a.likely_data ? 1 : 0;
  EXPECT_EQ(item->assets.size(), 3u);
  // Two of the three assets are classified as likely data.
  EXPECT_EQ(likely, 2);
  auto gone = client.GetItem(kCtx, &*cat, "roads", "nope");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "The selected item is no longer available.");

  auto data = client.ResolveAsset(kCtx, &*cat, "roads", "roads-1", "data");
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(data->filename, "roads.geojson");
  // A thumbnail asset exists but is refused as non-data with invalid_stac, not reported as
  // missing.
  auto thumb = client.ResolveAsset(kCtx, &*cat, "roads", "roads-1", "thumbnail");
  ASSERT_FALSE(thumb);
  EXPECT_EQ(thumb.error().code(), "invalid_stac");
  // Asset keys match case-sensitively, so "DATA" is a missing asset.
  auto other_case = client.ResolveAsset(kCtx, &*cat, "roads", "roads-1", "DATA");
  ASSERT_FALSE(other_case);
  EXPECT_EQ(other_case.error().message(), "The selected asset is no longer available.");
}

TEST(STACClient, RefusalsBeforeAnyRequest) {
  Client client = LoopbackClient(API().URL("/"));
  // A collection of only spaces trims to blank and is refused before any request, even with a null
  // catalog.
  auto none = client.SearchItems(kCtx, nullptr, {" ", "", {}, "", 0, ""});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Select a collection.");
  // Clearing the guard restores the real address check, so a private address is refused with
  // url_not_allowed.
  client.guard = nullptr;
  client.url = "http://10.0.0.5/";
  auto priv = client.Connect(kCtx);
  ASSERT_FALSE(priv);
  EXPECT_EQ(priv.error().code(), "url_not_allowed");
}

}  // namespace
}  // namespace mirelo::stac
