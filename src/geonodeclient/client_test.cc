// The GeoNode client: its rules as tables, and its calls against the fake
// site of tests/fakes/geonode.py.
#include "geonodeclient/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "geoserverclient/fake_peer.h"

namespace mirelo::geonodeclient {
namespace {

using json = nlohmann::json;
using publishing::testing::FakePeer;

// The expected names show how DefaultName works: the extension and any leading digits or
// separators are dropped ("2024_roads.gpkg" gives "roads"), other runs of non-letters become one
// underscore ("My-Roads" gives "my_roads", "Straße" gives "stra_e"), the result is cut at 64
// characters, and "dataset" is the fallback when no letter is left ("12 34 !!").
TEST(GeoNodeNamesTest, DefaultNameAndValidation) {
  const std::pair<std::string, std::string> names[] = {
      {"/data/Roads 2024.shp", "roads_2024"},
      {"2024_roads.gpkg", "roads"},
      {".gpkg", "dataset"},
      {"C:\\maps\\My-Roads.gpkg", "my_roads"},
      {"2024 Roads!", "roads"},
      {"12 34 !!", "dataset"},
      {"", "dataset"},
      {"Straße", "stra_e"},
      {std::string(70, 'a'), std::string(64, 'a')},
  };
  for (const auto& [in, want] : names) {
    EXPECT_EQ(DefaultName(in), want) << in;
    // The validator is run on each default name, not on the raw file name, so every default name
    // must be a valid name.
    EXPECT_TRUE(ValidateName(DefaultName(in)));
  }

  // Each refusal is computed when the table is built, so one loop can check the code and message
  // of every validator failure.
  struct Refusal {
    Status got;
    const char* message;
  };
  // A title of blanks counts as missing, 256 characters are too many, and a tab makes a title
  // invalid; a name may not start with a digit or contain a hyphen.
  const Refusal refusals[] = {
      {ValidateTitle("  "), "A title is required."},
      {ValidateTitle(std::string(256, 'x')), "The title is too long."},
      {ValidateTitle("a\tb"), "The title is not valid."},
      {ValidateName(""), "A resource name is required."},
      {ValidateName("1roads"), "The resource name is not a valid GeoNode name."},
      {ValidateName("road-s"), "The resource name is not a valid GeoNode name."},
  };
  for (const Refusal& r : refusals) {
    // ASSERT stops the row here, because reading error() below needs a failed result.
    ASSERT_FALSE(r.got) << r.message;
    // All these refusals share the code "invalid_geonode"; only the message tells them apart.
    EXPECT_EQ(encerr::As(r.got.error())->code(), "invalid_geonode");
    EXPECT_EQ(encerr::As(r.got.error())->message(), r.message);
  }
  // 255 characters of a two-byte script still pass.
  std::string greek;
  // These 255 characters take 510 bytes, yet they pass while 256 single-byte characters fail, so
  // the title limit counts characters and not bytes.
  for (int i = 0; i < 255; ++i) greek += "λ";
  EXPECT_TRUE(ValidateTitle(greek));
  // ValidateName accepts upper case and digits after the first letter, even though DefaultName
  // only produces lower case.
  EXPECT_TRUE(ValidateName("Roads_1"));
}

TEST(GeoNodeURLTest, AbsoluteURLAndHosts) {
  Client c;
  // The base carries a site path, a port and the API suffix; links resolve against the site path
  // before "/api/v2/", so "a/../b" gives ".../site/b" and a link starting with "/" also stays
  // under "/site".
  c.base_url = "https://Geo.example.org:8443/site/api/v2/";
  // An absolute link is kept when its host matches the base host in another case and without the
  // port; a link to another host, or a blank link, gives empty text.
  const std::pair<const char*, const char*> rows[] = {
      {"a/../b", "https://Geo.example.org:8443/site/b"},
      {"/catalogue/#/dataset/7", "https://Geo.example.org:8443/site/catalogue/#/dataset/7"},
      {"https://geo.example.org/other", "https://geo.example.org/other"},
      {"https://evil.example.com/x", ""},
      {"  ", ""},
  };
  for (const auto& [link, want] : rows) EXPECT_EQ(c.AbsoluteURL(link), want) << link;
  // Host keeps the case and the port as written in the base.
  EXPECT_EQ(c.Host(), "Geo.example.org:8443");
  EXPECT_EQ(*c.GeoServerURL(), "https://Geo.example.org:8443/site/geoserver");
  // A non-HTTP base counts as not valid, so both AbsoluteURL and Host give empty text.
  c.base_url = "ftp://x";
  EXPECT_EQ(c.AbsoluteURL("/a"), "");
  EXPECT_EQ(c.Host(), "");
}

TEST(GeoNodeReadersTest, UploadStatus) {
  struct Row {
    const char* body;
    std::string id;
    std::string status;
    int64_t resource;
    bool finished;
    bool failed;
  };
  // The rows cover each shape the reader accepts: a flat execution_id, an exec_id nested under
  // execution_request or request, an id with a state, or only a detail_url. The state is
  // lower-cased; "finished" and "processed" set finished, "failed" sets failed. The resource id
  // comes from output_params, from a string resource_id ("31"), or from the trailing number of a
  // detail_url, where an array's blank entry is skipped and the other is trimmed (9).
  const Row rows[] = {
      {R"({"execution_id":"e1","status":"running"})", "e1", "running", 0, false, false},
      {R"({"execution_request":{"exec_id":"e2","status":"Finished",
          "output_params":{"resources":[{"id":12,"detail_url":"/x"}]}}})",
       "e2", "finished", 12, true, false},
      {R"({"request":{"exec_id":"e3","status":"failed"}})", "e3", "failed", 0, false, true},
      {R"({"detail_url":"/catalogue/#/dataset/15"})", "", "", 15, false, false},
      {R"({"id":7,"state":"PROCESSED","resource_id":"31"})", "7", "processed", 31, true, false},
      {R"({"detail_url":["", " /layers/9 "]})", "", "", 9, false, false},
      {"<html>", "", "", 0, false, false},
  };
  for (const Row& r : rows) {
    UploadStatus s = ParseUploadStatus(r.body);
    EXPECT_EQ(s.id, r.id) << r.body;
    EXPECT_EQ(s.status, r.status) << r.body;
    EXPECT_EQ(s.resource_id, r.resource) << r.body;
    EXPECT_EQ(s.finished, r.finished) << r.body;
    EXPECT_EQ(s.failed, r.failed) << r.body;
    // raw keeps the whole body for every row, including the HTML one that yields no fields.
    EXPECT_EQ(s.raw, r.body);
  }
}

TEST(GeoNodeReadersTest, ListsAndVectorRule) {
  // The id is read from pk or from a nested "resource" object; the entry with only an empty title
  // is dropped, leaving two of three.
  std::vector<Resource> rs = ParseResources(
      R"({"links":{},"total":3,"resources":[{"pk":4,"name":"a","subtype":"vector"},
         {"resource":{"id":5,"title":"B"}},{"title":""}]})");
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].id, 4);
  EXPECT_EQ(rs[1].title, "B");
  // A "datasets" array whose only entry has a string pk yields no resource.
  EXPECT_TRUE(ParseResources(R"({"datasets":[{"pk":"4","name":"a"}]})").empty());
  // ParseResourceObject unwraps a body nested under "dataset".
  EXPECT_EQ(ParseResourceObject(R"({"dataset":{"pk":9,"name":"x"}})")->id, 9);

  // A user nested under "user" is read with its username trimmed; the empty object is skipped.
  std::vector<User> users = ParseUsers(R"({"users":[{"user":{"pk":3,"username":" u "}},{}]})");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].username, "u");
  EXPECT_EQ(users[0].id, 3);
  // A category with only an id takes that id as both its identifier and its description.
  std::vector<Category> cats = ParseCategories(R"([{"id":7},{"identifier":"t","description":"T"}])");
  ASSERT_EQ(cats.size(), 2u);
  EXPECT_EQ(cats[0].identifier, "7");
  EXPECT_EQ(cats[0].description, "7");
  EXPECT_EQ(cats[1].description, "T");

  struct Row {
    const char* type;
    const char* subtype;
    bool vector;
  };
  // The rows show the rule: types dataset, layer and blank are vector unless the subtype is raster
  // or remote; a "vector" subtype counts even with another type; "map" with no subtype does not.
  const Row rows[] = {{"dataset", "vector", true},  {"dataset", "", true},
                      {"layer", "vector_time", true}, {"dataset", "raster", false},
                      {"map", "", false},             {"dataset", "remote", false},
                      {"", "", true},                 {"other", "vector", true}};
  for (const Row& r : rows) {
    Resource res;
    res.resource_type = r.type;
    res.subtype = r.subtype;
    EXPECT_EQ(IsVectorResource(res), r.vector) << r.type << "/" << r.subtype;
  }
}

TEST(GeoNodeReadersTest, PermissionAndMetadataJSON) {
  // The mode is compared without case; public view gives AnonymousUser the view permission, and
  // any other mode an empty list.
  EXPECT_EQ(UploadPermissionsJSON("Public_View"),
            R"({"groups":{},"users":{"AnonymousUser":["view_resourcebase"]}})");
  EXPECT_EQ(UploadPermissionsJSON("private"), R"({"groups":{},"users":{"AnonymousUser":[]}})");
  // The compact form names the anonymous group twice, by name and by id, with "view"; a private
  // mode sends "none".
  EXPECT_EQ(CompactPermissionsJSON("public_view"),
            R"({"groups":[{"name":"anonymous","permissions":"view"},)"
            R"({"id":"anonymous","permissions":"view"}],"organizations":[],"users":[]})");
  EXPECT_NE(CompactPermissionsJSON("private").find(R"("permissions":"none")"), std::string::npos);
  // Blank title, category and keywords are trimmed away, so nothing is left to send.
  EXPECT_EQ(MetadataJSON(" ", "", " ", {" ", ""}), "");
  // A numeric category goes out as both id and pk, each keyword as a name and a slug, blank
  // keywords are dropped, and keys appear sorted.
  EXPECT_EQ(MetadataJSON("T", "A", "12", {"roads", " "}),
            R"({"abstract":"A","category":{"id":12,"pk":12},)"
            R"("keywords":[{"name":"roads","slug":"roads"}],"title":"T"})");
  // The category "0" is sent as an identifier, unlike "12", which becomes an id.
  EXPECT_EQ(MetadataJSON("", "", "0", {}), R"({"category":{"identifier":"0"}})");
}

TEST(GeoNodeStatusTest, MapStatusRows) {
  struct Row {
    int status;
    const char* body;
    const char* code;
    const char* message;
  };
  // A 409 body's detail becomes the message unless it holds a Bearer value, when the fixed text
  // replaces it; HTML gives a fixed message chosen by status; plain text is kept for 418 but not
  // for 500.
  const Row rows[] = {
      {401, "", "geonode_auth_failed", "GeoNode authentication failed."},
      {409, R"({"detail":"Name taken."})", "geonode_resource_exists", "Name taken."},
      {409, R"({"detail":"bad Bearer abc"})", "geonode_resource_exists",
       "A GeoNode resource with this name already exists."},
      {400, "<html>x</html>", "invalid_geonode", "The GeoNode request is not valid."},
      {418, "<html>x</html>", "invalid_geonode", "This URL does not appear to be a GeoNode API."},
      {418, "teapot", "geonode_unexpected", "teapot"},
      {500, "boom", "geonode_unexpected", "GeoNode returned an unexpected response."},
      {503, "", "geonode_unreachable", "GeoNode is unreachable."},
  };
  for (const Row& r : rows) {
    // The message handed to MapStatus is what ErrorText draws from the body under GeoNode's
    // profile, as the client does.
    encerr::Error e = MapStatus(r.status, publishing::ErrorText(GeoNodeProfile(), r.body), r.body);
    EXPECT_EQ(e.code(), r.code) << r.status << r.body;
    EXPECT_EQ(e.message(), r.message) << r.status << r.body;
    // Every mapped error carries the HTTP status in its details.
    EXPECT_EQ(e.details()["status"], r.status);
  }
}

class GeoNodeSiteTest : public ::testing::Test {
 protected:
  static Client ClientOf(const FakePeer& peer) {
    Client c;
    // The auth type "Password" in mixed case still selects Basic credentials.
    c.base_url = peer.URL("/api/v2/");
    c.auth_type = "Password";
    c.username = "admin";
    c.password = "pw";
    return c;
  }
  // A tiny file with an SQLite header line is enough for the upload, which reads it from disk.
  static std::string GeoPackage() {
    std::string path = ::testing::TempDir() + "/geonode-upload.gpkg";
    std::ofstream(path) << "SQLite format 3";
    return path;
  }
};

TEST_F(GeoNodeSiteTest, ConnectionAndCatalogue) {
  // The fake site holds one vector dataset (4, Roads), a raster (5) and a document (6).
  FakePeer peer("geonode.py", {"--user", "admin", "--password", "pw", "--dataset", "4:Roads",
                               "--dataset", "5:dem:raster", "--dataset", "6:doc::document"});
  Client c = ClientOf(peer);
  auto found = c.TestConnection(ctx::Context::Background());
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->first.username, "admin");
  EXPECT_EQ(found->first.id, 1000);
  EXPECT_TRUE(found->second.upload);  // the upload endpoint answers 405 to a GET
  EXPECT_TRUE(found->second.upload_action);
  EXPECT_FALSE(found->second.overwrite_flag);
  EXPECT_TRUE(found->second.categories);

  // The search name is trimmed and matched without case, so " roads " finds Roads.
  auto hit = c.FindResource(ctx::Context::Background(), " roads ");
  ASSERT_TRUE(hit && hit->has_value());
  EXPECT_EQ((*hit)->id, 4);
  EXPECT_FALSE(c.FindResource(ctx::Context::Background(), "rivers")->has_value());
  auto vectors = c.ListVectorResources(ctx::Context::Background());
  ASSERT_TRUE(vectors);
  // Only Roads passes IsVectorResource; the raster and the document are left out.
  ASSERT_EQ(vectors->size(), 1u);
  EXPECT_EQ((*vectors)[0].alternate, "geonode:Roads");
  EXPECT_EQ(c.GetResource(ctx::Context::Background(), 5)->subtype, "raster");
  EXPECT_EQ(c.ListCategories(ctx::Context::Background())->at(0).identifier, "transportation");

  // Credentials are read on each call, so changing the password turns the same client's next
  // sign-in into an auth failure.
  c.password = "wrong";
  auto denied = c.Authenticate(ctx::Context::Background());
  ASSERT_FALSE(denied);
  EXPECT_EQ(encerr::As(denied.error())->code(), "geonode_auth_failed");
}

TEST_F(GeoNodeSiteTest, NotAGeoNode) {
  FakePeer peer("geoserver.py", {});  // answers 404 text everywhere under /api
  Client c;
  c.base_url = peer.URL();
  auto got = c.Authenticate(ctx::Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(encerr::As(got.error())->message(),
            "This GeoNode version is not supported. Mirelo requires GeoNode 4.2 or later with "
            "API v2.");
}

TEST_F(GeoNodeSiteTest, UploadPollsUntilFinished) {
  FakePeer peer("geonode.py", {"--token", "tok", "--polls", "3"});
  Client c;
  c.base_url = peer.URL();
  // auth_type is left blank, which is not "password", so a token is used.
  c.password = "tok";  // a token auth type sends the password as the token
  int pauses = 0;
  c.sleep = [&pauses](std::chrono::milliseconds d) {
    // Every pause is the 2 s default, since poll_interval is zero.
    EXPECT_EQ(d.count(), 2000);
    ++pauses;
  };
  UploadRequest req;
  req.file_path = GeoPackage();
  req.filename = "dir\\my \"roads\".gpkg";
  // The title is trimmed before it fills both title and dataset_title.
  req.title = " Roads ";
  req.resource_name = "roads";
  req.permission_mode = "Public_View";
  auto up = c.UploadDataset(ctx::Context::Background(), req);
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_FALSE(up->id.empty());
  auto done = c.WaitForUpload(ctx::Context::Background(), *up);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(done->finished);
  EXPECT_EQ(done->resource_id, 100);
  EXPECT_EQ(pauses, 3);  // the first poll goes out at once

  json uploads = peer.Hook("/_uploads");
  ASSERT_EQ(uploads.size(), 1u);
  const json& f = uploads[0]["fields"];
  EXPECT_TRUE(uploads[0]["chunked"].get<bool>());
  EXPECT_EQ(f["title"], "Roads");
  EXPECT_EQ(f["dataset_title"], "Roads");
  EXPECT_EQ(f["name"], "roads");
  EXPECT_EQ(f["action"], "upload");
  EXPECT_EQ(f["store_spatial_files"], "true");
  EXPECT_EQ(json::parse(f["permissions"].get<std::string>()),
            json::parse(UploadPermissionsJSON("public_view")));
  EXPECT_EQ(f["base_file"]["content_type"], "application/geopackage+sqlite3");
  // The fake site reports no overwrite support, and the form carries no overwrite field.
  EXPECT_FALSE(f.contains("overwrite_existing_layer"));

  ASSERT_TRUE(c.UpdateMetadata(ctx::Context::Background(), 100, "T", "", "5", {"a"}));
  // The category "5" is sent as both id and pk in the metadata patch.
  EXPECT_EQ(peer.Hook("/_patches")[0]["body"]["category"], json({{"id", 5}, {"pk", 5}}));
  ASSERT_TRUE(c.SetPermissions(ctx::Context::Background(), 100, "private"));
  EXPECT_EQ(peer.Hook("/_permissions")[0]["body"]["groups"][0]["permissions"], "none");
  // A zero resource id succeeds without any request, as the unchanged count shows.
  EXPECT_TRUE(c.SetPermissions(ctx::Context::Background(), 0, "private"));
  EXPECT_EQ(peer.Hook("/_permissions").size(), 1u);
  // Each request, probes included, carried the password as a Bearer token.
  for (const json& r : peer.Hook("/_requests")) EXPECT_EQ(r["authorization"], "Bearer tok");
}

TEST_F(GeoNodeSiteTest, WaitingEnds) {
  FakePeer peer("geonode.py", {"--polls", "1000", "--permissions-status", "405"});
  Client c;
  c.base_url = peer.URL();
  // With sleep doing nothing, the wait is counted in poll intervals: 10 s at 2 s a pause allows
  // five pauses, so six polls before the timeout.
  c.poll_timeout = std::chrono::seconds(10);
  c.sleep = [](std::chrono::milliseconds) {};
  UploadRequest req;
  req.file_path = GeoPackage();
  auto up = c.UploadDataset(ctx::Context::Background(), req);
  ASSERT_TRUE(up);
  auto late = c.WaitForUpload(ctx::Context::Background(), *up);
  ASSERT_FALSE(late);
  EXPECT_EQ(encerr::As(late.error())->code(), "timeout");
  // The timeout error names the upload so it can be looked up later.
  EXPECT_EQ(encerr::As(late.error())->details()["upload_id"], up->id);
  EXPECT_EQ(peer.Hook("/_requests").size(), 4u + 1u + 6u);  // probes, upload, 6 polls

  struct Row {
    std::optional<UploadStatus> status;
    const char* message;
  };
  UploadStatus blank;
  blank.status = "accepted";
  UploadStatus failed;
  failed.failed = true;
  // A missing status, a status without an id, and one already failed each end the wait with their
  // own message.
  const Row rows[] = {{std::nullopt, "GeoNode did not return an upload status."},
                      {blank, "GeoNode did not return an upload identifier."},
                      {failed, "GeoNode could not process the uploaded dataset."}};
  for (const Row& r : rows) {
    auto got = c.WaitForUpload(ctx::Context::Background(), r.status);
    ASSERT_FALSE(got);
    EXPECT_EQ(encerr::As(got.error())->message(), r.message);
  }
  req.file_path = "/nonexistent.gpkg";
  auto missing = c.UploadDataset(ctx::Context::Background(), req);
  // An upload file that cannot be read gives "job_not_ready".
  EXPECT_EQ(encerr::As(missing.error())->code(), "job_not_ready");
  // A site without PUT on the permissions endpoint counts as done.
  EXPECT_TRUE(c.SetPermissions(ctx::Context::Background(), 3, "private"));
}

}  // namespace
}  // namespace mirelo::geonodeclient
