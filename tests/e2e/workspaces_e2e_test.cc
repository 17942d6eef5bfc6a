// The workspace routes of the `quarvel` program end to end: a workspace
// created from an upload, its plan, previews before and after it, the three
// forms of convert, the download, delivery refusals, another user's view
// and token scopes. The program runs as a child with the sandbox GDAL
// engine; requests are made with curl and results read back as GeoJSON.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_server.h"
#include "support/curl_session.h"
#include "support/http_client.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the program's workspace routes only when both the rootfs ogr2ogr and a host ogr2ogr exist,
// using fixtures built once per suite. Each user has a cookie jar file under the temp directory.
// Each helper wraps a fresh CurlSession over that jar, and an empty jar means a request from no
// one signed in. The admin jar must exist before bob is created, and MakeFixtures must run before
// any upload. Most tests create their own workspace from towns.geojson and compare status codes,
// error codes and messages exactly.
constexpr char kRootfsTool[] = "/var/cache/quarvel/gdal-rootfs/usr/bin/ogr2ogr";
constexpr char kAdmin[] = "admin";
constexpr char kPassword[] = "first-secret-1";

using quarvel_testing::CurlSession;
using quarvel_testing::Shell;
using Reply = quarvel_testing::HttpReply;

class WorkspacesE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The rootfs tool is for the server and the host ogr2ogr is for MakeFixtures. Returning leaves
    // dir_ null, which SetUp turns into a skip.
    if (!fs::exists(kRootfsTool) || Shell("command -v ogr2ogr").empty()) return;
    dir_ = new fs::path(fs::temp_directory_path() / ("quarvel-workspaces-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    port_ = quarvel_testing::FreePort();
    MakeFixtures();
    auto env = quarvel_testing::ServerEnv(dir_->string(), port_, kAdmin, kPassword);
    pid_ = quarvel_testing::StartReadyServer(QUARVEL_BIN, dir_->string(), port_, env,
                                             (*dir_ / "server.log").string());
    // A negative pid leaves the jars unset; SetUp's ASSERT_GT then fails each test and points at
    // server.log.
    if (pid_ < 0) return;
    admin_jar_ = new std::string(SignIn(kAdmin, kPassword, "admin"));
    // status / 100 == 2 accepts any 2xx answer to creating the member user bob.
    Reply bob = PostJSON("/api/v1/auth/users", *admin_jar_,
                         {{"username", "bob"}, {"password", "bob-secret-333"}, {"display_name", "Bob"},
                          {"role", "member"}});
    EXPECT_EQ(bob.status / 100, 2) << bob.body;
    bob_jar_ = new std::string(SignIn("bob", "bob-secret-333", "bob"));
  }

  static void TearDownTestSuite() { quarvel_testing::EndSuite(pid_, {}, dir_); }

  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "no GDAL rootfs or host GDAL tools";
    ASSERT_GT(pid_, 0) << "quarvel did not start; see " << (*dir_ / "server.log");
  }

  // Three towns (name, pop) in EPSG:4326, and a GeoPackage of three layers.
  static void MakeFixtures() {
    // The populations 20, 200 and 3000 fall on both sides of the filter used later (pop > 50) and
    // give pop_k values of 0.02, 0.2 and 3.
    std::ofstream(*dir_ / "towns.geojson") << R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"name":"Ash","pop":20},"geometry":{"type":"Point","coordinates":[1,1]}},
{"type":"Feature","properties":{"name":"Birch","pop":200},"geometry":{"type":"Point","coordinates":[2,2]}},
{"type":"Feature","properties":{"name":"Cedar","pop":3000},"geometry":{"type":"Point","coordinates":[3,3]}}]})";
    std::string gpkg = (*dir_ / "three.gpkg").string();
    std::string src = (*dir_ / "towns.geojson").string();
    // The first ogr2ogr creates the GeoPackage and later ones add to it with -update, so each
    // layer is a copy of the three towns under the name given by -nln.
    for (const char* layer : {"alpha", "beta", "gamma"}) {
      Shell(std::string("ogr2ogr -q -f GPKG ") + (fs::exists(gpkg) ? "-update " : "") + "-nln " + layer + " " +
            gpkg + " " + src + " 2>&1");
    }
  }

  // The session of one cookie jar.
  static CurlSession As(const std::string& jar) {
    // A new session per call; the jar path alone decides whose cookies are sent.
    return CurlSession(dir_->string(), port_, nullptr, jar);
  }
  static std::string URL(const std::string& path) { return As("").URL(path); }
  static std::string Jar(const std::string& jar) { return As(jar).Jar(); }
  static Reply Curl(const std::string& args) { return As("").Curl(args); }
  // Without a jar, a request of no one signed in.
  static Reply Get(const std::string& path, const std::string& jar = "") {
    // An empty jar sends plain curl with no cookies.
    return jar.empty() ? Curl(URL(path)) : As(jar).Get(path);
  }
  // body as it is, with content_type (an empty one sends no Content-Type).
  static Reply Send(const std::string& method, const std::string& path, const std::string& jar,
                    const std::string& content_type, const std::string& body) {
    // The body goes through a file and --data-binary so its bytes are sent unchanged; every call
    // overwrites the same req.body.
    fs::path f = *dir_ / "req.body";
    std::ofstream(f, std::ios::binary) << body;
    // In curl, a header given with no value removes it, so an empty content_type sends no
    // Content-Type at all.
    std::string type = content_type.empty() ? "-H 'Content-Type:'" : "-H 'Content-Type: " + content_type + "'";
    return Curl(Jar(jar) + " -X " + method + " " + type + " --data-binary @" + f.string() + " " + URL(path));
  }
  static Reply PostJSON(const std::string& path, const std::string& jar, const json& body) {
    return As(jar).PostJSON(path, body);
  }
  static Reply Upload(const std::string& jar, const fs::path& file, const std::string& extra = "") {
    // extra is placed before the multipart file field, so callers can add curl options such as
    // headers.
    return Curl(Jar(jar) + " " + extra + " -F 'file=@" + file.string() + "' " + URL("/api/v1/workspaces"));
  }
  // The jar lives at dir_/jar-<name>, and its path is what As takes later.
  static std::string SignIn(const std::string& user, const std::string& password, const std::string& name) {
    std::string jar = (*dir_ / ("jar-" + name)).string();
    Reply r = As(jar).SignInBootstrap(user, password, password + "-new");
    EXPECT_EQ(r.status, 200) << r.body;
    return jar;
  }
  static void ExpectError(const Reply& r, int status, const std::string& code, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    json body = r.JSON();
    EXPECT_EQ(body["error"]["code"], code) << r.body;
    EXPECT_EQ(body["error"]["message"], message) << r.body;
  }
  static std::string CreateTowns() {
    Reply r = Upload(*admin_jar_, *dir_ / "towns.geojson");
    EXPECT_EQ(r.status, 201) << r.body;
    // value("id", "") yields an empty id instead of throwing, so later requests fail on their own
    // status checks.
    return r.JSON().value("id", "");
  }

  static inline fs::path* dir_ = nullptr;
  static inline std::string* admin_jar_ = nullptr;
  static inline std::string* bob_jar_ = nullptr;
  static inline int port_ = 0;
  static inline pid_t pid_ = -1;
};

TEST_F(WorkspacesE2E, UploadPlanPreviewConvertDownload) {
  Reply created = Upload(*admin_jar_, *dir_ / "towns.geojson");
  ASSERT_EQ(created.status, 201) << created.body;
  json view = created.JSON();
  const std::string id = view["id"];
  EXPECT_EQ(view["status"], "completed");
  // A new workspace carries origin, expiry and an empty plan, but no preview or download URLs
  // until it is converted.
  for (const char* key : {"origin", "expires_at", "transformations"}) EXPECT_TRUE(view.contains(key)) << key;
  for (const char* key : {"preview_url", "preprocess", "ai_import", "preview_crs", "download_url"}) {
    EXPECT_FALSE(view.contains(key)) << key;
  }
  EXPECT_EQ(view["transformations"], (json{{"workspace_id", id}, {"operations", json::array()}}));

  const std::string base = "/api/v1/workspaces/" + id;
  // A plan of {"layers":[]} is accepted and saved as no operations.
  Reply empty_plan = Send("PUT", base + "/transformations", *admin_jar_, "application/json", R"({"layers":[]})");
  ASSERT_EQ(empty_plan.status, 200) << empty_plan.body;
  EXPECT_EQ(empty_plan.JSON()["operations"], json::array());

  // The rename turns name into label; the filter keeps Birch (200) and Cedar (3000); pop_k = pop /
  // 1000 gives 0.2 and 3. So the preview has 3 rows before the plan and 2 after it.
  const json ops = json::array({{{"type", "rename_column"}, {"from", "name"}, {"to", "label"}},
                                {{"type", "filter_rows"}, {"column", "pop"}, {"operator", ">"}, {"value", "50"}},
                                {{"type", "compute_column"}, {"target_column", "pop_k"}, {"expression", "pop / 1000"}}});
  Reply plan = Send("PUT", base + "/transformations", *admin_jar_, "application/json",
                    json{{"operations", ops}}.dump());
  ASSERT_EQ(plan.status, 200) << plan.body;
  Reply read_plan = Get(base + "/transformations", *admin_jar_);
  ASSERT_EQ(read_plan.status, 200) << read_plan.body;
  EXPECT_EQ(read_plan.JSON()["workspace_id"], id);
  EXPECT_EQ(read_plan.JSON()["operations"].size(), 3u) << read_plan.body;

  Reply before = Get(base + "/data-preview", *admin_jar_);
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.JSON()["workspace_id"], id);
  EXPECT_FALSE(before.JSON().contains("job_id"));
  EXPECT_EQ(before.JSON()["rows"].size(), 3u);
  // %2B decodes to "+", so "+5" is accepted as 5.
  Reply after = Get(base + "/transform-preview?limit=%2B5", *admin_jar_);
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.JSON()["rows"].size(), 2u) << after.body;
  EXPECT_EQ(after.JSON()["limit"], 5) << after.body;

  Reply map = Get(base + "/spatial-preview", *admin_jar_);
  ASSERT_EQ(map.status, 200) << map.body;
  EXPECT_EQ(map.JSON()["feature_count"], 3) << map.body;
  EXPECT_EQ(map.JSON()["geojson"]["type"], "FeatureCollection");
  Reply map_after = Get(base + "/transform-spatial-preview", *admin_jar_);
  ASSERT_EQ(map_after.status, 200) << map_after.body;
  EXPECT_EQ(map_after.JSON()["feature_count"], 2) << map_after.body;

  Reply converted = PostJSON(base + "/convert", *admin_jar_,
                             {{"output_format", "geojson"}, {"target_crs", "EPSG:3857"}});
  ASSERT_EQ(converted.status, 200) << converted.body;
  json done = converted.JSON();
  EXPECT_EQ(done["download_url"], base + "/download");
  EXPECT_FALSE(done["request"].contains("destination"));

  Reply file = Get(base + "/download", *admin_jar_);
  ASSERT_EQ(file.status, 200) << file.head;
  EXPECT_NE(file.Header("Content-Disposition").find("attachment; filename=\""), std::string::npos);
  json out = json::parse(file.body, nullptr, false);
  ASSERT_TRUE(out.is_object()) << file.body.substr(0, 200);
  ASSERT_EQ(out["features"].size(), 2u);
  const json& first = out["features"][0];
  EXPECT_TRUE(first["properties"].contains("label"));
  EXPECT_FALSE(first["properties"].contains("name"));
  // The first remaining feature is Birch, so 200 / 1000 gives 0.2.
  EXPECT_DOUBLE_EQ(first["properties"]["pop_k"].get<double>(), 0.2);
  // In EPSG:3857 a longitude of 2° is about 222639 m, so any absolute value above 1000 shows the
  // output is in metres.
  EXPECT_GT(std::abs(first["geometry"]["coordinates"][0].get<double>()), 1000.0) << "not in metres";
}

TEST_F(WorkspacesE2E, ConvertFormsAndContentTypes) {
  const std::string id = CreateTowns();
  const std::string base = "/api/v1/workspaces/" + id;
  // No Content-Type and no body: the service's defaults.
  Reply plain = Send("POST", base + "/convert", *admin_jar_, "", "");
  EXPECT_EQ(plain.status, 200) << plain.body;
  // The convert test keeps letter case; create lower-cases it.
  ExpectError(Send("POST", base + "/convert", *admin_jar_, "Application/JSON", "{}"), 400,
              "invalid_parameter", "Expected JSON or a multipart form.");
  ExpectError(Send("POST", "/api/v1/workspaces", *admin_jar_, "Application/JSON; charset=utf-8", "{}"), 400,
              "invalid_parameter", "source_id is required.");
  // Multipart form fields are accepted here, and the lower-case csv comes back as "CSV".
  Reply form = Curl(Jar(*admin_jar_) + " -F output_format=csv -F 'layers=towns' " + URL(base + "/convert"));
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_EQ(form.JSON()["request"]["output_format"], "CSV") << form.body;
}

TEST_F(WorkspacesE2E, PreviewParametersAndLayers) {
  const std::string id = CreateTowns();
  // Zero, negative, non-numeric and fractional limits are all refused, and details echo the raw
  // text.
  for (const char* bad : {"0", "-3", "abc", "1.5"}) {
    Reply r = Get("/api/v1/workspaces/" + id + "/data-preview?limit=" + bad, *admin_jar_);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.JSON()["error"]["message"], "limit must be a positive integer.") << bad;
    EXPECT_EQ(r.JSON()["error"]["details"]["limit"], bad);
  }
  // %20 decodes to spaces, so " 25 " is accepted as 25.
  Reply spaced = Get("/api/v1/workspaces/" + id + "/data-preview?limit=%2025%20", *admin_jar_);
  ASSERT_EQ(spaced.status, 200) << spaced.body;
  EXPECT_EQ(spaced.JSON()["limit"], 25);

  Reply three = Upload(*admin_jar_, *dir_ / "three.gpkg");
  ASSERT_EQ(three.status, 201) << three.body;
  const std::string multi = three.JSON()["id"];
  // With three layers, each preview route refuses until a layer is named, and it lists alpha, beta
  // and gamma.
  for (const char* route : {"data-preview", "transform-preview", "spatial-preview", "transform-spatial-preview"}) {
    Reply r = Get("/api/v1/workspaces/" + multi + "/" + route, *admin_jar_);
    ExpectError(r, 400, "invalid_parameter", "Select a layer. This workspace has multiple layers.");
    EXPECT_EQ(r.JSON()["error"]["details"]["layers"], (json{"alpha", "beta", "gamma"})) << route;
  }
  Reply chosen = Get("/api/v1/workspaces/" + multi + "/data-preview?layer=beta", *admin_jar_);
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(chosen.JSON()["layer"], "beta");
}

TEST_F(WorkspacesE2E, OwnersScopesDeliveryAndCatalogue) {
  const std::string id = CreateTowns();
  // bob gets "not found" rather than a permission error for the admin's workspace on each of the
  // four paths.
  for (const char* path : {"", "/transformations", "/data-preview", "/download"}) {
    ExpectError(Get("/api/v1/workspaces/" + id + path, *bob_jar_), 404, "job_not_found", "Workspace not found.");
  }
  ExpectError(PostJSON("/api/v1/workspaces/" + id + "/deliver", *admin_jar_, json::object()), 400,
              "invalid_parameter", "destination_id is required.");
  ExpectError(PostJSON("/api/v1/workspaces/" + id + "/deliver", *admin_jar_, {{"destination_id", "nope"}}), 404,
              "destination_not_found", "Destination not found.");
  ExpectError(PostJSON("/api/v1/workspaces", *admin_jar_, {{"source_id", "0123"}}), 404, "source_not_found",
              "Source not found.");

  // The token holds only workspace scopes: a multipart upload with it succeeds, but creating from
  // a source_id asks for sources:read and gets 403.
  Reply token = PostJSON("/api/v1/account/tokens", *admin_jar_,
                         {{"name", "ws"}, {"expires_in", "30d"}, {"scopes", {"workspaces:write", "workspaces:read"}}});
  ASSERT_EQ(token.status / 100, 2) << token.body;
  const std::string bearer = "-H 'Authorization: Bearer " + token.JSON().value("token", "") + "'";
  Reply by_token = Curl(bearer + " -F 'file=@" + (*dir_ / "towns.geojson").string() + "' " + URL("/api/v1/workspaces"));
  EXPECT_EQ(by_token.status, 201) << by_token.body;
  Reply json_create = Curl(bearer + " -H 'Content-Type: application/json' --data '{\"source_id\":\"x\"}' " +
                           URL("/api/v1/workspaces"));
  ExpectError(json_create, 403, "forbidden", "Token does not have sources:read scope.");

  Reply catalogue = Get("/api/v1/transformations", *admin_jar_);
  ASSERT_EQ(catalogue.status, 200) << catalogue.body;
  ASSERT_TRUE(catalogue.JSON()["transformations"].is_array());
  EXPECT_FALSE(catalogue.JSON()["transformations"].empty());
}

}  // namespace
