// GeoServer and GeoNode deliveries and connection tests through the built
// `quarvel` program against tests/fakes/geoserver.py and geonode.py on
// loopback (publishing targets are often self-hosted, so the server's
// guard lets loopback through).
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
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarvel_testing::ReadFile;
using quarvel_testing::Shell;
using Reply = quarvel_testing::HttpReply;

// Drives deliveries and connection tests to GeoServer and GeoNode through a running quarvel
// server, checking both the replies and what the fake servers recorded. SetUpTestSuite starts
// three fakes (one GeoServer and two GeoNode, the second failing permission changes), writes
// vector and raster fixtures, then starts and signs in to quarvel. SetUp skips or fails each test
// when any of that did not happen. The fakes and the server are shared by the whole suite, so the
// uploads, patches and permission changes the fakes record pile up across tests. Tests also check
// that the destination passwords never come back in replies or in the server log.
constexpr char kRootfsTool[] = "/var/cache/quarvel/gdal-rootfs/usr/bin/ogr2ogr";
constexpr char kAdmin[] = "admin";
// Given to the server at start; the bootstrap sign-in in SetUpTestSuite then moves the admin to a
// new password.
constexpr char kAdminPassword[] = "first-secret-1";
// These two passwords go to the fakes at start and into every destination request. Tests search
// answers_, reply bodies and the server log for them to prove they never come back out.
constexpr char kGeoServerPassword[] = "gs-Secret-4711";
constexpr char kGeoNodePassword[] = "gn-Secret-0815";

class PublishingE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both the sandbox tool and a host ogr2ogr are required, because the host tools build the
    // fixtures and read uploads back. Writing a reason into skip_ makes every test's SetUp skip,
    // and dir_ stays null.
    if (!fs::exists(kRootfsTool) || Shell("command -v ogr2ogr").empty()) {
      *skip_ = "no GDAL rootfs or host GDAL";
      return;
    }
    // The pid in the name keeps concurrent runs apart, and remove_all clears anything left by an
    // earlier run that had the same pid.
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("quarvel-publishing-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    const std::string d = dir_->string();
    // Workspace w here matches the workspace that GeoServer() puts in every request.
    geoserver_port_ = StartFake("geoserver.py", "--user admin --password " +
                                                    std::string(kGeoServerPassword) +
                                                    " --workspace w --dir " + d + "/gs",
                                &geoserver_pid_);
    // Both GeoNode fakes share these arguments. The dataset named taken is one that a later test
    // expects to be refused as already existing.
    const std::string node_args =
        "--user admin --password " + std::string(kGeoNodePassword) + " --polls 2 --dataset 3:taken";
    geonode_port_ = StartFake("geonode.py", node_args + " --dir " + d + "/gn", &geonode_pid_);
    // A site whose permission changes fail.
    stuck_port_ = StartFake("geonode.py",
                            node_args + " --permissions-status 500 --dir " + d + "/gn-stuck",
                            &stuck_pid_);
    MakeFixtures();

    port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(d, port_, kAdmin, kAdminPassword);
    // Debug logging makes the later scans of the log for passwords cover the most verbose output.
    env["MIRELO_LOG_LEVEL"] = "debug";
    pid_ = quarvel_testing::StartReadyServer(QUARVEL_BIN, d, port_, env, ServerLog().string());
    // On failure pid_ stays negative, and SetUp fails each test with the log path instead of the
    // suite stopping here.
    if (pid_ < 0) return;
    // Signs in once for the whole suite; every later session is built from the same directory and
    // port.
    Session().SignInBootstrap(kAdmin, kAdminPassword, "second-secret-2");
  }

  static void TearDownTestSuite() {
    quarvel_testing::EndSuite(pid_, {geoserver_pid_, geonode_pid_, stuck_pid_}, dir_);
  }

  void SetUp() override {
    // skip_ is allocated at static initialisation, so it can be read even when SetUpTestSuite
    // returned before creating dir_.
    if (!skip_->empty()) GTEST_SKIP() << *skip_;
    ASSERT_NE(dir_, nullptr);
    // A port of 0 is how StartFake reports that the fake never printed its port.
    ASSERT_GT(geoserver_port_, 0) << "the fake did not start";
    ASSERT_GT(geonode_port_, 0) << "the fake did not start";
    ASSERT_GT(stuck_port_, 0) << "the fake did not start";
    ASSERT_GT(pid_, 0) << "quarvel did not start; see " << ServerLog();
  }

  // Starts a fake of tests/fakes on loopback; its port, or 0.
  static int StartFake(const std::string& script, const std::string& args, int* pid) {
    const std::string d = dir_->string();
    // fakes_ numbers each output file, so the two geonode.py runs write geonode.py-2.out and
    // geonode.py-3.out instead of sharing one file (geoserver.py took 1).
    const std::string out = d + "/" + script + "-" + std::to_string(++fakes_) + ".out";
    // The fake runs in the background with stdout in out and stderr in out.err. $! writes its pid
    // to out.pid, which is read back below for teardown.
    Shell("python3 " + std::string(QUARVEL_SOURCE_DIR) + "/tests/fakes/" + script + " " + args +
          " > " + out + " 2>" + out + ".err & echo $! > " + out + ".pid");
    // Polls every 50 ms for at most 100 rounds, about 5 seconds, until the fake has printed its
    // PORT line.
    for (int i = 0; i < 100 && ReadFile(out).find("PORT") == std::string::npos; ++i) {
      ::usleep(50000);
    }
    std::string text = ReadFile(out);
    // Without the line, 0 is returned and *pid is left untouched, which makes SetUp fail every
    // test.
    if (text.find("PORT ") == std::string::npos) return 0;
    *pid = std::atoi(ReadFile(out + ".pid").c_str());
    // Reads the number just after the five characters "PORT "; for output PORT 40123 this returns
    // 40123.
    return std::atoi(text.c_str() + text.find("PORT ") + 5);
  }

  static void MakeFixtures() {
    const std::string d = dir_->string();
    // Three points named a, b and c; the upload checks later expect exactly three features.
    std::ofstream(*dir_ / "points.geojson")
        << R"({"type":"FeatureCollection","features":[)"
        << R"({"type":"Feature","properties":{"name":"a"},"geometry":{"type":"Point","coordinates":[4.5,52.25]}},)"
        << R"({"type":"Feature","properties":{"name":"b"},"geometry":{"type":"Point","coordinates":[5,53]}},)"
        << R"({"type":"Feature","properties":{"name":"c"},"geometry":{"type":"Point","coordinates":[6,54]}}]})";
    // Writes the same three points into two.gpkg twice, as layers first and second. -update adds
    // the second layer rather than replacing the file, which gives the several-layer case.
    Shell("ogr2ogr -q -f GPKG -nln first " + d + "/two.gpkg " + d + "/points.geojson 2>&1");
    Shell("ogr2ogr -q -update -f GPKG -nln second " + d + "/two.gpkg " + d +
          "/points.geojson 2>&1");
    // A 4 by 4 single-band GeoTIFF over 0..4 degrees, used only as the raster that both
    // destinations must refuse.
    Shell("gdal_create -q -of GTiff -outsize 4 4 -bands 1 -a_srs EPSG:4326 -a_ullr 0 4 4 0 " + d +
          "/grid.tif 2>&1");
  }

  static fs::path ServerLog() { return *dir_ / "server.log"; }
  // Each helper builds a fresh CurlSession from dir_, port_ and answers_. All requests therefore
  // share the one answers_ string that the tests search for passwords.
  static quarvel_testing::CurlSession Session() {
    return quarvel_testing::CurlSession(dir_->string(), port_, answers_);
  }
  static std::string URL(const std::string& path) { return Session().URL(path); }
  static Reply Curl(const std::string& args) { return Session().Curl(args); }
  static std::string Jar() { return Session().Jar(); }
  static Reply PostJSON(const std::string& path, const json& body) {
    return Session().PostJSON(path, body);
  }

  static json GeoServerHook(const std::string& path) {
    // With exceptions turned off, a reply that is not JSON comes back as a discarded value rather
    // than throwing.
    return json::parse(
        Shell("curl -sS 'http://127.0.0.1:" + std::to_string(geoserver_port_) + path + "'"),
        nullptr, false);
  }
  static std::string InspectFile(const std::string& name) {
    // Sends the fixture as a multipart file field. The returned id is empty when the reply has
    // none.
    Reply r = Curl(Jar() + " -F 'file=@" + (*dir_ / name).string() + "' " +
                   URL("/api/v1/inspect"));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON().value("id", "");
  }
  // A job converted to a download, ready for deliveries.
  static std::string ConvertedJob(const std::string& name, const std::string& format) {
    const std::string job = InspectFile(name);
    Reply r = PostJSON("/api/v1/convert", {{"job_id", job}, {"output_format", format}});
    // The failure is only recorded with EXPECT, so the caller still gets the inspected id and
    // decides itself whether to go on.
    EXPECT_EQ(r.status, 200) << r.body;
    return job;
  }
  static json GeoServer(const std::string& store, const std::string& layer) {
    // The URL carries the /rest/ path and workspace w that the GeoServer fake serves. Empty store
    // and layer values are still sent, so tests erase the keys they do not want.
    return {{"type", "geoserver"},
            {"configuration",
             {{"url", "http://127.0.0.1:" + std::to_string(geoserver_port_) + "/rest/"},
              {"username", "admin"},
              {"password", kGeoServerPassword},
              {"workspace", "w"},
              {"store", store},
              {"layer", layer}}}};
  }
  static json GeoNode(int port, const std::string& title) {
    json c = {{"url", "http://127.0.0.1:" + std::to_string(port) + "/api/v2/"},
              {"username", "admin"},
              {"password", kGeoNodePassword}};
    // An empty title leaves the key out, which the connection tests and the saved destination use.
    if (!title.empty()) c["title"] = title;
    return {{"type", "geonode"}, {"configuration", c}};
  }
  static json Hook(int port, const std::string& path) {
    return json::parse(Shell("curl -sS 'http://127.0.0.1:" + std::to_string(port) + path + "'"),
                       nullptr, false);
  }
  // Returns the reply's error object, from which the tests read code, message and details.
  static json Error(const Reply& r) { return r.JSON()["error"]; }

  // Suite-wide state set up once and shared by every test. Pids start at -1 and ports at 0 until
  // their process has started.
  static inline fs::path* dir_ = nullptr;
  static inline std::string* skip_ = new std::string;
  static inline std::string* answers_ = new std::string;
  static inline int port_ = 0;
  static inline pid_t pid_ = -1;
  static inline int geoserver_port_ = 0;
  static inline int geoserver_pid_ = -1;
  static inline int geonode_port_ = 0;
  static inline int geonode_pid_ = -1;
  static inline int stuck_port_ = 0;
  static inline int stuck_pid_ = -1;
  static inline int fakes_ = 0;
};

TEST_F(PublishingE2E, GeoServerPublishesOneLayerOnceAndRefusesWhatItCannot) {
  const std::string job = ConvertedJob("points.geojson", "GeoJSON");
  ASSERT_FALSE(job.empty());
  // The same job is delivered several times below, and only the first delivery may upload.
  const std::string deliver = "/api/v1/jobs/" + job + "/destination";
  const std::string base = "http://127.0.0.1:" + std::to_string(geoserver_port_);
  Reply published = PostJSON(deliver, GeoServer("s", "Roads-1"));
  ASSERT_EQ(published.status, 200) << published.body;
  EXPECT_EQ(published.JSON()["delivery"],
            json({{"type", "geoserver"},
                  {"host", "127.0.0.1:" + std::to_string(geoserver_port_)},
                  {"workspace", "w"},
                  {"store", "s"},
                  {"layer", "Roads-1"},
                  {"wms_url", base + "/w/wms"},
                  {"wfs_url", base + "/w/wfs"}}))
      << published.body;
  // The fake records each upload; its table is named after the requested layer, Roads-1.
  json uploads = GeoServerHook("/_uploads");
  ASSERT_EQ(uploads.size(), 1u) << uploads.dump();
  EXPECT_EQ(uploads[0]["tables"], json({"Roads-1"}));
  // Reads the uploaded file back with the host ogr2ogr to prove that all three fixture points
  // arrived.
  json fc = json::parse(Shell("ogr2ogr -f GeoJSON /vsistdout/ " +
                              uploads[0]["path"].get<std::string>() + " 2>/dev/null"),
                        nullptr, false);
  ASSERT_TRUE(fc.is_object());
  EXPECT_EQ(fc["features"].size(), 3u);
  // The artifact went with the delivery.
  const fs::path scratch = *dir_ / "data" / "jobs" / job / "work" / "geoserver";
  // No regular file may remain under the job's GeoServer scratch directory once the delivery is
  // done.
  int left = 0;
  for (const auto& e : fs::recursive_directory_iterator(scratch)) left += e.is_regular_file();
  EXPECT_EQ(left, 0);

  // Same store s with a new layer is refused because the store exists.
  Reply again = PostJSON(deliver, GeoServer("s", "Roads-2"));
  EXPECT_EQ(Error(again)["code"], "geoserver_store_exists") << again.body;
  EXPECT_EQ(Error(again)["message"], "Store \"s\" already exists in workspace \"w\".");
  // New store with the same layer Roads-1 is refused because the layer name exists.
  Reply layer = PostJSON(deliver, GeoServer("s2", "Roads-1"));
  EXPECT_EQ(Error(layer)["code"], "geoserver_layer_exists") << layer.body;
  // Neither refusal reached the fake's upload.
  EXPECT_EQ(GeoServerHook("/_uploads").size(), 1u);

  json wrong = GeoServer("s3", "l3");
  wrong["configuration"]["password"] = "not-the-password";
  Reply denied = PostJSON(deliver, wrong);
  EXPECT_EQ(Error(denied)["code"], "geoserver_auth_failed") << denied.body;

  // The password must appear neither in the collected answers nor in the debug-level log.
  EXPECT_EQ(answers_->find(kGeoServerPassword), std::string::npos);
  EXPECT_EQ(ReadFile(ServerLog()).find(kGeoServerPassword), std::string::npos);
}

TEST_F(PublishingE2E, GeoServerRefusesSeveralLayersAndRasters) {
  const std::string two = ConvertedJob("two.gpkg", "GPKG");
  Reply choose = PostJSON("/api/v1/jobs/" + two + "/destination", GeoServer("t", "t"));
  // A GeoPackage with two layers needs source_layer, and the error lists the layer names to choose
  // from.
  EXPECT_EQ(Error(choose)["message"], "Choose which layer to publish.") << choose.body;
  EXPECT_EQ(Error(choose)["details"], json({{"layers", {"first", "second"}}}));
  json chosen = GeoServer("t", "t");
  // Naming the second layer alone makes the same request succeed.
  chosen["configuration"]["source_layer"] = "second";
  Reply one = PostJSON("/api/v1/jobs/" + two + "/destination", chosen);
  EXPECT_EQ(one.status, 200) << one.body;

  const std::string raster = ConvertedJob("grid.tif", "GTiff");
  Reply refused = PostJSON("/api/v1/jobs/" + raster + "/destination", GeoServer("u", "u"));
  EXPECT_EQ(Error(refused)["message"], "GeoServer destination is for vector datasets.")
      << refused.body;
}

TEST_F(PublishingE2E, ConnectionTests) {
  // A connection test needs only the URL and credentials, so the run-time keys are erased.
  json conn = GeoServer("", "");
  conn["configuration"].erase("workspace");
  conn["configuration"].erase("store");
  conn["configuration"].erase("layer");
  Reply ok = PostJSON("/api/v1/destinations/test", conn);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.JSON()["message"], "Connected to GeoServer 2.25.1.");
  conn["configuration"]["password"] = "wrong";
  Reply wrong = PostJSON("/api/v1/destinations/test", conn);
  EXPECT_EQ(Error(wrong)["code"], "geoserver_auth_failed") << wrong.body;

  // The source form is given the base URL without /rest/, unlike the destination request, and
  // still connects.
  json source = {{"type", "geoserver"},
                 {"configuration",
                  {{"url", "http://127.0.0.1:" + std::to_string(geoserver_port_)},
                   {"username", "admin"},
                   {"password", kGeoServerPassword}}}};
  Reply src = PostJSON("/api/v1/sources/test", source);
  ASSERT_EQ(src.status, 200) << src.body;
  EXPECT_EQ(src.JSON()["message"], "Connected to GeoServer 2.25.1.");
  EXPECT_EQ(answers_->find(kGeoServerPassword), std::string::npos);
}

TEST_F(PublishingE2E, SavedGeoServerDeliversWithARunTarget) {
  json saved = GeoServer("", "");
  saved["name"] = "Maps";
  saved["configuration"].erase("workspace");
  saved["configuration"].erase("store");
  saved["configuration"].erase("layer");
  // Saving returns 201 with an id. The stored configuration has no workspace, store or layer, so
  // each run must supply them.
  Reply created = PostJSON("/api/v1/destinations", saved);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.JSON()["id"];
  // The reply to the save must not echo the password.
  EXPECT_EQ(created.body.find(kGeoServerPassword), std::string::npos);
  Reply tested = PostJSON("/api/v1/destinations/" + id + "/test", json::object());
  EXPECT_EQ(tested.JSON()["message"], "Connected to GeoServer 2.25.1.") << tested.body;

  const std::string job = ConvertedJob("points.geojson", "GPKG");
  // The run names only the saved destination and the target keys; the URL and credentials come
  // from the saved record.
  Reply delivered = PostJSON(
      "/api/v1/jobs/" + job + "/destination",
      {{"destination_id", id},
       {"configuration", {{"workspace", "w"}, {"store", "saved"}, {"layer", "saved_roads"}}}});
  ASSERT_EQ(delivered.status, 200) << delivered.body;
  EXPECT_EQ(delivered.JSON()["delivery"]["store"], "saved");
  bool found = false;
  // Uploads from other tests stay in the shared fake, so this searches the whole list for the
  // saved store.
  for (const json& u : GeoServerHook("/_uploads")) found |= u["store"] == "saved";
  EXPECT_TRUE(found);
  EXPECT_EQ(ReadFile(ServerLog()).find(kGeoServerPassword), std::string::npos);
}

TEST_F(PublishingE2E, GeoNodePublishesAfterPollingAndNeverReplaces) {
  const std::string job = ConvertedJob("points.geojson", "GeoJSON");
  ASSERT_FALSE(job.empty());
  const std::string deliver = "/api/v1/jobs/" + job + "/destination";
  // The title Roads Layer becomes resource_name roads_layer: lower case, with the space turned
  // into an underscore. The later titles Saved Roads and Shown follow the same rule.
  json request = GeoNode(geonode_port_, "Roads Layer");
  // Two keywords that differ only in case end up as the single keyword roads in the metadata
  // patch.
  request["configuration"]["keywords"] = {"roads", "Roads"};
  Reply published = PostJSON(deliver, request);
  ASSERT_EQ(published.status, 200) << published.body;
  json d = published.JSON()["delivery"];
  EXPECT_EQ(d["type"], "geonode");
  EXPECT_EQ(d["host"], "127.0.0.1:" + std::to_string(geonode_port_));
  EXPECT_EQ(d["resource_name"], "roads_layer");
  EXPECT_EQ(d["title"], "Roads Layer");
  ASSERT_TRUE(d["resource_id"].is_number_integer()) << d.dump();
  const int64_t id = d["resource_id"];
  EXPECT_EQ(d["resource_url"], "http://127.0.0.1:" + std::to_string(geonode_port_) +
                                   "/catalogue/#/dataset/" + std::to_string(id));
  json uploads = Hook(geonode_port_, "/_uploads");
  ASSERT_EQ(uploads.size(), 1u) << uploads.dump();
  // The delivery reports the fake's execution id as its upload id.
  EXPECT_EQ(d["upload_id"], uploads[0]["exec_id"]);
  EXPECT_EQ(uploads[0]["fields"]["name"], "roads_layer");
  // Although the job was converted to GeoJSON, the upload is a chunked GeoPackage named after the
  // resource. Its layer of the same name is read back below.
  EXPECT_EQ(uploads[0]["fields"]["base_file"]["filename"], "roads_layer.gpkg");
  EXPECT_TRUE(uploads[0]["chunked"].get<bool>());
  json fc = json::parse(Shell("ogr2ogr -f GeoJSON /vsistdout/ " +
                              uploads[0]["path"].get<std::string>() + " roads_layer 2>/dev/null"),
                        nullptr, false);
  ASSERT_TRUE(fc.is_object());
  EXPECT_EQ(fc["features"].size(), 3u);
  // Metadata and a private dataset's permissions follow the upload.
  json patches = Hook(geonode_port_, "/_patches");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0]["body"]["keywords"], json::parse(R"([{"name":"roads","slug":"roads"}])"));
  json perms = Hook(geonode_port_, "/_permissions");
  ASSERT_EQ(perms.size(), 1u);
  EXPECT_EQ(perms[0]["body"]["groups"][0]["permissions"], "none");

  // The same name in another case, and a dataset the site had before.
  for (const char* name : {"ROADS_LAYER", "taken"}) {
    json again = GeoNode(geonode_port_, "Again");
    again["configuration"]["resource_name"] = name;
    Reply refused = PostJSON(deliver, again);
    EXPECT_EQ(Error(refused)["code"], "geonode_resource_exists") << refused.body;
    EXPECT_EQ(Error(refused)["message"],
              "A GeoNode resource named \"" + std::string(name) + "\" already exists.");
  }
  EXPECT_EQ(Hook(geonode_port_, "/_uploads").size(), 1u);
  // As with GeoServer, the GeoNode scratch directory must hold no regular file afterwards.
  const fs::path scratch = *dir_ / "data" / "jobs" / job / "work" / "geonode";
  int left = 0;
  for (const auto& e : fs::recursive_directory_iterator(scratch)) left += e.is_regular_file();
  EXPECT_EQ(left, 0);

  const std::string raster = ConvertedJob("grid.tif", "GTiff");
  Reply vector_only =
      PostJSON("/api/v1/jobs/" + raster + "/destination", GeoNode(geonode_port_, "Grid"));
  EXPECT_EQ(Error(vector_only)["message"], "GeoNode destination is for vector datasets.");
  EXPECT_EQ(answers_->find(kGeoNodePassword), std::string::npos);
  EXPECT_EQ(ReadFile(ServerLog()).find(kGeoNodePassword), std::string::npos);
}

TEST_F(PublishingE2E, GeoNodeFailsAPrivateDatasetItCouldNotProtect) {
  const std::string job = ConvertedJob("points.geojson", "GPKG");
  const std::string deliver = "/api/v1/jobs/" + job + "/destination";
  // The stuck fake answers permission changes with 500. In the default private mode the delivery
  // then fails, although the dataset was published and its resource_id is reported.
  json shut = GeoNode(stuck_port_, "Hidden");
  Reply refused = PostJSON(deliver, shut);
  EXPECT_EQ(Error(refused)["code"], "geonode_publish_failed") << refused.body;
  EXPECT_EQ(Error(refused)["message"],
            "GeoNode published the dataset but could not make it private.");
  EXPECT_TRUE(Error(refused)["details"]["resource_id"].is_number_integer()) << refused.body;
  // Shared for viewing, the failed change is not worth failing for.
  json open = GeoNode(stuck_port_, "Shown");
  // Public mode succeeds against the same fake.
  open["configuration"]["permission_mode"] = "Public";
  Reply shown = PostJSON(deliver, open);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.JSON()["delivery"]["resource_name"], "shown");
}

TEST_F(PublishingE2E, GeoNodeConnectionTests) {
  // With an empty title only the URL and credentials are sent, and the message names the signed-in
  // user.
  Reply ok = PostJSON("/api/v1/destinations/test", GeoNode(geonode_port_, ""));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.JSON()["message"], "Connected to GeoNode as admin.");
  json wrong = GeoNode(geonode_port_, "");
  wrong["configuration"]["password"] = "wrong";
  Reply denied = PostJSON("/api/v1/destinations/test", wrong);
  EXPECT_EQ(Error(denied)["code"], "geonode_auth_failed") << denied.body;

  json source = GeoNode(geonode_port_, "");
  // The source test is additionally given auth_type password.
  source["configuration"]["auth_type"] = "password";
  Reply src = PostJSON("/api/v1/sources/test", source);
  ASSERT_EQ(src.status, 200) << src.body;
  EXPECT_EQ(src.JSON()["message"], "Connected to GeoNode as admin.");
  EXPECT_EQ(answers_->find(kGeoNodePassword), std::string::npos);
}

TEST_F(PublishingE2E, SavedGeoNodeDeliversWithARunTarget) {
  json saved = GeoNode(geonode_port_, "");
  saved["name"] = "Catalogue";
  Reply created = PostJSON("/api/v1/destinations", saved);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.JSON()["id"];
  EXPECT_EQ(created.body.find(kGeoNodePassword), std::string::npos);
  Reply tested = PostJSON("/api/v1/destinations/" + id + "/test", json::object());
  EXPECT_EQ(tested.JSON()["message"], "Connected to GeoNode as admin.") << tested.body;

  const std::string job = ConvertedJob("points.geojson", "GPKG");
  // The run supplies only a title, and Saved Roads becomes resource_name saved_roads.
  Reply delivered = PostJSON("/api/v1/jobs/" + job + "/destination",
                             {{"destination_id", id},
                              {"configuration", {{"title", "Saved Roads"}}}});
  ASSERT_EQ(delivered.status, 200) << delivered.body;
  EXPECT_EQ(delivered.JSON()["delivery"]["resource_name"], "saved_roads");
  EXPECT_EQ(ReadFile(ServerLog()).find(kGeoNodePassword), std::string::npos);
}

}  // namespace
