// The GeoServer client: its status table and name rules, and the REST and
// WFS exchanges against the fake server (tests/fakes/geoserver.py).
#include "geoserverclient/client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "geoserverclient/fake_peer.h"

namespace mirelo::geoserverclient {
namespace {

using json = nlohmann::json;
using publishing::testing::FakePeer;

ctx::Context Bg() { return ctx::Context::Background(); }

// Each row runs the body through ErrorText with the GeoServer profile and then MapStatus. "Store
// exists" passes through, HTML falls back, and the 300-byte text is cut to 240. "Bad Authorization
// header" and "basic realm" fall back through the profile's unsafe words, while "Bearer token
// expired" is shown.
TEST(GeoServerStatusTest, Table) {
  const std::string long_text(300, 'x');
  struct Row {
    int status;
    std::string body;
    const char* code;
    std::string message;
  };
  const Row rows[] = {
      {401, "", "geoserver_auth_failed", "GeoServer authentication failed."},
      {403, "", "geoserver_access_denied", "GeoServer access denied."},
      {404, "No such layer", "geoserver_not_found", "The GeoServer resource was not found."},
      {504, "", "timeout", "The GeoServer request timed out."},
      {503, "", "geoserver_unreachable", "GeoServer is unreachable."},
      {409, "Store exists", "geoserver_publish_failed", "Store exists"},
      {409, "<html>conflict</html>", "geoserver_publish_failed", "GeoServer reported a conflict."},
      {400, long_text, "invalid_geoserver", long_text.substr(0, 240)},
      {400, "Bad Authorization header", "invalid_geoserver", "The GeoServer request is not valid."},
      {400, "basic realm", "invalid_geoserver", "The GeoServer request is not valid."},
      // GeoServer shows a text naming a bearer token; only GeoNode hides it.
      {400, "Bearer token expired", "invalid_geoserver", "Bearer token expired"},
      {405, R"({"message":" Not allowed here "})", "geoserver_unexpected", "Not allowed here"},
      {405, R"({"x":{"ExceptionText":"deep"}})", "geoserver_unexpected", "deep"},
      {418, "<!DOCTYPE html><p>", "invalid_geoserver",
       "This URL does not appear to be a GeoServer REST API."},
      {500, "java trace", "geoserver_unexpected", "GeoServer returned an unexpected response."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.status) + " " + r.body.substr(0, 30));
    auto p = GeoServerProfile();
    // The 405 rows show both search paths: the top-level "message" member is trimmed, and "deep"
    // is found by walking into member "x".
    encerr::Error e = MapStatus(r.status, publishing::ErrorText(p, r.body), r.body);
    EXPECT_EQ(e.code(), r.code);
    EXPECT_EQ(e.message(), r.message);
    // The details hold only the status, even where the remote text was shown.
    EXPECT_EQ(e.details(), json({{"status", r.status}}));
  }
}

// Tagged errors map by their tag, and untagged ones by words in their text ("x509:", and
// "connection refused" falling through to unreachable). The already coded redirect error comes
// back unchanged.
TEST(GeoServerTransportTest, FailuresOfTheExchange) {
  const auto& p = GeoServerProfile();
  struct Row {
    encerr::Error err;
    const char* code;
    const char* message;
  };
  const Row rows[] = {
      {encerr::Error::Tagged(std::string(httpc::kTimeout), "header timeout"), "timeout",
       "The GeoServer request timed out."},
      {encerr::Error::Tagged(std::string(ctx::kCanceled), "context canceled"), "timeout",
       "The GeoServer request timed out."},
      {encerr::Error::Tagged(std::string(httpc::kTLS), "handshake"), "geoserver_unreachable",
       "Could not establish a TLS connection to GeoServer."},
      {encerr::Error("x509: unknown authority"), "geoserver_unreachable",
       "Could not establish a TLS connection to GeoServer."},
      {encerr::Error("connection refused"), "geoserver_unreachable", "GeoServer is unreachable."},
      {encerr::Error::New("geoserver_unreachable", "Too many redirects from GeoServer."),
       "geoserver_unreachable", "Too many redirects from GeoServer."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.err.Text());
    encerr::Error got = publishing::MapTransportError(p, r.err);
    EXPECT_EQ(got.code(), r.code);
    EXPECT_EQ(got.message(), r.message);
  }
}

// The labels differ by kind ("store name", "workspace", "layer to publish"), so each message is
// checked in full. Blank input reports "required", not "invalid".
TEST(GeoServerNamesTest, ValidateName) {
  struct Row {
    const char* kind;
    const char* value;
    const char* message;  // empty: accepted
  };
  // n64 is one letter plus 63 more, the longest accepted name; n65 is one character too long.
  const std::string n64 = "a" + std::string(63, 'b');
  const std::string n65 = n64 + "c";
  const Row rows[] = {
      {"workspace", "topp", ""},
      {"layer", "My-Roads_2", ""},
      {"store", n64.c_str(), ""},
      {"store", n65.c_str(), "The store name is not a valid GeoServer name."},
      {"store", "   ", "A store name is required."},
      {"layer", "1roads", "The layer name is not a valid GeoServer name."},
      {"workspace", "a/b", "The workspace is not a valid GeoServer name."},
      {"source_layer", "", "A layer to publish is required."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.kind) + "=" + r.value);
    Status s = ValidateName(r.kind, r.value);
    if (*r.message == '\0') {
      EXPECT_TRUE(s) << s.error().message();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), "invalid_geoserver");
    EXPECT_EQ(s.error().message(), r.message);
  }
  // The details key is the kind, and the value is the name as given.
  EXPECT_EQ(ValidateName("layer", "1roads").error().details(), json({{"layer", "1roads"}}));
}

// Per the rows, DefaultName drops the directory (even after "\\") and the extension, turns spaces,
// dots and the two bytes of "é" each into a single "_", and strips leading digits and "-". It
// falls back to "layer" when nothing is left, and cuts a long name to 64 characters.
TEST(GeoServerNamesTest, DefaultAndQualifiedNames) {
  const std::pair<std::string, std::string> defaults[] = {
      {"C:\\data\\Roads 2024.shp", "Roads_2024"},
      {"2024-parcels.gpkg", "parcels"},
      {"my.layer.v2.geojson", "my_layer_v2"},
      {"donn\xc3\xa9" "es.csv", "donn_es"},
      {"My-Roads", "My-Roads"},
      {"123.csv", "layer"},
      {".gpkg", "layer"},
      {"", "layer"},
      {std::string(100, 'a') + ".csv", std::string(64, 'a')},
  };
  for (const auto& [in, want] : defaults) EXPECT_EQ(DefaultName(in), want) << in;
  // Both parts are trimmed, a name that already has a workspace keeps it, and a blank workspace
  // leaves the name bare.
  EXPECT_EQ(QualifiedName(" ws ", " roads "), "ws:roads");
  EXPECT_EQ(QualifiedName("ws", "other:roads"), "other:roads");
  EXPECT_EQ(QualifiedName(" ", "roads"), "roads");
}

// The lenient rows: a string or null in place of the list gives none, a single object counts as
// one entry, a bare top-level array is read, and blank names are dropped.
TEST(GeoServerNamesTest, NameLists) {
  struct Row {
    const char* body;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {R"({"workspaces":""})", {}},
      {"null", {}},
      {R"({"workspaces":{"workspace":{"name":"one"}}})", {"one"}},
      {R"([{"name":"a"},{"name":"  "}])", {"a"}},
      {R"({"workspaces":{"workspace":[{"name":"a"},{"name":"b"}]}})", {"a", "b"}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(NamedValues(r.body, "workspaces", "workspace"), r.want) << r.body;
  }
}

// The password " pw " keeps its spaces; the fake expects it untrimmed, and the "pw" client below
// is refused with 401.
Client ClientOf(const FakePeer& peer) {
  Client c;
  c.base_url = peer.URL();
  c.username = "admin";
  c.password = " pw ";
  return c;
}

TEST(GeoServerRESTTest, CatalogueAndPublication) {
  FakePeer peer("geoserver.py", {"--user", "admin", "--password", " pw ", "--workspace", "w",
                                 "--store", "w:s", "--layer", "w:roads"});
  Client c = ClientOf(peer);
  EXPECT_EQ(*c.TestConnection(Bg()), "2.25.1");
  EXPECT_EQ(*c.ListWorkspaces(Bg()), std::vector<std::string>{"w"});
  EXPECT_TRUE(*c.StoreExists(Bg(), "w", "s"));
  EXPECT_FALSE(*c.StoreExists(Bg(), "w", "t"));
  EXPECT_TRUE(*c.LayerExists(Bg(), "w", "roads"));
  // A blank workspace still finds the layer, which comes back qualified with its workspace.
  auto layers = c.ListVectorLayers(Bg(), "");
  ASSERT_TRUE(layers);
  ASSERT_EQ(layers->size(), 1u);
  EXPECT_EQ((*layers)[0].qualified, "w:roads");

  // A missing source file is reported as "job_not_ready".
  auto missing = c.PublishVector(Bg(), "w", "t", "l", "/nonexistent/file.gpkg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "job_not_ready");

  // A file that is no GeoPackage: the server's 400 text reaches the caller.
  std::string junk = ::testing::TempDir() + "/junk.gpkg";
  std::ofstream(junk) << "not sqlite";
  auto refused = c.PublishVector(Bg(), "w", "t", "l", junk);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "invalid_geoserver");

  // The client copy differs only in the trimmed password, so a 401 here shows that the spaces are
  // sent as given.
  Client wrong = c;
  wrong.password = "pw";
  auto denied = wrong.StoreExists(Bg(), "w", "s");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code(), "geoserver_auth_failed");
  EXPECT_EQ(denied.error().details(), json({{"status", 401}}));

  // The fake logs every request. The PUT must target workspace "w" and store "t" with file.gpkg,
  // configure=all and the GeoPackage media type; the layer name "l" is not in the path.
  json reqs = peer.Hook("/_requests");
  bool saw_put = false;
  for (const json& r : reqs) {
    if (r["method"] == "PUT") {
      saw_put = true;
      EXPECT_EQ(r["path"], "/rest/workspaces/w/datastores/t/file.gpkg");
      EXPECT_EQ(r["query"], json({{"configure", "all"}}));
      EXPECT_EQ(r["content_type"], "application/geopackage+sqlite3");
    }
  }
  EXPECT_TRUE(saw_put);
}

TEST(GeoServerWFSTest, Paging) {
  struct Row {
    std::vector<std::string> args;
    int64_t want;
    bool truncated;
    int requests;
  };
  // With pages of 5000, 12000 features take 5000+5000+2000 in 3 requests. A cap of 1000 gives
  // 1000+1000+500. A failure from feature 10000 keeps 10000 and sets truncated. 0 features still
  // takes one request.
  const Row rows[] = {
      {{"--features", "12000"}, 12000, false, 3},
      // A server that caps its pages at 1,000 still gives every feature.
      {{"--features", "2500", "--page-cap", "1000"}, 2500, false, 3},
      // A failing later page keeps the pages before it.
      {{"--features", "12000", "--fail-from", "10000"}, 10000, true, 3},
      {{"--features", "0"}, 0, false, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args[1]);
    FakePeer peer("geoserver.py", r.args);
    Client c;
    c.base_url = peer.URL();
    auto got = c.FetchWFSFeatures(Bg(), "w:roads");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->count, r.want);
    EXPECT_EQ(got->truncated, r.truncated);
    json fc = json::parse(got->geojson);
    EXPECT_EQ(fc["features"].size(), static_cast<size_t>(r.want));
    // The collection carries a "crs" member even when it has no features.
    EXPECT_TRUE(fc.contains("crs"));
    json reqs = peer.Hook("/_requests");
    ASSERT_EQ(reqs.size(), static_cast<size_t>(r.requests));
    // A qualified name sends the request under its workspace path with the full name in typeNames
    // and count set to kWFSPageSize.
    EXPECT_EQ(reqs[0]["path"], "/w/wfs");
    EXPECT_EQ(reqs[0]["query"]["typeNames"], "w:roads");
    EXPECT_EQ(reqs[0]["query"]["count"], "5000");
  }
}

TEST(GeoServerWFSTest, AnswersThatAreNoFeatures) {
  {
    // A WFS exception answer becomes geoserver_not_found. The details carry the trimmed layer
    // name, and an unqualified name is asked for at the root "/wfs".
    FakePeer peer("geoserver.py", {"--wfs", "exception"});
    Client c;
    c.base_url = peer.URL();
    auto got = c.FetchWFSFeatures(Bg(), " roads ");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "geoserver_not_found");
    EXPECT_EQ(got.error().details(), json({{"layer", "roads"}}));
    EXPECT_EQ(peer.Hook("/_requests")[0]["path"], "/wfs");
  }
  {
    // A GML answer is kept as it came in gml, and geojson is left empty.
    FakePeer peer("geoserver.py", {"--wfs", "gml"});
    Client c;
    c.base_url = peer.URL();
    auto got = c.FetchWFSFeatures(Bg(), "w:roads");
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->geojson.empty());
    EXPECT_NE(got->gml.find("wfs:FeatureCollection"), std::string::npos);
  }
  Client blank;
  blank.base_url = "http://127.0.0.1:1";
  // A blank layer name fails with "invalid_parameter".
  EXPECT_EQ(blank.FetchWFSFeatures(Bg(), "  ").error().code(), "invalid_parameter");
}

}  // namespace
}  // namespace mirelo::geoserverclient
