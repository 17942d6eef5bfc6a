// The credentialed HTTP download that the STAC and CKAN imports share, and
// how those imports name files and word download failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "httpc/test_peer.h"
#include "importers/ckan.h"
#include "importers/http.h"
#include "importers/stac.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

// Created on first use and kept for the whole test binary, because case lists build their URLs
// from it. The environment below deletes it after the last test.
httpc::testing::Peer& DownloadPeer() {
  static auto* peer = new httpc::testing::Peer();
  return *peer;
}

// gtest runs a global environment's TearDown once, after all tests, and that is where the shared
// peer is released.
class DownloadPeerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { delete &DownloadPeer(); }
};
// Registering during static initialisation hands ownership of the environment to gtest; the
// returned pointer is never read.
[[maybe_unused]] auto* const kDownloadEnv =
    ::testing::AddGlobalTestEnvironment(new DownloadPeerEnvironment);

HTTPOptions LoopbackHTTP(int64_t max_bytes = 0) {
  HTTPOptions o;
  o.max_bytes = max_bytes;
  o.connect_timeout = std::chrono::milliseconds(2000);
  auto lookup = httpc::testing::TableLookup({{"private.test", {"10.0.0.5"}}});
  o.guard = [lookup](const ctx::Context& c,
                     const std::string& host) -> mirelo::Result<std::vector<security::IP>> {
    std::string name = strx::Lower(host);
    if (name == "peer.test" || name == "other.test") {
      return std::vector<security::IP>{security::IP::V4(127, 0, 0, 1)};
    }
    return security::ResolvePublicIPs(c, host, lookup);
  };
  return o;
}

// Runs a download into a scratch file and returns its bytes with the result.
struct Downloaded {
  mirelo::Result<HTTPFetched> result;
  std::string bytes;
};

// Download writes through the descriptor, so the stream is flushed and rewound before the bytes
// are read back. The tmpfile is removed on fclose.
Downloaded Fetch(const HTTP& http, const HTTPRequest& req) {
  FILE* f = std::tmpfile();
  Downloaded out{http.Download(ctx::Context::Background(), req, ::fileno(f)), ""};
  std::fflush(f);
  std::rewind(f);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.bytes.append(buf, n);
  std::fclose(f);
  return out;
}

// Builds an api_key request whose key goes out in the X-CKAN-API-Key header, plus one configured
// header, so the receiving end can be checked for both.
HTTPRequest Keyed(const std::string& url) {
  HTTPRequest r;
  r.url = url;
  r.auth_type = "api_key";
  r.api_key_name = "X-CKAN-API-Key";
  r.password = "tok-5551";
  r.headers = {{"X-Trace", "t1"}};
  return r;
}

// Returns a peer URL whose /loc endpoint redirects to the escaped target.
std::string Redirect(const std::string& to) {
  return DownloadPeer().Plain("/loc?to=" + security::QueryEscape(to), "peer.test");
}

// The echo endpoint reports the headers it received under lower-case names. The cases show that
// the host comparison ignores case, since "PEER.test" keeps the key. A hop to other.test drops
// both the key and the configured header. Authorization is never sent, because the auth type is
// api_key.
TEST(CredentialedDownload, KeysAndConfiguredHeadersStayOnTheOrigin) {
  HTTP http(LoopbackHTTP());
  struct Case {
    const char* name;
    std::string url;
    bool kept;
  } cases[] = {
      {"direct", DownloadPeer().Plain("/echo", "peer.test"), true},
      {"redirect on the host", Redirect(DownloadPeer().Plain("/echo", "PEER.test")), true},
      {"redirect to another host", Redirect(DownloadPeer().Plain("/echo", "other.test")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Downloaded d = Fetch(http, Keyed(c.url));
    ASSERT_TRUE(d.result) << d.result.error().Text();
    nlohmann::json seen = nlohmann::json::parse(d.bytes)["headers"];
    EXPECT_EQ(seen.contains("x-ckan-api-key"), c.kept);
    EXPECT_EQ(seen.contains("x-trace"), c.kept);
    EXPECT_FALSE(seen.contains("authorization"));
  }
}

TEST(CredentialedDownload, RedirectsAreBoundedAndGuarded) {
  HTTP http(LoopbackHTTP());
  // /redirect/5 needs five hops, which the client refuses as too many.
  Downloaded five = Fetch(http, Keyed(DownloadPeer().Plain("/redirect/5", "peer.test")));
  ASSERT_FALSE(five.result);
  EXPECT_EQ(five.result.error().message(), "Too many redirects.");
  Downloaded priv = Fetch(http, Keyed(Redirect("http://private.test/x")));
  ASSERT_FALSE(priv.result);
  EXPECT_EQ(priv.result.error().message(), "The redirect target is not allowed.");
}

// The cap here is 100 bytes. A 101-byte body fails whether or not the response declares its
// length, and exactly 100 bytes without a length succeeds, so the limit is inclusive. Status 599
// has no standard reason phrase and is worded as "Error".
TEST(CredentialedDownload, StatusAndSizeFailures) {
  HTTP http(LoopbackHTTP(100));
  struct Case {
    std::string path;
    const char* code;
    const char* message;
  } cases[] = {
      {"/status?code=404", "download_failed", "Request failed: HTTP 404 Not Found"},
      {"/status?code=599", "download_failed", "Request failed: HTTP 599 Error"},
      {"/bytes?n=101", "download_too_large", "The remote file exceeds the maximum allowed size."},
      {"/bytes?n=101&nolength=1", "download_too_large",
       "The remote file exceeds the maximum allowed size."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Downloaded d = Fetch(http, Keyed(DownloadPeer().Plain(c.path, "peer.test")));
    ASSERT_FALSE(d.result);
    EXPECT_EQ(d.result.error().code(), c.code);
    EXPECT_EQ(d.result.error().message(), c.message);
  }
  Downloaded exact = Fetch(http, Keyed(DownloadPeer().Plain("/bytes?n=100&nolength=1", "peer.test")));
  ASSERT_TRUE(exact.result) << exact.result.error().Text();
  EXPECT_EQ(exact.bytes.size(), 100u);
}

// Each case breaks one header rule and keeps the rest of Keyed's request, and every refusal uses
// the code invalid_parameter. The two Authorization cases get different advice depending on
// whether the name came from headers or from api_key_name.
TEST(CredentialedDownload, RequestsThatCannotBeSentSafely) {
  HTTP http(LoopbackHTTP());
  const std::string url = DownloadPeer().Plain("/echo", "peer.test");
  struct Case {
    const char* name;
    std::vector<HTTPPair> headers;
    const char* api_key_name;
    const char* message;
  } cases[] = {
      {"host header", {{"Host", "x"}}, "k", "That header cannot be set."},
      {"name with a space", {{"X Bad", "x"}}, "k", "A header name is not valid."},
      {"custom authorization", {{"authorization", "x"}}, "k",
       "Do not set Authorization in headers. Use Authentication instead."},
      {"value that splits the block", {{"X-Ok", "a\r\nX-Evil: 1"}}, "k",
       "A header value is not valid."},
      {"key named authorization", {}, "Authorization",
       "Do not set Authorization in headers. Use Bearer Token authentication instead."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPRequest r = Keyed(url);
    r.headers = c.headers;
    r.api_key_name = c.api_key_name;
    Downloaded d = Fetch(http, r);
    ASSERT_FALSE(d.result);
    EXPECT_EQ(d.result.error().code(), "invalid_parameter");
    EXPECT_EQ(d.result.error().message(), c.message);
  }
}

TEST(PublicDataImports, AssetDownloadFailures) {
  auto refused = [](int status) {
    return encerr::Error::New("download_failed", "Request failed: HTTP " + std::to_string(status),
                              {{"status", status}});
  };
  const char* signed_link = "https://h.test/a.tif?X-Amz-Signature=abc";
  EXPECT_EQ(MapAssetDownloadError(refused(403), "pw-1234", signed_link).code(),
            "stac_access_denied");
  EXPECT_EQ(MapAssetDownloadError(refused(403), "pw-1234", signed_link).message(),
            "The asset could not be downloaded. It may have expired.");
  EXPECT_EQ(MapAssetDownloadError(refused(500), "pw-1234", signed_link).code(), "download_failed");
  EXPECT_EQ(MapAssetDownloadError(refused(403), "pw-1234", "https://h.test/a.tif").code(),
            "download_failed");
  encerr::Error leaky = encerr::Error::New("url_unreachable", "no pw-1234 here",
                                           {{"url", "https://h.test/a?key=pw-1234"}});
  encerr::Error shown = MapAssetDownloadError(leaky, "pw-1234", "https://h.test/a");
  EXPECT_EQ(shown.message(), "no *** here");
  EXPECT_EQ(shown.details()["url"], "https://h.test/a");
  EXPECT_EQ(MapAssetDownloadError(encerr::Error::New("x", "pwd here"), "pwd", "").message(),
            "pwd here");
}

// A Content-Disposition filename wins even without an extension. Otherwise a STAC asset name with
// an extension is kept, while one without ("cog") yields the URL's last segment plus the
// content-type extension: scene.tif. For CKAN, the resource name gets the format's extension, an
// empty name falls back to the URL segment "export", and a name already ending in .csv is kept.
TEST(PublicDataImports, FileNames) {
  auto url = [](const char* s) { return *security::ParseURL(s); };
  security::URL tif = url("https://h.test/files/scene");
  EXPECT_EQ(ChooseSTACFilename("attachment; filename=\"scene\"", &tif, "image/tiff", "", "a.tif"),
            "scene");
  EXPECT_EQ(ChooseSTACFilename("", &tif, "", "", "roads.tif"), "roads.tif");
  EXPECT_EQ(ChooseSTACFilename("", &tif, "image/tiff", "", "cog"), "scene.tif");

  security::URL exp = url("https://h.test/api/export");
  EXPECT_EQ(ChooseCKANFilename("", &exp, "", "", "roads", "GeoJSON"), "roads.geojson");
  EXPECT_EQ(ChooseCKANFilename("", &exp, "", "", "", "GeoJSON"), "export.geojson");
  EXPECT_EQ(ChooseCKANFilename("attachment; filename=a.csv", &exp, "", "", "roads", "GeoJSON"),
            "a.csv");
  EXPECT_EQ(ChooseCKANFilename("", &exp, "text/csv", "", "Roads.csv", "CSV"), "Roads.csv");
}

}  // namespace
}  // namespace mirelo::importers
