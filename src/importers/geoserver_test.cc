// The GeoServer importer against the fake server (tests/fakes/geoserver.py):
// every page of a layer lands in the job's input, a GML answer is kept as
// GML, and an exception report names the layer.
#include "importers/geoserver.h"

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

// Each import starts from a new, empty directory, so files from an earlier run cannot pass for
// this run's output.
std::string JobDir(const std::string& name) {
  std::string dir = ::testing::TempDir() + "/gs-import-" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Request LayerRequest(const FakePeer& peer, const std::string& dir) {
  Request req;
  req.job_dir = dir;
  // Workspace and layer are padded with spaces so the importer must trim them to w:roads. The
  // /rest suffix must not appear in the recorded service URL.
  req.geoserver = {peer.URL("/rest"), "admin", "pw", " w ", " roads "};
  return req;
}

TEST(GeoServerImportTest, EveryPageOfTheLayer) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    size_t want;
  };
  // In the capped row the server answers at most 1000 features at a time, so all 3500 arrive only
  // if the importer keeps asking for further pages.
  const Row rows[] = {
      {"paged", {"--features", "12000"}, 12000},
      {"capped", {"--features", "3500", "--page-cap", "1000"}, 3500},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> args = r.args;
    // The peer is started with the same user and password that LayerRequest sends.
    args.insert(args.end(), {"--user", "admin", "--password", "pw"});
    FakePeer peer("geoserver.py", args);
    const std::string dir = JobDir(r.name);
    Outcome out = GeoServer().Materialize(ctx::Context::Background(), LayerRequest(peer, dir));
    ASSERT_TRUE(out.ok()) << out.error->message();
    EXPECT_EQ(out.result->origin.kind, "geoserver");
    EXPECT_EQ(out.result->origin.layer_name, "w:roads");
    EXPECT_EQ(out.result->origin.service_url, peer.URL());
    json fc = json::parse(Slurp(out.result->info->source_path));
    EXPECT_EQ(fc["features"].size(), r.want);
    // The first request goes to the workspace's own WFS endpoint.
    EXPECT_EQ(peer.Hook("/_requests")[0]["path"], "/w/wfs");
  }
}

TEST(GeoServerImportTest, GMLExceptionsAndRefusals) {
  {
    FakePeer peer("geoserver.py", {"--wfs", "gml"});
    Outcome out = GeoServer().Materialize(ctx::Context::Background(),
                                          LayerRequest(peer, JobDir("gml")));
    ASSERT_TRUE(out.ok());
    // A GML answer is stored as GML.
    EXPECT_EQ(out.result->info->format, "GML");
    EXPECT_NE(Slurp(out.result->info->source_path).find("wfs:FeatureCollection"),
              std::string::npos);
  }
  {
    FakePeer peer("geoserver.py", {"--wfs", "exception"});
    Outcome out = GeoServer().Materialize(ctx::Context::Background(),
                                          LayerRequest(peer, JobDir("exception")));
    ASSERT_FALSE(out.ok());
    // A WFS exception report becomes a not-found error naming the qualified layer.
    EXPECT_EQ(out.error->code(), "geoserver_not_found");
    EXPECT_EQ(out.error->details(), json({{"layer", "w:roads"}}));
  }
  {
    // A later page that fails keeps what came before, with a warning.
    FakePeer peer("geoserver.py", {"--features", "7000", "--fail-from", "5000"});
    Outcome out = GeoServer().Materialize(ctx::Context::Background(),
                                          LayerRequest(peer, JobDir("cut")));
    ASSERT_TRUE(out.ok()) << out.error->message();
    // With failures from 5000 on, the 5000 features read before are kept, and the warning states
    // that count.
    EXPECT_EQ(json::parse(Slurp(out.result->info->source_path))["features"].size(), 5000u);
    ASSERT_EQ(out.result->warnings.size(), 1u);
    EXPECT_EQ(out.result->warnings[0].code, "geoserver_truncated");
    EXPECT_NE(out.result->warnings[0].message.find("5000 features"), std::string::npos);
  }
  Request blank;
  blank.job_dir = JobDir("blank");
  // No layer is set, so Materialize refuses before it would contact this address.
  blank.geoserver.url = "http://127.0.0.1:1";
  blank.geoserver.workspace = "w";
  Outcome out = GeoServer().Materialize(ctx::Context::Background(), blank);
  EXPECT_EQ(out.error->message(), "Select a GeoServer layer to import.");
}

}  // namespace
}  // namespace mirelo::importers
