// The FeatureServer client's error tables and layer rules, and its paging
// against the fake ArcGIS REST service of tests/fakes/featureserver.py on
// loopback (reached through a test guard that counts 127.0.0.1 as public).
#include "importers/featureserver.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "httpc/test_peer.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

using nlohmann::json;

struct ArcGISErrorCase {
  const char* answer;
  const char* code;  // empty: no error
  const char* message;
};

// Each case parses an answer and checks the mapped code and message. Codes 498, 499 and 403 all
// mean access denied. Under code 400, whether given as a number or as the string "400", the
// message text chooses the error: "Disabled" or "not supported" means queries are off, "not found"
// means a missing layer, and anything else is the generic error. The same "query disabled" text
// under 500 stays generic, so the text rules apply only to 400. An "error" that is null is no
// error, while a string "error" is the generic one.
TEST(MapArcGISError, Table) {
  const ArcGISErrorCase cases[] = {
      {R"({"features":[]})", "", ""},
      {R"({"error":null})", "", ""},
      {R"({"error":"broken"})", "invalid_featureserver", "This FeatureServer returned an error."},
      {R"({"error":{"code":498,"message":"Invalid token."}})", "featureserver_access_denied",
       "This FeatureServer requires authentication."},
      {R"({"error":{"code":499}})", "featureserver_access_denied",
       "This FeatureServer requires authentication."},
      {R"({"error":{"code":403}})", "featureserver_access_denied",
       "This FeatureServer requires authentication."},
      {R"({"error":{"code":400,"message":"Query operation is Disabled"}})",
       "featureserver_query_disabled", "This layer does not allow feature queries."},
      {R"({"error":{"code":"400","message":"Requested query not supported"}})",
       "featureserver_query_disabled", "This layer does not allow feature queries."},
      {R"({"error":{"code":400,"message":"Layer 9 not found"}})",
       "featureserver_layer_not_found", "The selected layer was not found."},
      {R"({"error":{"code":400,"message":"Invalid parameters"}})", "invalid_featureserver",
       "This FeatureServer returned an error."},
      {R"({"error":{"code":404}})", "featureserver_layer_not_found",
       "The selected layer was not found."},
      {R"({"error":{"code":500,"message":"query disabled"}})", "invalid_featureserver",
       "This FeatureServer returned an error."},
  };
  for (const auto& tc : cases) {
    auto err = MapArcGISError(json::parse(tc.answer));
    // An empty expected code means the answer must map to nothing at all.
    if (std::string(tc.code).empty()) {
      EXPECT_FALSE(err) << tc.answer;
      continue;
    }
    ASSERT_TRUE(err) << tc.answer;
    EXPECT_EQ(err->code(), tc.code) << tc.answer;
    EXPECT_EQ(err->message(), tc.message) << tc.answer;
    // No mapped error carries details, so the remote message (for example "Invalid token.") never
    // reaches the caller.
    EXPECT_FALSE(err->has_details()) << tc.answer;
  }
}

// A coded error stays unchanged even when wrapped, so a guard refusal keeps "url_not_allowed". A
// tagged deadline and a plain text that mentions a timeout both become "timeout". Text about
// redirects becomes the redirect error, and any other failure becomes "featureserver_unreachable".
TEST(MapFSFetchError, Table) {
  auto coded = encerr::Error::New("url_not_allowed", "private");
  EXPECT_EQ(MapFSFetchError(encerr::Error::Wrap("dial", coded)).code(), "url_not_allowed");
  EXPECT_EQ(MapFSFetchError(encerr::Error::Tagged(std::string(ctx::kDeadlineExceeded), "x")).code(),
            "timeout");
  EXPECT_EQ(MapFSFetchError(encerr::Error("read: i/o Timeout")).message(),
            "The FeatureServer request timed out.");
  EXPECT_EQ(MapFSFetchError(encerr::Error("stopped after 5 redirects")).code(),
            "url_redirect_not_allowed");
  EXPECT_EQ(MapFSFetchError(encerr::Error("connection reset")).code(),
            "featureserver_unreachable");
}

// The string id "7" wins over the fallback 3, and the name is trimmed. The "esriGeometry" prefix
// is dropped. A maxRecordCount of 0 falls back to 1000. Pagination counts as supported because
// advancedQueryCapabilities says so, although the top-level flag is false. The layer URL joins the
// service URL, without its trailing slash, with the id.
TEST(LayerFromBody, ReadsFactsLeniently) {
  json doc = json::parse(R"({
    "id": "7", "name": "  Parcels ", "type": "Feature Layer",
    "geometryType": "esriGeometryPolygon", "capabilities": "Create,Query",
    "objectIdFieldName": "FID", "maxRecordCount": 0,
    "supportsPagination": false,
    "advancedQueryCapabilities": {"supportsPagination": true, "supportsOrderBy": false},
    "supportsAdvancedQueries": true,
    "extent": {"spatialReference": {"wkid": 102100}}
  })");
  FSLayerInfo l = LayerFromBody(doc, "https://h/x/FeatureServer/", 3);
  EXPECT_EQ(l.id, 7);
  EXPECT_EQ(l.name, "Parcels");
  EXPECT_EQ(l.geometry_type, "Polygon");
  EXPECT_EQ(l.object_id_field, "FID");
  EXPECT_EQ(l.max_record_count, 1000);
  EXPECT_TRUE(l.supports_page);
  EXPECT_FALSE(l.supports_order_by);
  EXPECT_TRUE(l.spatial);
  EXPECT_TRUE(l.query_enabled);
  EXPECT_EQ(l.crs, "EPSG:3857");
  EXPECT_EQ(l.layer_url, "https://h/x/FeatureServer/7");
}

// A capabilities list without "Query" disables queries even when supportsQuery is true. A Table, a
// Null geometry or a missing geometryType is not spatial. MultiPatch is spatial but not queryable.
TEST(LayerFromBody, QueryAndSpatialRules) {
  struct Case {
    const char* doc;
    bool spatial, query_enabled;
    const char* geometry;
  } cases[] = {
      {R"({"type":"Feature Layer","geometryType":"esriGeometryPoint","capabilities":"Map",
           "supportsQuery":true})",
       true, false, "Point"},
      // A summary entry without capabilities: queryable as a feature layer.
      {R"({"type":"Feature Layer","geometryType":"esriGeometryPolyline"})", true, true,
       "Polyline"},
      {R"({"type":"Table","geometryType":"esriGeometryPoint","capabilities":"Query"})", false,
       false, "Point"},
      {R"({"type":"Feature Layer","geometryType":"esriGeometryNull","capabilities":"Query"})",
       false, false, "Null"},
      {R"({"type":"Feature Layer","geometryType":"esriGeometryMultiPatch","capabilities":"Query"})",
       true, false, "MultiPatch"},
      {R"({"type":"Feature Layer","capabilities":"Query"})", false, false, ""},
  };
  for (const auto& tc : cases) {
    FSLayerInfo l = LayerFromBody(json::parse(tc.doc), "https://h/FeatureServer", 0);
    EXPECT_EQ(l.spatial, tc.spatial) << tc.doc;
    EXPECT_EQ(l.query_enabled, tc.query_enabled) << tc.doc;
    EXPECT_EQ(l.geometry_type, tc.geometry) << tc.doc;
  }
}

// latestWkid is read before wkid, and sourceSpatialReference before spatialReference. An empty
// extent reference falls through to the layer's own. The wkids 102100 and 900913 both become
// EPSG:3857. A string wkid is accepted, and a wkid of 0 gives an empty CRS.
TEST(LayerCRS, Table) {
  struct Case {
    const char* doc;
    const char* crs;
  } cases[] = {
      {R"({"extent":{"spatialReference":{"latestWkid":3857,"wkid":102100}}})", "EPSG:3857"},
      {R"({"spatialReference":{"wkid":102100}})", "EPSG:3857"},
      {R"({"spatialReference":{"wkid":900913}})", "EPSG:3857"},
      {R"({"spatialReference":{"wkid":4326}})", "EPSG:4326"},
      {R"({"sourceSpatialReference":{"wkid":102003},"spatialReference":{"wkid":4326}})",
       "EPSG:102003"},
      {R"({"extent":{"spatialReference":{}},"spatialReference":{"wkid":"2056"}})", "EPSG:2056"},
      {R"({"spatialReference":{"wkid":0}})", ""},
      {R"({})", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(LayerCRS(json::parse(tc.doc)), tc.crs) << tc.doc;
}

// Each run of other bytes becomes a single "_", so "Parcels (2024)" gives "Parcels_2024". The two
// bytes of "ß" also collapse into one "_". Leading and trailing "-" and "." are trimmed, but inner
// dots stay, as "-.a.b-" gives "a.b".
TEST(SanitizeFSName, Table) {
  struct Case {
    const char* name;
    int64_t id;
    const char* stem;
  } cases[] = {
      {"Parcels (2024)", 0, "Parcels_2024"}, {"Roads / Main", 0, "Roads_Main"},
      {"  ", 7, "layer_7"},                  {"%%%", 1, "layer"},
      {"Straße", 0, "Stra_e"},               {"-.a.b-", 0, "a.b"},
      {"a    b", 0, "a_b"},
  };
  for (const auto& tc : cases) EXPECT_EQ(SanitizeFSName(tc.name, tc.id), tc.stem) << tc.name;
  // A 100-byte name is cut to the 80-byte limit.
  EXPECT_EQ(SanitizeFSName(std::string(100, 'x'), 0).size(), 80u);
}

TEST(EncodeFSForm, SortsAndEscapes) {
  // Keys come out sorted ("f" before "returnCountOnly" before "where"), and "=" inside a value is
  // escaped as %3D.
  EXPECT_EQ(EncodeFSForm({{"where", "1=1"}, {"f", "json"}, {"returnCountOnly", "true"}}),
            "f=json&returnCountOnly=true&where=1%3D1");
}

// Runs the Python test service as a child process for the whole test binary and learns the port it
// bound.
class FakeFeatureServer {
 public:
  FakeFeatureServer() {
    int out[2];
    // The pipe carries the child's stdout, where the service's first line is read as its port.
    if (::pipe(out) != 0) std::abort();
    std::string script = std::string(MIRELO_SOURCE_DIR) + "/tests/fakes/featureserver.py";
    pid_ = ::fork();
    // The child asks for port 0 so the OS picks a free port. If exec fails, the child exits with
    // 127; the parent then reads end-of-file, and atoi yields port 0.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("python3", "python3", script.c_str(), "127.0.0.1", "0", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  // Stops the child and reaps it, so no process is left behind after the tests.
  ~FakeFeatureServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Uses the host fs.test instead of the IP, so every request passes the guard from LoopbackFS,
  // which maps that name to 127.0.0.1.
  std::string Service(const std::string& name) const {
    return "http://fs.test:" + std::to_string(port_) + "/arcgis/rest/services/" + name +
           "/FeatureServer";
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

FakeFeatureServer& Fake() {
  // Started once, on first use, and kept on the heap. It is deleted by the test environment's
  // TearDown, not during static destruction.
  static auto* f = new FakeFeatureServer();
  return *f;
}

class FakeFeatureServerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { delete &Fake(); }
};
// Registering at static initialisation makes gtest call TearDown, which stops the server after all
// tests.
[[maybe_unused]] auto* const kFakeFSEnv =
    ::testing::AddGlobalTestEnvironment(new FakeFeatureServerEnvironment);

FeatureServerOptions LoopbackFS() {
  FeatureServerOptions o;
  o.connect_timeout = std::chrono::milliseconds(2000);
  auto lookup = httpc::testing::TableLookup({{"private.test", {"10.0.0.5"}}});
  o.guard = [lookup](const ctx::Context& c,
                     const std::string& host) -> mirelo::Result<std::vector<security::IP>> {
    if (strx::Lower(host) == "fs.test") {
      return std::vector<security::IP>{security::IP::V4(127, 0, 0, 1)};
    }
    return security::ResolvePublicIPs(c, host, lookup);
  };
  return o;
}

const ctx::Context kCtx = ctx::Context::Background();

class FeatureServerFakeTest : public ::testing::Test {
 protected:
  // Each test gets its own fresh directory under /tmp, removed again in TearDown.
  void SetUp() override {
    char tmpl[] = "/tmp/fs-import-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Downloads layer 0 of a service and returns the written collection.
  json Download(const FeatureServer& fs, const std::string& service, int64_t* count) {
    // Describes layer 0, pages it into <service>.geojson, stores the feature count and returns the
    // parsed file. On any failure it returns a null json, so callers must check is_null first.
    auto layer = fs.FetchLayer(kCtx, Fake().Service(service), 0);
    EXPECT_TRUE(layer) << layer.error().Text();
    if (!layer) return nullptr;
    std::string path = dir_ + "/" + service + ".geojson";
    auto n = fs.MaterializeLayer(kCtx, path, *layer);
    EXPECT_TRUE(n) << n.error().Text();
    if (!n) return nullptr;
    *count = *n;
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str());
  }

  // Collects the OBJECTID values in file order, so the tests can check that every feature appears
  // once and in order.
  static std::vector<int64_t> IDs(const json& doc) {
    std::vector<int64_t> ids;
    for (const auto& f : doc["features"]) ids.push_back(f["properties"]["OBJECTID"]);
    return ids;
  }

  std::string dir_;
};

// Each service makes the client take a different paging path. In every case the result must hold
// object ids 1 to N, with no gaps and no repeats.
TEST_F(FeatureServerFakeTest, PagingStrategiesKeepEveryFeatureOnce) {
  FeatureServer fs(LoopbackFS());
  struct Case {
    const char* service;
    int64_t features;
  } cases[] = {
      {"Roads", 5},           // pages of 2 with exceededTransferLimit
      {"Short", 7},           // the real limit is below maxRecordCount
      {"NoOffset", 5},        // offset ignored: object-id lists
      {"NoOffsetNoPost", 5},  // ... and the POST refused: keyset pages
      {"Empty", 0},
  };
  for (const auto& tc : cases) {
    int64_t n = -1;
    json doc = Download(fs, tc.service, &n);
    ASSERT_FALSE(doc.is_null()) << tc.service;
    EXPECT_EQ(n, tc.features) << tc.service;
    std::vector<int64_t> want;
    for (int64_t i = 1; i <= tc.features; ++i) want.push_back(i);
    EXPECT_EQ(IDs(doc), want) << tc.service;
    // The CRS is written into the collection in the URN form of the layer's EPSG code.
    EXPECT_EQ(doc["crs"]["properties"]["name"], "urn:ogc:def:crs:EPSG::3857") << tc.service;
  }
  int64_t n = 0;
  json roads = Download(fs, "Roads", &n);
  const json& first = roads["features"][0];
  // This integer is larger than a double can hold exactly, so the check shows that attribute
  // values stay exact through parsing and writing.
  EXPECT_EQ(first["properties"]["big"].get<int64_t>(), 9007199254740994);
  // An ArcGIS polyline is written as a GeoJSON LineString.
  EXPECT_EQ(first["geometry"]["type"], "LineString");
}

// Huge does not support pagination, so the client fetches its object id list first. That list is
// over the cap, so the client refuses before writing any feature. The cap in the details is the
// default 2,000,000, because LoopbackFS leaves max_features at 0.
TEST_F(FeatureServerFakeTest, TooManyObjectIDsRefusedBeforeAnyFeature) {
  FeatureServer fs(LoopbackFS());
  auto layer = fs.FetchLayer(kCtx, Fake().Service("Huge"), 0);
  ASSERT_TRUE(layer) << layer.error().Text();
  EXPECT_FALSE(layer->supports_page);
  auto n = fs.MaterializeLayer(kCtx, dir_ + "/huge.geojson", *layer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().code(), "featureserver_too_large");
  EXPECT_EQ(n.error().details()["max_features"], 2000000);
}

TEST_F(FeatureServerFakeTest, DiscoverListsAndCounts) {
  FeatureServer fs(LoopbackFS());
  // The query string and fragment, including the token, are stripped from the reported
  // service_url.
  auto roads = fs.Discover(kCtx, Fake().Service("Roads") + "?token=abc#x");
  ASSERT_TRUE(roads) << roads.error().Text();
  EXPECT_EQ(roads->name, "Roads service");
  EXPECT_EQ(roads->crs, "EPSG:3857");
  ASSERT_EQ(roads->layers.size(), 1u);
  EXPECT_EQ(roads->layers[0].feature_count, 5);
  EXPECT_EQ(roads->service_url, Fake().Service("Roads"));

  auto many = fs.Discover(kCtx, Fake().Service("Many"));
  ASSERT_TRUE(many) << many.error().Text();
  // With 41 layers, no layer gets a feature count.
  ASSERT_EQ(many->layers.size(), 41u);
  for (const auto& l : many->layers) EXPECT_FALSE(l.feature_count) << l.id;

  // An address that names layer 3, even with a trailing /query, narrows the result to that layer
  // and selects it.
  auto one = fs.Discover(kCtx, Fake().Service("Many") + "/3/query");
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_EQ(one->layers.size(), 1u);
  EXPECT_EQ(one->selected_layer_id, 3);
  EXPECT_EQ(one->layers[0].feature_count, 1);
}

// Each address must fail with the given code. The expected message is not checked when it is null.
// A service address with no layer_id is refused, because a layer has to be chosen.
TEST_F(FeatureServerFakeTest, MaterializeRefusals) {
  FeatureServer fs(LoopbackFS());
  struct Case {
    std::string url;
    std::optional<int64_t> layer;
    const char* code;
    const char* message;
  } cases[] = {
      {Fake().Service("MapOnly") + "/0", std::nullopt, "featureserver_query_disabled",
       "This layer does not allow feature queries."},
      {Fake().Service("Secure"), 0, "featureserver_access_denied",
       "This FeatureServer requires authentication."},
      {Fake().Service("Roads"), std::nullopt, "invalid_parameter",
       "Select a FeatureServer layer to import."},
      {Fake().Service("Roads"), 9, "featureserver_layer_not_found",
       "The selected layer was not found."},
      {"http://fs.test/arcgis/rest/services/Roads/MapServer/0", std::nullopt,
       "invalid_featureserver", "This URL is a MapServer, not a FeatureServer."},
      {"http://private.test/arcgis/rest/services/Roads/FeatureServer/0", std::nullopt,
       "url_not_allowed", nullptr},
  };
  for (const auto& tc : cases) {
    Request req;
    req.job_dir = dir_;
    req.url = tc.url;
    req.layer_id = tc.layer;
    Outcome out = fs.Materialize(kCtx, req);
    ASSERT_FALSE(out.ok()) << tc.url;
    EXPECT_EQ(out.error->code(), tc.code) << tc.url;
    if (tc.message) {
      EXPECT_EQ(out.error->message(), tc.message) << tc.url;
    }
  }
  // A refused import leaves no GeoJSON file behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/input/MapOnly.geojson"));
}

TEST_F(FeatureServerFakeTest, MaterializeWritesTheLayerFile) {
  FeatureServerOptions o = LoopbackFS();
  std::string converted_from;
  // The converter copies the file so the test can see which source and CRS it was given.
  o.convert = [&](const ctx::Context&, const std::string&, const std::string& src,
                  const std::string& dst, const std::string& crs) -> Status {
    converted_from = src;
    EXPECT_EQ(crs, "EPSG:3857");
    std::filesystem::copy_file(src, dst);
    return Ok();
  };
  FeatureServer fs(o);
  Request req;
  req.job_dir = dir_;
  // The request's layer_id 0 wins over layer 5 in the address.
  req.url = Fake().Service("Short") + "/5";  // the request's layer wins
  req.layer_id = 0;
  Outcome out = fs.Materialize(kCtx, req);
  ASSERT_TRUE(out.ok()) << out.error->Text();
  EXPECT_EQ(out.result->info->filename, "Short.gpkg");
  EXPECT_EQ(out.result->info->format, "GPKG");
  EXPECT_EQ(out.result->origin.layer_id, 0);
  EXPECT_EQ(out.result->origin.layer_name, "Short");
  EXPECT_EQ(converted_from, dir_ + "/input/Short.geojson");
  // The intermediate GeoJSON is deleted once it has been converted, and only the .gpkg remains as
  // the result.
  EXPECT_FALSE(std::filesystem::exists(converted_from));
  EXPECT_GT(out.result->info->size, 0);
}

TEST_F(FeatureServerFakeTest, DisabledRefusesEverything) {
  FeatureServerOptions o = LoopbackFS();
  o.disable = true;
  FeatureServer fs(o);
  // When disabled, the adapter reports itself as not implemented, and Discover fails before it
  // makes any request.
  EXPECT_FALSE(fs.Descriptor().implemented);
  auto d = fs.Discover(kCtx, Fake().Service("Roads"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "FeatureServer import is not enabled.");
}

}  // namespace
}  // namespace mirelo::importers
