// The "http" adapter's import into a job directory and its connection
// probe, against the loopback peer, and the probe's text.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "httpc/test_peer.h"
#include "importers/http.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

// One peer serves every test in this binary. It is built on first use and deleted by the
// environment's TearDown after all tests, not during static destruction.
httpc::testing::Peer& ImportPeer() {
  static auto* peer = new httpc::testing::Peer();
  return *peer;
}

class ImportPeerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { delete &ImportPeer(); }
};
// Registration runs during static initialisation, before the test runner starts.
[[maybe_unused]] auto* const kImportPeerEnv =
    ::testing::AddGlobalTestEnvironment(new ImportPeerEnvironment);

HTTPOptions ImportLoopback(int64_t max_bytes = 0) {
  HTTPOptions o;
  o.max_bytes = max_bytes;
  o.connect_timeout = std::chrono::milliseconds(2000);
  auto lookup = httpc::testing::TableLookup({{"private.test", {"10.0.0.5"}}});
  o.guard = [lookup](const ctx::Context& c,
                     const std::string& host) -> mirelo::Result<std::vector<security::IP>> {
    if (strx::Lower(host) == "peer.test") {
      return std::vector<security::IP>{security::IP::V4(127, 0, 0, 1)};
    }
    return security::ResolvePublicIPs(c, host, lookup);
  };
  return o;
}

const ctx::Context kImportCtx = ctx::Context::Background();
// sizeof minus 1 drops the terminating NUL, so n below asks for exactly the JSON text.
const char kGeoJSON[] = R"({"type":"FeatureCollection","features":[]})";

class HTTPImportTest : public ::testing::Test {
 protected:
  // Each test gets its own job directory, which TearDown removes.
  void SetUp() override {
    char tmpl[] = "/tmp/http-import-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::vector<std::string> InputFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload yields an empty list when input/ does not exist instead of throwing.
    // The oversized-body test relies on this.
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/input", ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  std::string dir_;
};

// The request asks /bytes for exactly the GeoJSON text, typed as geo+json, with a disposition
// naming export.geojson. A bearer token and a query pair are also configured, and the stored
// origin must still hold no query.
TEST_F(HTTPImportTest, StoresTheBodyAndKeepsNoQueryInTheOrigin) {
  HTTP http(ImportLoopback());
  Request req;
  req.job_dir = dir_;
  req.http.url = ImportPeer().Plain("/bytes?type=application/geo%2Bjson&n=" +
                                        std::to_string(sizeof kGeoJSON - 1) + "&prefix=" +
                                        security::QueryEscape(kGeoJSON) +
                                        "&disposition=attachment%3B%20filename%3Dexport.geojson",
                                    "peer.test");
  req.http.auth_type = "bearer";
  req.http.password = "tok-secret-9";
  req.http.query = {{"key", "abc"}};
  Outcome out = http.Materialize(kImportCtx, req);
  // The result is asserted before ok(), so a partial outcome stops the test with its error
  // printed.
  ASSERT_TRUE(out.result) << out.error->Text();
  ASSERT_TRUE(out.ok()) << out.error->Text();
  EXPECT_EQ(out.result->info->filename, "export.geojson");
  EXPECT_EQ(out.result->origin.kind, "http");
  EXPECT_EQ(out.result->origin.url.find('?'), std::string::npos);
  EXPECT_EQ(out.result->origin.content_type, "application/geo+json");
  EXPECT_EQ(InputFiles(), std::vector<std::string>{"export.geojson"});
}

// Cap 100 against 101 bytes. The first path declares its length, and the second sends the body
// without one, so the cap must hold both from the header and while streaming. Either way input/
// must end up empty.
TEST_F(HTTPImportTest, OversizedBodyLeavesNothing) {
  HTTP http(ImportLoopback(100));
  for (const char* path : {"/bytes?n=101", "/bytes?n=101&nolength=1"}) {
    Request req;
    req.job_dir = dir_;
    req.http.url = ImportPeer().Plain(path, "peer.test");
    Outcome out = http.Materialize(kImportCtx, req);
    ASSERT_FALSE(out.ok()) << path;
    EXPECT_FALSE(out.result) << path;
    EXPECT_EQ(out.error->code(), "download_too_large") << path;
    EXPECT_TRUE(InputFiles().empty()) << path;
  }
}

TEST_F(HTTPImportTest, RefusalsBeforeAnyRequest) {
  HTTPOptions disabled = ImportLoopback();
  disabled.disable = true;
  Request req;
  req.job_dir = dir_;
  req.http.url = "http://private.test/data.geojson";
  Outcome off = HTTP(disabled).Materialize(kImportCtx, req);
  EXPECT_EQ(off.error->message(), "HTTP/API import is not enabled.");
  Outcome priv = HTTP(ImportLoopback()).Materialize(kImportCtx, req);
  EXPECT_EQ(priv.error->code(), "url_not_allowed");
  auto probe = HTTP(ImportLoopback()).Probe(kImportCtx, req.http);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().code(), "url_not_allowed");
}

// The first case shows content_type keeping its parameters and the disposition's name winning over
// the URL. The second shows counted bytes when no length is sent. The third shows the fallback
// name for an unknown type.
TEST(HTTPProbeTest, ReportsWhatAnImportWouldSee) {
  HTTP http(ImportLoopback(100));
  struct Case {
    std::string path;
    int status;
    const char* type;
    int64_t size;
    const char* filename;
  } cases[] = {
      {"/bytes?n=40&type=application/geo%2Bjson%3B%20charset=utf-8&disposition="
       "attachment%3B%20filename%3Ddata.gpkg",
       200, "application/geo+json; charset=utf-8", 40, "data.gpkg"},
      {"/bytes?n=30&nolength=1&type=application/zip", 200, "application/zip", 30, "bytes.zip"},
      {"/bytes?n=5&type=application/x-unknown", 200, "application/x-unknown", 5, "response.bin"},
  };
  for (const auto& tc : cases) {
    HTTPRequest req;
    req.url = ImportPeer().Plain(tc.path, "peer.test");
    auto p = http.Probe(kImportCtx, req);
    ASSERT_TRUE(p) << tc.path << ": " << p.error().Text();
    EXPECT_EQ(p->status_code, tc.status) << tc.path;
    EXPECT_EQ(p->content_type, tc.type) << tc.path;
    EXPECT_EQ(p->size, tc.size) << tc.path;
    EXPECT_EQ(p->filename, tc.filename) << tc.path;
  }
}

// A 404 with a short body gives the status error. A 500 whose 101-byte body exceeds cap 100 gives
// "download_too_large" instead.
TEST(HTTPProbeTest, StatusIsJudgedAfterTheBody) {
  HTTP http(ImportLoopback(100));
  HTTPRequest req;
  req.url = ImportPeer().Plain("/status?code=404&body=gone", "peer.test");
  auto missing = http.Probe(kImportCtx, req);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Request failed: HTTP 404 Not Found");
  req.url = ImportPeer().Plain("/status?code=500&body=" + std::string(101, 'x'), "peer.test");
  auto big = http.Probe(kImportCtx, req);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code(), "download_too_large");
}

// In roads, the charset is stripped and 1536 / 1024 gives 1.5 KB. In empty, size 0 and the
// fallback name leave only the status line. In odd, 299 has no reason phrase and the
// Content-Type's media part is empty, so the value is shown as given.
TEST(HTTPProbeTest, MessageAndSizes) {
  HTTPProbe roads{200, "application/geo+json; charset=utf-8", 1536, "roads.geojson"};
  EXPECT_EQ(HTTPProbeMessage(&roads),
            "Connected\n\nHTTP 200 OK\nContent-Type: application/geo+json\nSize: 1.5 KB\n"
            "Filename: roads.geojson");
  HTTPProbe empty{204, "", 0, "response.bin"};
  EXPECT_EQ(HTTPProbeMessage(&empty), "Connected\n\nHTTP 204 No Content");
  HTTPProbe odd{299, "; x=1", 3, ""};
  EXPECT_EQ(HTTPProbeMessage(&odd), "Connected\n\nHTTP 299\nContent-Type: ; x=1\nSize: 3 B");
  EXPECT_EQ(HTTPProbeMessage(nullptr), "Connected");

  struct Case {
    int64_t bytes;
    const char* text;
  } sizes[] = {{-1, ""},           {1023, "1023 B"},       {1024, "1.0 KB"},
               {10240, "10 KB"},   {1048575, "1024 KB"},   {1048576, "1.0 MB"},
               {3145728, "3.0 MB"}, {10485760, "10 MB"},   {2560, "2.5 KB"},
               {10752, "10 KB"}};  // 10.5 rounds to even
  for (const auto& tc : sizes) EXPECT_EQ(FormatHTTPSize(tc.bytes), tc.text) << tc.bytes;
  EXPECT_EQ(MimeMedia(" text/csv ; charset=x"), "text/csv");
  EXPECT_EQ(MimeMedia(";x"), "");
}

}  // namespace
}  // namespace mirelo::importers
