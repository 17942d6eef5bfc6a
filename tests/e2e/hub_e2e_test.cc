// The dataset hub through the built `quarvel` program: deliveries of a
// converted result as a new dataset and a new version, the connection tests
// of a hub destination and a saved hub source, and a hub dataset version
// imported as a workspace. The hub is tests/fakes/hub.py, reached as
// hub.test inside a private network namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/child_server.h"
#include "support/curl_session.h"
#include "support/http_client.h"
#include "support/private_network.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarvel_testing::ReadFile;
using quarvel_testing::Shell;
using Reply = quarvel_testing::HttpReply;

// The suites need this converter in the cached GDAL rootfs. SetUpTestSuite checks for it first,
// and when it is missing every test is skipped instead of failing.
constexpr char kRootfsTool[] = "/var/cache/quarvel/gdal-rootfs/usr/bin/ogr2ogr";
constexpr char kAdmin[] = "admin";
constexpr char kAdminPassword[] = "first-secret-1";
// The fake hub is started with "--token <this>=mapper", which is why the connection tests expect
// "Connected as mapper.". The tests also check that the token never shows in a reply body or in
// server.log.
constexpr char kHubToken[] = "mhp_e2e_0123456789abcdef";

// All tests share one quarvel server and one fake hub, so their handles are static. SetUpTestSuite
// starts both once, and SetUp resets the hub's recordings before each test.
class HubE2E : public ::testing::Test {
 protected:
  // The private network is entered before either process starts, so both resolve hub.test to the
  // namespace's public address. Each early return leaves skip_, hub_port_ or pid_ in a state that
  // SetUp turns into a skip or a failed assertion.
  static void SetUpTestSuite() {
    if (!fs::exists(kRootfsTool)) {
      *skip_ = "no GDAL rootfs";
      return;
    }
    *skip_ = quarvel_testing::EnterPrivateNetwork(
        {{"hub.test", quarvel_testing::kPublicTestAddress}});
    // A non-empty message from EnterPrivateNetwork becomes the skip reason. In that case dir_
    // stays null and nothing is started.
    if (!skip_->empty()) return;
    // The directory name carries the pid so that parallel runs get separate directories. It is
    // removed first so that files left by an earlier process with the same pid cannot leak in.
    dir_ = new fs::path(fs::temp_directory_path() / ("quarvel-hub-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    const std::string d = dir_->string();
    // A port of 0 means the hub never announced itself. Setup carries on, and SetUp's ASSERT_GT
    // then fails every test with a clear message.
    hub_port_ = StartHub();
    // This two-point collection is the file ConvertedJob uploads. It is also the version file
    // seeded into the hub by the import tests.
    std::ofstream(*dir_ / "points.geojson")
        << R"({"type":"FeatureCollection","features":[)"
        << R"({"type":"Feature","properties":{"name":"a"},"geometry":{"type":"Point","coordinates":[4.5,52.25]}},)"
        << R"({"type":"Feature","properties":{"name":"b"},"geometry":{"type":"Point","coordinates":[5,53]}}]})";

    port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(d, port_, kAdmin, kAdminPassword);
    // A negative pid means the server never became ready. SetUp then fails and names server.log.
    pid_ = quarvel_testing::StartReadyServer(QUARVEL_BIN, d, port_, env,
                                             (*dir_ / "server.log").string());
    if (pid_ < 0) return;
    // Every later helper builds a new CurlSession over the same directory and port, so what this
    // sign-in stores there is what the tests' Jar() calls rely on.
    Session().SignInBootstrap(kAdmin, kAdminPassword, "second-secret-2");
  }

  static void TearDownTestSuite() { quarvel_testing::EndSuite(pid_, {hub_pid_}, dir_); }

  void SetUp() override {
    // The skip is checked before the assertions, so a missing rootfs or namespace reports as a
    // skip rather than as a failure.
    if (!skip_->empty()) GTEST_SKIP() << *skip_;
    ASSERT_GT(hub_port_, 0) << "the fake hub did not start";
    ASSERT_GT(pid_, 0) << "quarvel did not start; see " << (*dir_ / "server.log");
    // Several tests count /_uploads and /_requests exactly (for example, one request). Without
    // this reset, calls made by earlier tests would be counted too.
    Hub("POST", "/_reset");
  }

  // The fake on the namespace's public address; its port, or 0.
  static int StartHub() {
    // The hub runs in the background with stdout going to hub.out and stderr to hub.out.err. $!
    // writes its pid to hub.out.pid so EndSuite can stop it.
    const std::string out = (*dir_ / "hub.out").string();
    Shell("python3 " + std::string(QUARVEL_SOURCE_DIR) + "/tests/fakes/hub.py --host " +
          quarvel_testing::kPublicTestAddress + " --token " + kHubToken +
          "=mapper --dir " + (*dir_ / "hub").string() + " > " + out + " 2>" + out +
          ".err & echo $! > " + out + ".pid");
    // Polls every 50 ms for up to 400 rounds, about 20 seconds, until the hub prints its PORT
    // line.
    for (int i = 0; i < 400 && ReadFile(out).find("PORT") == std::string::npos; ++i) {
      ::usleep(50000);
    }
    std::string text = ReadFile(out);
    // The search includes the trailing space because the number follows it. For "PORT 41235", atoi
    // from the match plus 5 gives 41235; a missing line returns 0.
    if (text.find("PORT ") == std::string::npos) return 0;
    hub_pid_ = std::atoi(ReadFile(out + ".pid").c_str());
    return std::atoi(text.c_str() + text.find("PORT ") + 5);
  }
  // hub.test resolves only inside the private namespace, so quarvel reaches the fake by name.
  static std::string HubURL(const std::string& path = "") {
    return "http://hub.test:" + std::to_string(hub_port_) + path;
  }
  // The body goes through hook.json and "--data-binary @file", so JSON is never quoted on the
  // shell line, and a null body is sent as "{}". parse is called with exceptions off, so a reply
  // that is not JSON becomes a discarded value instead of throwing.
  static json Hub(const std::string& method, const std::string& path, const json& body = {}) {
    const fs::path f = *dir_ / "hook.json";
    std::ofstream(f) << (body.is_null() ? "{}" : body.dump());
    return json::parse(Shell("curl -sS -X " + method + " --data-binary @" + f.string() + " '" +
                             HubURL(path) + "'"),
                       nullptr, false);
  }

  // Each helper makes a fresh session; they share only the directory and port.
  static quarvel_testing::CurlSession Session() {
    return quarvel_testing::CurlSession(dir_->string(), port_);
  }
  static std::string URL(const std::string& path) { return Session().URL(path); }
  static std::string Jar() { return Session().Jar(); }
  static Reply Curl(const std::string& args) { return Session().Curl(args); }
  static Reply PostJSON(const std::string& path, const json& body) {
    return Session().PostJSON(path, body);
  }
  // A job converted to GeoJSON, ready for deliveries.
  static std::string ConvertedJob() {
    // Failures here are EXPECTs, so the caller still gets an id, possibly empty, and asserts on it
    // itself.
    Reply r = Session().Upload("/api/v1/inspect", (*dir_ / "points.geojson").string());
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string job = r.JSON().value("id", "");
    Reply c = PostJSON("/api/v1/convert", {{"job_id", job}, {"output_format", "GeoJSON"}});
    EXPECT_EQ(c.status, 200) << c.body;
    return job;
  }
  // folder_id is sent as the number 12. The token parameter lets a test send a wrong token.
  static json HubDestination(const std::string& mode, const std::string& token = kHubToken) {
    return {{"type", "hub"},
            {"configuration",
             {{"url", HubURL("/api/v1")}, {"token", token}, {"mode", mode},
              {"dataset", "points"}, {"folder_id", 12}}}};
  }
  static json Error(const Reply& r) { return r.JSON()["error"]; }

  static inline fs::path* dir_ = nullptr;
  // Allocated during static initialisation, so SetUp can read it even when SetUpTestSuite returned
  // before setting it.
  static inline std::string* skip_ = new std::string;
  static inline int port_ = 0;
  static inline pid_t pid_ = -1;
  // 0 and -1 mean the hub was not started.
  static inline int hub_port_ = 0;
  static inline int hub_pid_ = -1;
};

TEST_F(HubE2E, DeliveriesCreateThenAddVersionsAndKeepTheTokenSecret) {
  const std::string job = ConvertedJob();
  ASSERT_FALSE(job.empty());
  const std::string deliver = "/api/v1/jobs/" + job + "/destination";
  Reply made = PostJSON(deliver, HubDestination("create"));
  ASSERT_EQ(made.status, 200) << made.body;
  // The first create reports version "1" as a string, and folder 12 as a number.
  EXPECT_EQ(made.JSON()["delivery"], json({{"type", "hub"}, {"dataset", "points"},
                                           {"version", "1"}, {"folder", 12},
                                           {"mode", "create"}}))
      << made.body;
  Reply result = Curl(Jar() + " " + URL("/api/v1/jobs/" + job + "/download"));
  ASSERT_EQ(result.status, 200);
  json uploads = Hub("GET", "/_uploads");
  ASSERT_EQ(uploads.size(), 1u) << uploads.dump();
  // The file the hub stored must match the converted result byte for byte.
  EXPECT_EQ(ReadFile(uploads[0]["path"].get<std::string>()), result.body);
  // The hub records form fields as strings, and the folder arrives under both folder_id and
  // folder.
  EXPECT_EQ(uploads[0]["fields"], json({{"name", "points"}, {"folder_id", "12"},
                                        {"folder", "12"}}));
  json reqs = Hub("GET", "/_requests");
  ASSERT_EQ(reqs.size(), 1u);
  // The single upload must use chunked transfer and carry the token as a Bearer header.
  EXPECT_TRUE(reqs[0]["chunked"].get<bool>());
  EXPECT_EQ(reqs[0]["authorization"], std::string("Bearer ") + kHubToken);

  // Creating again under the same dataset name is refused.
  Reply again = PostJSON(deliver, HubDestination("create"));
  EXPECT_EQ(Error(again)["code"], "hub_dataset_exists") << again.body;
  EXPECT_EQ(Error(again)["message"],
            "Dataset already exists. Choose New version or use another name.");

  // The mixed-case "Version" is expected to be accepted and reported as new_version, which moves
  // the version to 2.
  Reply next = PostJSON(deliver, HubDestination("Version"));
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(next.JSON()["delivery"]["mode"], "new_version");
  EXPECT_EQ(next.JSON()["delivery"]["version"], "2");

  // A wrong token gives 401, and the reply must not echo that token either.
  Reply wrong = PostJSON(deliver, HubDestination("create", "mhp_wrong_secret_token"));
  EXPECT_EQ(wrong.status, 401) << wrong.body;
  EXPECT_EQ(Error(wrong)["code"], "hub_auth_failed");
  EXPECT_EQ(wrong.body.find("mhp_wrong_secret_token"), std::string::npos);
  Reply view = Curl(Jar() + " " + URL("/api/v1/jobs/" + job));
  EXPECT_EQ(view.body.find(kHubToken), std::string::npos);
  EXPECT_EQ(ReadFile(*dir_ / "server.log").find(kHubToken), std::string::npos);
}

TEST_F(HubE2E, ConnectionTestsOfADestinationAndASavedSource) {
  Reply dest = PostJSON("/api/v1/destinations/test",
                        {{"type", "hub"},
                         {"configuration", {{"url", HubURL()}, {"token", kHubToken}}}});
  ASSERT_EQ(dest.status, 200) << dest.body;
  // "mapper" is the user the hub was given for kHubToken.
  EXPECT_EQ(dest.JSON()["message"], "Connected as mapper.");

  Reply saved = PostJSON("/api/v1/sources",
                         {{"name", "Hub"},
                          {"type", "hub"},
                          {"configuration", {{"url", HubURL("/api/v1/")}, {"token", kHubToken}}}});
  ASSERT_EQ(saved.status, 201) << saved.body;
  EXPECT_EQ(saved.body.find(kHubToken), std::string::npos);
  const std::string id = saved.JSON().value("id", "");
  Reply tested = PostJSON("/api/v1/sources/" + id + "/test", json::object());
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.JSON()["message"], "Connected as mapper.");
  // The saved source uses a "/api/v1/" base with a trailing slash, while the destination test used
  // the bare base. Either way, the last hub call must be /api/v1/me.
  EXPECT_EQ(Hub("GET", "/_requests").back()["path"], "/api/v1/me");
}

TEST_F(HubE2E, ASavedHubSourceImportsOneVersionAsAWorkspace) {
  // One dataset in folder 5 with a single version, backed by points.geojson.
  Hub("POST", "/_seed",
      {{"datasets",
        {{{"name", "points"},
          {"folder_id", 5},
          {"versions", {{{"path", (*dir_ / "points.geojson").string()},
                         {"file_name", "points.geojson"}}}}}}}});
  Reply saved = PostJSON("/api/v1/sources",
                         {{"name", "Hub import"},
                          {"type", "hub"},
                          {"configuration", {{"url", HubURL()}, {"token", kHubToken}}}});
  ASSERT_EQ(saved.status, 201) << saved.body;
  const std::string id = saved.JSON().value("id", "");
  // The request asks for version "V1", but the origin records "1". Exactly one hub request is
  // expected: the download, with folder_id 5 as its query.
  Reply ws = PostJSON("/api/v1/workspaces",
                      {{"source_id", id},
                       {"source_resource", {{"folder", 5}, {"dataset", "points"}, {"version", "V1"}}}});
  ASSERT_EQ(ws.status, 201) << ws.body;
  EXPECT_EQ(ws.JSON()["origin"], json({{"kind", "hub"}, {"source_id", id}, {"url", HubURL()},
                                       {"dataset", "points"}, {"version", "1"}, {"folder", 5}}))
      << ws.body;
  json reqs = Hub("GET", "/_requests");
  ASSERT_EQ(reqs.size(), 1u) << reqs.dump();
  EXPECT_EQ(reqs[0]["path"], "/api/v1/datasets/points/versions/1/download");
  EXPECT_EQ(reqs[0]["query"], json({{"folder_id", "5"}}));
}

// The pickers of a saved hub source and a saved hub destination, and the
// direct import route.
TEST_F(HubE2E, PickersOfSavedSourcesAndDestinationsAndTheImportRoute) {
  // Folder 9 ("old") sits under folder 7 ("roads"). The dataset "points" is in folder 7, and
  // "rootset" has no folder.
  Hub("POST", "/_seed",
      {{"folders", {{{"id", 7}, {"name", "roads"}}, {{"id", 9}, {"parent_id", 7}, {"name", "old"}}}},
       {"datasets",
        {{{"name", "points"},
          {"folder_id", 7},
          {"versions", {{{"path", (*dir_ / "points.geojson").string()},
                         {"file_name", "points.geojson"}}}}},
         {{"name", "rootset"}}}}});
  const json conn = {{"url", HubURL()}, {"token", kHubToken}};
  Reply src = PostJSON("/api/v1/sources", {{"name", "Hub pick"}, {"type", "hub"}, {"configuration", conn}});
  Reply dst = PostJSON("/api/v1/destinations", {{"name", "Hub pick"}, {"type", "hub"}, {"configuration", conn}});
  ASSERT_EQ(src.status, 201) << src.body;
  ASSERT_EQ(dst.status, 201) << dst.body;
  // The same picker routes are checked under a saved source and a saved destination.
  for (const std::string& base : {"/api/v1/sources/" + src.JSON().value("id", ""),
                                 "/api/v1/destinations/" + dst.JSON().value("id", "")}) {
    SCOPED_TRACE(base);
    // With tree=yes the reply is the flat list of both folders. With tree=TRUE only root 7 comes
    // back, with "old" as its child, so only the second value turns the tree on.
    Reply flat = Curl(Jar() + " " + URL(base + "/hub/folders?tree=yes"));
    ASSERT_EQ(flat.status, 200) << flat.body;
    EXPECT_EQ(flat.JSON()["folders"].size(), 2u) << flat.body;
    Reply tree = Curl(Jar() + " " + URL(base + "/hub/folders?tree=TRUE"));
    ASSERT_EQ(tree.status, 200) << tree.body;
    ASSERT_EQ(tree.JSON()["folders"].size(), 1u) << tree.body;
    EXPECT_EQ(tree.JSON()["folders"][0]["children"][0]["name"], "old");

    // The unparsable folder=abc sits alongside folder_id=7. Only "points" must come back, so
    // folder_id decides.
    Reply seven = Curl(Jar() + " " + URL(base + "/hub/datasets?folder=abc&folder_id=7"));
    ASSERT_EQ(seven.status, 200) << seven.body;
    ASSERT_EQ(seven.JSON()["datasets"].size(), 1u) << seven.body;
    EXPECT_EQ(seven.JSON()["datasets"][0]["name"], "points");

    // Without a dataset the versions picker answers 400.
    Reply none = Curl(Jar() + " " + URL(base + "/hub/versions?folder=7"));
    EXPECT_EQ(none.status, 400) << none.body;
    EXPECT_EQ(Error(none)["message"], "A Hub dataset is required.");
    Reply versions = Curl(Jar() + " " + URL(base + "/hub/versions?dataset=points&folder_id=7"));
    ASSERT_EQ(versions.status, 200) << versions.body;
    EXPECT_EQ(versions.JSON()["dataset"], "points");
    EXPECT_EQ(versions.JSON()["latest_version"], 1);
  }
  // A destination's id is no source.
  Reply other = Curl(Jar() + " " + URL("/api/v1/sources/" + dst.JSON().value("id", "") +
                                       "/hub/folders"));
  EXPECT_EQ(other.status, 404) << other.body;
  EXPECT_EQ(Error(other)["code"], "source_not_found");

  Reply unnamed = PostJSON("/api/v1/import/hub", {{"dataset", "points"}});
  EXPECT_EQ(unnamed.status, 400) << unnamed.body;
  EXPECT_EQ(Error(unnamed)["message"], "A saved Hub source is required.");
  const std::string id = src.JSON().value("id", "");
  // folder 0 is sent together with folder_id 7, and the origin must record folder 7. version
  // "latest" must resolve to the seeded version.
  Reply imported = PostJSON("/api/v1/import/hub", {{"source_id", id},
                                                   {"folder", 0},
                                                   {"folder_id", 7},
                                                   {"dataset", "points"},
                                                   {"version", "latest"}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  // The job may arrive under a "job" key or as the top-level object, so both shapes are accepted.
  json job = imported.JSON().contains("job") ? imported.JSON()["job"] : imported.JSON();
  EXPECT_EQ(job["status"], "completed") << imported.body;
  EXPECT_EQ(job["origin"]["source_id"], id) << imported.body;
  EXPECT_EQ(job["origin"]["folder"], 7) << imported.body;
  EXPECT_EQ(ReadFile(*dir_ / "server.log").find(kHubToken), std::string::npos);
}

}  // namespace
