// The GeoNode importer against the fake site (tests/fakes/geonode.py): a
// dataset is read from the site's GeoServer with the site's credential,
// and resources that cannot be imported are refused.
#include "importers/geonode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "geoserverclient/fake_peer.h"

namespace mirelo::importers {
namespace {

using json = nlohmann::json;
using publishing::testing::FakePeer;

// Removing the directory first keeps files from an earlier run from reaching the importer.
std::string GeoNodeJobDir(const std::string& name) {
  std::string dir = ::testing::TempDir() + "/gn-import-" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(GeoNodeImportTest, ReadsTheDatasetFromTheSitesGeoServer) {
  // The peer is started with token tok and one dataset, id 7 named roads, holding 6000 features.
  FakePeer peer("geonode.py", {"--token", "tok", "--dataset", "7:roads", "--features", "6000"});
  struct Row {
    const char* name;
    int64_t id;
    const char* by_name;
  };
  // The same dataset is imported by id and by name; the upper-case ROADS still finds roads.
  for (const Row& r : {Row{"by-id", 7, ""}, Row{"by-name", 0, "ROADS"}}) {
    SCOPED_TRACE(r.name);
    Request req;
    req.job_dir = GeoNodeJobDir(r.name);
    // Token mode with an empty token: the password is the bearer token.
    req.geonode = {peer.URL("/api/v2"), "token", "", "tok", "", r.id, r.by_name, ""};
    Outcome out = GeoNode().Materialize(ctx::Context::Background(), req);
    ASSERT_TRUE(out.ok()) << out.error->message();
    EXPECT_EQ(out.result->origin.kind, "geonode");
    EXPECT_EQ(out.result->origin.layer_name, "geonode:roads");
    EXPECT_EQ(out.result->origin.dataset, "Roads");
    // The request URL ends in /api/v2, but the origin records the bare site URL after normalising.
    EXPECT_EQ(out.result->origin.service_url, peer.URL());
    EXPECT_EQ(std::filesystem::path(out.result->info->source_path).filename(), "roads.geojson");
    std::ifstream in(out.result->info->source_path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(json::parse(text.str())["features"].size(), 6000u);
  }
  int wfs = 0;
  // Every recorded request, to the site's API and to its GeoServer alike, must carry the bearer
  // token.
  for (const json& r : peer.Hook("/_requests")) {
    EXPECT_EQ(r["authorization"], "Bearer tok") << r.dump();
    if (r["path"] == "/geoserver/geonode/wfs") ++wfs;
  }
  EXPECT_EQ(wfs, 4);  // two pages for each import
}

TEST(GeoNodeImportTest, Refusals) {
  // Resources 5 and 6 exist but are not vector datasets.
  FakePeer peer("geonode.py", {"--dataset", "5:dem:raster", "--dataset", "6:m::map"});
  struct Row {
    int64_t id;
    const char* name;
    const char* code;
    const char* message;
  };
  // Id 0 with no name makes no lookup and fails as not found, as does a name the site lacks.
  const Row rows[] = {
      {5, "", "invalid_source", "This GeoNode resource is not a vector dataset."},
      {6, "", "invalid_source", "This GeoNode resource is not a vector dataset."},
      {0, "", "geonode_not_found", "The GeoNode resource was not found."},
      {0, "rivers", "geonode_not_found", "The GeoNode resource was not found."},
      // An id the site does not know: GetResource fails with not found.
      {99, "", "geonode_not_found", "The GeoNode resource was not found."},
  };
  for (const Row& r : rows) {
    Request req;
    // Every row reuses one directory name; GeoNodeJobDir empties it each time.
    req.job_dir = GeoNodeJobDir("refused");
    req.geonode.url = peer.URL();
    req.geonode.resource_id = r.id;
    req.geonode.name = r.name;
    Outcome out = GeoNode().Materialize(ctx::Context::Background(), req);
    ASSERT_FALSE(out.ok()) << r.id;
    EXPECT_EQ(out.error->code(), r.code) << r.id;
    EXPECT_EQ(out.error->message(), r.message) << r.id;
    // Only the first row's details are checked: the resource id alone.
    if (r.id == 5) {
      EXPECT_EQ(out.error->details(), json({{"resource_id", 5}}));
    }
  }
}

}  // namespace
}  // namespace mirelo::importers
