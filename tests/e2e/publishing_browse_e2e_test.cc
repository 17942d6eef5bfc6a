// Browsing and importing GeoServer and GeoNode sources, and the pickers of
// saved GeoServer and GeoNode destinations, through the built `quarvel`
// program against tests/fakes/geoserver.py and geonode.py on loopback
// (publishing services are often self-hosted, so their clients' guard lets
// loopback through).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/child_server.h"
#include "support/curl_session.h"
#include "support/http_client.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarvel_testing::ReadFile;
using quarvel_testing::Shell;
using Reply = quarvel_testing::HttpReply;

constexpr char kRootfsTool[] = "/var/cache/quarvel/gdal-rootfs/usr/bin/ogr2ogr";
constexpr char kAdmin[] = "admin";
constexpr char kAdminPassword[] = "first-secret-1";
constexpr char kOther[] = "bob";
constexpr char kOtherPassword[] = "bob-secret-77";
constexpr char kGeoServerPassword[] = "gs-Browse-4711";
constexpr char kGeoNodePassword[] = "gn-Browse-0815";

// Shares one quarvel server and four fake publishing services across the whole suite. Everything
// lives in static members, so SetUpTestSuite starts them once, each test only reads them, and
// TearDownTestSuite ends them all.
class PublishingBrowseE2E : public ::testing::Test {
 protected:
  // The GDAL check runs before the temporary directory is made. When it fails, dir_ stays null,
  // but SetUp skips on skip_ before anything touches dir_.
  static void SetUpTestSuite() {
    if (!fs::exists(kRootfsTool)) {
      *skip_ = "no GDAL rootfs (scripts/install-deps.sh builds it)";
      return;
    }
    // The process id in the directory name keeps concurrent runs apart, and remove_all clears
    // leftovers from an earlier run that had the same id.
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("quarvel-publishing-browse-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    const std::string d = dir_->string();
    const std::string gs_auth = "--user admin --password " + std::string(kGeoServerPassword);
    // The main GeoServer fake has vector layers w:roads and x:rivers, a raster in w and a store
    // basemap in w. The discover tests expect only the two vector layers and both workspaces.
    geoserver_port_ = StartFake("geoserver.py",
                                gs_auth +
                                    " --layer w:roads --raster w:elevation --layer x:rivers"
                                    " --store w:basemap --dir " + d + "/gs",
                                &pids_[0]);
    // Serves a layer with zero features, which the import test expects to fail with empty_layer.
    empty_port_ = StartFake("geoserver.py",
                            gs_auth + " --layer w:nothing --features 0 --dir " + d + "/gs0",
                            &pids_[1]);
    // A layer whose second WFS page fails.
    cut_port_ = StartFake("geoserver.py",
                          gs_auth + " --layer w:cut --features 5 --page-cap 2 --fail-from 2"
                                    " --dir " + d + "/gs-cut",
                          &pids_[3]);
    // The GeoNode fake has dataset 3 (vector) and dataset 4 (raster). Discovery is expected to
    // list only id 3. Each fake gets its own slot in pids_, so EndSuite can stop all four.
    geonode_port_ = StartFake("geonode.py",
                              "--user admin --password " + std::string(kGeoNodePassword) +
                                  " --dataset 3:roads --dataset 4:relief:raster --dir " + d +
                                  "/gn",
                              &pids_[2]);

    // Debug logging makes the closing checks, that no fake password reaches server.log, cover the
    // most verbose output too.
    port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(d, port_, kAdmin, kAdminPassword);
    env["MIRELO_LOG_LEVEL"] = "debug";
    pid_ = quarvel_testing::StartReadyServer(QUARVEL_BIN, d, port_, env, ServerLog().string());
    // A negative pid means the server never became ready. SetUp then fails each test and points at
    // the log instead of letting requests hang.
    if (pid_ < 0) return;
    Admin().SignInBootstrap(kAdmin, kAdminPassword, "second-secret-2");
    // Admin() and Other() differ only in their cookie jar path, which keeps the two members'
    // sign-ins apart.
    Reply in = quarvel_testing::AddSignedInMember(Admin(), Other(), kOther, kOtherPassword);
    EXPECT_EQ(in.status, 200) << in.body;
  }

  static void TearDownTestSuite() { quarvel_testing::EndSuite(pid_, pids_, dir_); }

  // Runs before every test. It skips when the rootfs is missing and stops the test early if any
  // fake or the server has no port or pid.
  void SetUp() override {
    if (!skip_->empty()) GTEST_SKIP() << *skip_;
    ASSERT_GT(geoserver_port_, 0) << "the fake did not start";
    ASSERT_GT(empty_port_, 0) << "the fake did not start";
    ASSERT_GT(cut_port_, 0) << "the fake did not start";
    ASSERT_GT(geonode_port_, 0) << "the fake did not start";
    ASSERT_GT(pid_, 0) << "quarvel did not start; see " << ServerLog();
  }

  // Starts a fake of tests/fakes on loopback; its port, or 0.
  static int StartFake(const std::string& script, const std::string& args, int* pid) {
    // The counter gives the three geoserver.py fakes separate output files.
    const std::string out = dir_->string() + "/" + script + "-" + std::to_string(++fakes_) + ".out";
    Shell("python3 " + std::string(QUARVEL_SOURCE_DIR) + "/tests/fakes/" + script + " " + args +
          " > " + out + " 2>" + out + ".err & echo $! > " + out + ".pid");
    for (int i = 0; i < 100 && ReadFile(out).find("PORT") == std::string::npos; ++i) {
      ::usleep(50000);
    }
    std::string text = ReadFile(out);
    if (text.find("PORT ") == std::string::npos) return 0;
    *pid = std::atoi(ReadFile(out + ".pid").c_str());
    return std::atoi(text.c_str() + text.find("PORT ") + 5);
  }

  static fs::path ServerLog() { return *dir_ / "server.log"; }
  static quarvel_testing::CurlSession Admin() {
    return quarvel_testing::CurlSession(dir_->string(), port_, answers_);
  }
  static quarvel_testing::CurlSession Other() {
    return quarvel_testing::CurlSession(dir_->string(), port_, answers_,
                                        dir_->string() + "/jar-other");
  }
  static std::string Base(int port) { return "http://127.0.0.1:" + std::to_string(port); }
  static json GeoServerSource(int port) {
    // The URL carries the /rest/ path, yet the discover test expects the reply's url to be the
    // bare Base(port).
    return {{"url", Base(port) + "/rest/"}, {"username", "admin"}, {"password", kGeoServerPassword}};
  }
  static json GeoNodeSource() {
    return {{"url", Base(geonode_port_) + "/api/v2/"},
            {"auth_type", "password"},
            {"username", "admin"},
            {"password", kGeoNodePassword}};
  }
  // A shallow merge in which keys from extra overwrite. With(GeoServerSource(p),
  // {{"password","x"}}) changes only the password and keeps url and username.
  static json With(json body, const json& extra) {
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    return body;
  }
  // Import replies are read either as an object holding "job" or as the job itself, so tests work
  // with both shapes.
  static json Job(const Reply& r) {
    json body = r.JSON();
    return body.contains("job") ? body["job"] : body;
  }
  static json Error(const Reply& r) { return r.JSON()["error"]; }
  // Returns an empty string when the reply has no id. Callers ASSERT it is non-empty before
  // building paths from it.
  static std::string SavedId(const std::string& path, const json& record) {
    Reply r = Admin().PostJSON(path, record);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.JSON().value("id", "");
  }

  static inline fs::path* dir_ = nullptr;
  // Allocated at static initialisation rather than in SetUpTestSuite, so SetUp can read skip_ even
  // when suite setup returned early.
  static inline std::string* skip_ = new std::string;
  // Handed to every CurlSession. The last test searches it to confirm no fake password was ever
  // echoed back.
  static inline std::string* answers_ = new std::string;
  static inline int port_ = 0;
  static inline pid_t pid_ = -1;
  static inline int geoserver_port_ = 0;
  static inline int empty_port_ = 0;
  static inline int geonode_port_ = 0;
  static inline int cut_port_ = 0;
  // Slots: 0 main GeoServer, 1 empty, 2 GeoNode, 3 cut. A -1 marks a fake that never reported a
  // pid.
  static inline int pids_[4] = {-1, -1, -1, -1};
  static inline int fakes_ = 0;
};

// The POST bodies are deliberately not JSON, and a 401 rather than a parse error shows
// authentication happens first. The destination id abc need not exist for the same reason.
TEST_F(PublishingBrowseE2E, AnonymousCallersAreRefusedBeforeTheBodyIsRead) {
  const quarvel_testing::CurlSession anon(dir_->string(), port_, answers_,
                                          dir_->string() + "/jar-anon");
  for (const char* path : {"/api/v1/import/geoserver/discover", "/api/v1/import/geonode",
                           "/api/v1/destinations/abc/geoserver/workspaces"}) {
    SCOPED_TRACE(path);
    Reply r = std::string_view(path).starts_with("/api/v1/destinations")
                  ? anon.Get(path)
                  : anon.Curl(anon.Jar() + " -X POST -H 'Content-Type: application/json' "
                                           "--data 'not json' " + anon.URL(path));
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(Error(r)["code"], "unauthorized");
  }
}

// The padded workspace " w " comes back trimmed as "w", both in the layer entries and in the
// echoed workspace key.
TEST_F(PublishingBrowseE2E, GeoServerWorkspacesAndVectorLayers) {
  Reply one = Admin().PostJSON("/api/v1/import/geoserver/discover",
                               With(GeoServerSource(geoserver_port_), {{"workspace", " w "}}));
  ASSERT_EQ(one.status, 200) << one.body;
  // The raster layer of the workspace is left out.
  EXPECT_EQ(one.JSON(), json({{"url", Base(geoserver_port_)},
                              {"workspaces", {"w", "x"}},
                              {"layers",
                               {{{"workspace", "w"},
                                 {"name", "roads"},
                                 {"title", "Roads"},
                                 {"qualified", "w:roads"},
                                 {"type", "VECTOR"}}}},
                              {"workspace", "w"}}));

  // Without a workspace, layers from every workspace are listed, and the reply carries no
  // workspace key.
  Reply all = Admin().PostJSON("/api/v1/import/geoserver/discover",
                               GeoServerSource(geoserver_port_));
  ASSERT_EQ(all.status, 200) << all.body;
  const json every = all.JSON();
  std::vector<std::string> qualified;
  for (const json& l : every["layers"]) qualified.push_back(l["qualified"]);
  EXPECT_EQ(qualified, (std::vector<std::string>{"w:roads", "x:rivers"})) << all.body;
  EXPECT_FALSE(every.contains("workspace"));

  // Only a 4xx-or-worse status is required, but the rejected password must not appear anywhere in
  // the reply body.
  Reply denied = Admin().PostJSON(
      "/api/v1/import/geoserver/discover",
      With(GeoServerSource(geoserver_port_), {{"password", "wrong-password-1"}}));
  EXPECT_GE(denied.status, 400) << denied.body;
  EXPECT_EQ(denied.body.find("wrong-password-1"), std::string::npos) << denied.body;
}

// Covers the three outcomes in turn: a normal layer completes, a truncated one completes with a
// warning, and an empty one fails.
TEST_F(PublishingBrowseE2E, GeoServerLayersImportCutOnesWarnAndEmptyOnesFail) {
  Reply done = Admin().PostJSON(
      "/api/v1/import/geoserver",
      With(GeoServerSource(geoserver_port_), {{"workspace", "w"}, {"layer", "roads"}}));
  ASSERT_EQ(done.status, 200) << done.body;
  json job = Job(done);
  EXPECT_EQ(job["status"], "completed") << done.body;
  EXPECT_EQ(job["origin"]["kind"], "geoserver");
  EXPECT_EQ(job["origin"]["workspace"], "w");

  // With five features at two per page, the fake's failing second page cuts the read short. The
  // job still completes but carries geoserver_truncated.
  Reply cut = Admin().PostJSON(
      "/api/v1/import/geoserver",
      With(GeoServerSource(cut_port_), {{"workspace", "w"}, {"layer", "cut"}}));
  ASSERT_EQ(cut.status, 200) << cut.body;
  EXPECT_EQ(Job(cut)["status"], "completed") << cut.body;
  EXPECT_NE(cut.body.find("geoserver_truncated"), std::string::npos) << cut.body;

  Reply empty = Admin().PostJSON(
      "/api/v1/import/geoserver",
      With(GeoServerSource(empty_port_), {{"workspace", "w"}, {"layer", "nothing"}}));
  EXPECT_GE(empty.status, 400) << empty.body;
  EXPECT_EQ(Job(empty)["status"], "failed") << empty.body;
  EXPECT_NE(empty.body.find("empty_layer"), std::string::npos) << empty.body;
  // The failed import is also expected to leave a line in the server log.
  EXPECT_NE(ReadFile(ServerLog()).find("geoserver import failed"), std::string::npos);
}

TEST_F(PublishingBrowseE2E, SavedGeoServerSourceBrowsesEveryWorkspaceAndImports) {
  const std::string id = SavedId("/api/v1/sources", {{"name", "Maps"},
                                                     {"type", "geoserver"},
                                                     {"configuration",
                                                      GeoServerSource(geoserver_port_)}});
  ASSERT_FALSE(id.empty());
  // The stray url beside source_id does not redirect discovery, since both layers of the saved
  // fake still come back.
  Reply all = Admin().PostJSON("/api/v1/import/geoserver/discover",
                               {{"source_id", id}, {"url", "http://10.0.0.5/"}});
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.JSON()["layers"].size(), 2u) << all.body;

  Reply imported = Admin().PostJSON("/api/v1/import/geoserver",
                                    {{"source_id", id}, {"workspace", "x"}, {"layer", "rivers"}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(Job(imported)["status"], "completed") << imported.body;
  // The saved source's id is expected somewhere in the import reply, tying the job to it.
  EXPECT_NE(imported.body.find(id), std::string::npos) << imported.body;

  // Another member gets 404 source_not_found for a source they do not own, not a permission error.
  Reply theirs = Other().PostJSON("/api/v1/import/geoserver/discover", {{"source_id", id}});
  EXPECT_EQ(theirs.status, 404) << theirs.body;
  EXPECT_EQ(Error(theirs)["code"], "source_not_found");
  // Using a GeoServer source on the GeoNode route is refused with 400 and a type-mismatch message.
  Reply kind = Admin().PostJSON("/api/v1/import/geonode/discover", {{"source_id", id}});
  EXPECT_EQ(kind.status, 400) << kind.body;
  EXPECT_EQ(Error(kind)["message"], "That saved source is not this source type.");
}

TEST_F(PublishingBrowseE2E, GeoNodeVectorResourcesAndAnImportById) {
  Reply found = Admin().PostJSON("/api/v1/import/geonode/discover", GeoNodeSource());
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.JSON()["url"], Base(geonode_port_));
  json resources = found.JSON()["resources"];
  // Only the vector dataset is listed, so the raster dataset 4 is left out.
  ASSERT_EQ(resources.size(), 1u) << found.body;
  EXPECT_EQ(resources[0]["id"], 3);
  EXPECT_EQ(resources[0]["name"], "roads");
  EXPECT_EQ(resources[0]["alternate"], "geonode:roads");

  Reply done = Admin().PostJSON("/api/v1/import/geonode",
                                With(GeoNodeSource(), {{"resource_id", 3}}));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Job(done)["status"], "completed") << done.body;
  EXPECT_EQ(Job(done)["origin"]["kind"], "geonode");
}

TEST_F(PublishingBrowseE2E, SavedDestinationPickers) {
  json gs = GeoServerSource(geoserver_port_);
  const std::string gs_id =
      SavedId("/api/v1/destinations", {{"name", "GS"}, {"type", "geoserver"}, {"configuration", gs}});
  json gn = GeoNodeSource();
  // The GeoNode destination is saved without auth_type, and its pickers are still expected to
  // answer.
  gn.erase("auth_type");
  const std::string gn_id =
      SavedId("/api/v1/destinations", {{"name", "GN"}, {"type", "geonode"}, {"configuration", gn}});
  ASSERT_FALSE(gs_id.empty());
  ASSERT_FALSE(gn_id.empty());
  const std::string gs_path = "/api/v1/destinations/" + gs_id;
  const std::string gn_path = "/api/v1/destinations/" + gn_id;

  Reply workspaces = Admin().Get(gs_path + "/geoserver/workspaces");
  ASSERT_EQ(workspaces.status, 200) << workspaces.body;
  EXPECT_EQ(workspaces.JSON(), json({{"workspaces", {"w", "x"}}}));
  // The URL-encoded " w " workspace is trimmed, as in discovery, and finds the basemap store.
  Reply stores = Admin().Get(gs_path + "/geoserver/datastores?workspace=%20w%20");
  ASSERT_EQ(stores.status, 200) << stores.body;
  EXPECT_EQ(stores.JSON(), json({{"stores", {{{"name", "basemap"}, {"type", "GeoPackage"}}}}}));
  // The workspace is checked before the destination is looked up.
  Reply no_ws = Admin().Get("/api/v1/destinations/no-such-id/geoserver/datastores");
  // A missing workspace yields 400 even for a nonexistent destination id, not 404.
  EXPECT_EQ(no_ws.status, 400) << no_ws.body;
  EXPECT_EQ(Error(no_ws)["message"], "A GeoServer workspace is required.");

  Reply categories = Admin().Get(gn_path + "/geonode/categories");
  ASSERT_EQ(categories.status, 200) << categories.body;
  EXPECT_EQ(categories.JSON(),
            json({{"categories",
                   {{{"id", 5}, {"identifier", "transportation"}, {"description", "Transportation"}}}}}));
  Reply caps = Admin().Get(gn_path + "/geonode/capabilities");
  ASSERT_EQ(caps.status, 200) << caps.body;
  json c = caps.JSON()["capabilities"];
  // Each listed capability must be present and boolean, and the fake's categories support must
  // read true.
  for (const char* key : {"upload", "execution_request", "categories", "keywords", "permissions",
                          "abstract", "upload_action", "overwrite_flag"}) {
    EXPECT_TRUE(c.contains(key) && c[key].is_boolean()) << key << " in " << caps.body;
  }
  EXPECT_EQ(c["categories"], true);

  Reply theirs = Other().Get(gs_path + "/geoserver/workspaces");
  EXPECT_EQ(theirs.status, 404) << theirs.body;
  EXPECT_EQ(Error(theirs)["code"], "destination_not_found");
  // A GeoNode destination on a GeoServer route gives 400, with the saved type named in details.
  Reply kind = Admin().Get(gn_path + "/geoserver/workspaces");
  EXPECT_EQ(kind.status, 400) << kind.body;
  EXPECT_EQ(Error(kind)["message"], "That saved destination is not this destination type.");
  EXPECT_EQ(Error(kind)["details"], json({{"type", "geonode"}}));

  // Neither fake password may appear in any recorded reply or in the debug-level server log.
  EXPECT_EQ(answers_->find(kGeoServerPassword), std::string::npos);
  EXPECT_EQ(answers_->find(kGeoNodePassword), std::string::npos);
  EXPECT_EQ(ReadFile(ServerLog()).find(kGeoServerPassword), std::string::npos);
  EXPECT_EQ(ReadFile(ServerLog()).find(kGeoNodePassword), std::string::npos);
}

}  // namespace
