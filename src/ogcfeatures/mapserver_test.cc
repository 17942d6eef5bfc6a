// The feature reader against a real MapServer (tests/peers/mapserver.sh):
// discovery of its WFS and OGC API Features addresses, and 2,500 features
// fetched through its 1,000-feature pages by next links and by startIndex.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "ogcfeatures/client.h"

namespace mirelo::ogcfeatures {
namespace {

// Starts MapServer through the peer script in a directory named for this process, and reads the
// KEY=VALUE lines of its peer.env.
class MapServerPeer {
 public:
  MapServerPeer() {
    dir_ = std::string(MIRELO_BINARY_DIR) + "/ogcfeatures-mapserver-" + std::to_string(::getpid());
    std::string cmd = std::string(MIRELO_SOURCE_DIR) + "/tests/peers/mapserver.sh start " + dir_ +
                      " > /dev/null";
    // started_ reflects only the script's exit status; peer.env is read either way, and a missing
    // file leaves every key blank.
    started_ = std::system(cmd.c_str()) == 0;
    std::ifstream in(dir_ + "/peer.env");
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      // Split at the first '=', so values may contain '='.
      if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  ~MapServerPeer() {
    std::string cmd = std::string(MIRELO_SOURCE_DIR) + "/tests/peers/mapserver.sh stop " + dir_;
    // A failing stop is ignored so that teardown always finishes.
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  bool started() const { return started_; }
  std::string Get(const std::string& key) const {
    auto it = env_.find(key);
    return it == env_.end() ? "" : it->second;
  }

 private:
  std::string dir_;
  bool started_ = false;
  std::map<std::string, std::string> env_;
};

// Created on first use and kept on the heap; the environment below deletes it, which stops the
// peer once all tests have run.
MapServerPeer& MapServer() {
  static MapServerPeer* p = new MapServerPeer();
  return *p;
}

class MapServerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { delete &MapServer(); }
};
[[maybe_unused]] auto* const kMapServerEnv =
    ::testing::AddGlobalTestEnvironment(new MapServerEnvironment);

Client MapServerClient(const std::string& url) {
  Client c;
  c.url = url;
  c.guard = [](const ctx::Context&, const std::string&) -> Result<std::vector<security::IP>> {
    return std::vector<security::IP>{security::IP::V4(127, 0, 0, 1)};
  };
  return c;
}

const ctx::Context kMapServerCtx = ctx::Context::Background();

// Features in the order fetched, by their road_id, with no repeats.
void ExpectRoads(const Features& f, int want) {
  ASSERT_FALSE(f.geojson.empty());
  auto doc = nlohmann::json::parse(f.geojson);
  ASSERT_EQ(doc["features"].size(), static_cast<size_t>(want));
  std::set<std::string> ids;  // MapServer writes the ids as text
  for (const auto& feature : doc["features"]) ids.insert(feature["properties"]["road_id"].dump());
  EXPECT_EQ(ids.size(), static_cast<size_t>(want));
  EXPECT_EQ(f.count, want);
}

// The WFS endpoint and the OGC API address serve the same layer; only WFS ids carry the "ms:"
// prefix.
TEST(MapServer, DiscoversBothAddresses) {
  ASSERT_TRUE(MapServer().started());
  struct Case {
    std::string url, protocol, version, label;
  } cases[] = {
      {MapServer().Get("PEER_WFS_URL"), "wfs", "2.0.0", "WFS 2.0"},
      {MapServer().Get("PEER_OGCAPI_URL"), "oapif", "1.0", "OGC API - Features"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto s = MapServerClient(c.url).Discover(kMapServerCtx);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->protocol, c.protocol);
    EXPECT_EQ(s->version, c.version);
    EXPECT_EQ(s->display_protocol, c.label);
    EXPECT_EQ(s->title, "Quarvel Roads");
    ASSERT_EQ(s->collections.size(), 1u);
    const Collection& roads = s->collections[0];
    EXPECT_EQ(roads.id, c.protocol == "wfs" ? "ms:roads" : "roads");
    EXPECT_EQ(roads.crs, "EPSG:4326");
    ASSERT_EQ(roads.extent.size(), 4u);
    EXPECT_NEAR(roads.extent[0], 5.0, 1e-4);
    EXPECT_NEAR(roads.extent[1], 45.0, 1e-4);
    EXPECT_NEAR(roads.extent[2], 5.495, 1e-4);
    EXPECT_NEAR(roads.extent[3], 45.495, 1e-4);
  }
}

// 2500 features come through 1000-feature pages: by next links for OGC API Features and by
// startIndex for WFS 2.0.
TEST(MapServer, FetchesEveryPageAndHonoursALimit) {
  ASSERT_TRUE(MapServer().started());
  struct Case {
    std::string url, id;
  } cases[] = {
      {MapServer().Get("PEER_OGCAPI_URL"), "roads"},
      {MapServer().Get("PEER_WFS_URL"), "ms:roads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Client client = MapServerClient(c.url);
    auto all = client.Fetch(kMapServerCtx, c.id, {});
    ASSERT_TRUE(all) << all.error().Text();
    ExpectRoads(*all, 2500);
    EXPECT_FALSE(all->truncated);
    // A limit of 100 fits in one page of each kind, and exactly 100 distinct roads must come back.
    auto some = client.Fetch(kMapServerCtx, c.id, {.max_features = 100, .bbox = {}});
    ASSERT_TRUE(some) << some.error().Text();
    ExpectRoads(*some, 100);
  }
}

}  // namespace
}  // namespace mirelo::ogcfeatures
