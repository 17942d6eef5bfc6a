// URL imports that follow refused redirects, overrun, leak user info or litter.
#include "importers/url.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "httpc/test_peer.h"
#include "importers/upload.h"

namespace mirelo::importers {
namespace {

namespace fs = std::filesystem;
using httpc::testing::Peer;

Peer& SharedPeer() {
  static Peer* peer = new Peer();
  return *peer;
}

class PeerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { delete &SharedPeer(); }
};
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PeerEnvironment);

// The loopback peer counts as public; every other name goes through the
// real strict guard over a fixed name table.
httpc::DialGuard TestGuard() {
  auto lookup = httpc::testing::TableLookup({{"private.test", {"10.0.0.5"}},
                                             {"mixed.test", {"93.184.216.34", "127.0.0.1"}}});
  return [lookup](const ctx::Context& c,
                  const std::string& host) -> mirelo::Result<std::vector<security::IP>> {
    if (host == "127.0.0.1") return std::vector<security::IP>{security::IP::V4(127, 0, 0, 1)};
    return security::ResolvePublicIPs(c, host, lookup);
  };
}

URLOptions TestOptions() {
  URLOptions o;
  o.guard = TestGuard();
  o.connect_timeout = std::chrono::milliseconds(2000);
  return o;
}

std::string Q(const std::string& s) { return security::QueryEscape(s); }

nlohmann::json PeerLog() {
  httpc::Options o;
  o.guard = httpc::TrustedGuard();
  httpc::Request r;
  r.url = SharedPeer().Plain("/_log");
  auto resp = httpc::Client(o).Do(ctx::Context::Background(), r);
  EXPECT_TRUE(resp);
  return nlohmann::json::parse(resp->body);
}

void ResetPeerLog() {
  httpc::Options o;
  o.guard = httpc::TrustedGuard();
  httpc::Request r;
  r.url = SharedPeer().Plain("/_reset");
  EXPECT_TRUE(httpc::Client(o).Do(ctx::Context::Background(), r));
}

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("url-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ResetPeerLog();
  }
  void TearDown() override { fs::remove_all(dir_); }

  Request Req(const std::string& url) const {
    Request r;
    r.job_dir = dir_.string();
    r.url = url;
    return r;
  }
  std::vector<std::string> Input() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "input", ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string input_dir() const { return (dir_ / "input").string(); }

  fs::path dir_;
};

using URLImportTest = JobTest;

TEST_F(URLImportTest, DownloadsNamesAndIdentifies) {
  URL url(TestOptions());
  std::string body = R"({"type":"FeatureCollection","features":[]})";
  Request req = Req(SharedPeer().Plain("/bytes?n=" + std::to_string(body.size()) +
                                       "&fill=" + Q(body) + "&type=" + Q(" application/json ")));
  Outcome out = url.Materialize(ctx::Context::Background(), req);
  ASSERT_TRUE(out.ok()) << out.error->Text();
  EXPECT_EQ(Input(), std::vector<std::string>{"bytes.geojson"});
  EXPECT_EQ(out.result->origin.kind, "url");
  EXPECT_EQ(out.result->origin.url, SharedPeer().Plain("/bytes"));
  EXPECT_EQ(out.result->origin.content_type, "application/json");
  EXPECT_EQ(out.result->info->format, "GeoJSON");
  EXPECT_EQ(out.result->info->size, static_cast<int64_t>(body.size()));

  // The same address again gets a numbered name but is identified under
  // the unnumbered one.
  Outcome again = url.Materialize(ctx::Context::Background(), req);
  ASSERT_TRUE(again.ok()) << again.error->Text();
  EXPECT_EQ(Input(), (std::vector<std::string>{"bytes-2.geojson", "bytes.geojson"}));
  EXPECT_EQ(again.result->info->filename, "bytes.geojson");
  EXPECT_EQ(again.result->info->source_path, input_dir() + "/bytes-2.geojson");

  auto log = PeerLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["headers"]["user-agent"], "Mirelo-Transform/1.0");
  EXPECT_EQ(log[0]["headers"]["accept"], "*/*");
  EXPECT_FALSE(log[0]["headers"].contains("range"));
}

TEST_F(URLImportTest, DispositionNameAndPartialResult) {
  URL url(TestOptions());
  Outcome out = url.Materialize(
      ctx::Context::Background(),
      Req(SharedPeer().Plain("/bytes?n=9&fill=x&disposition=" + Q("attachment; filename=notes"))));
  // Saved but not recognised: a partial result beside the error.
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->code(), "unsupported_format");
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->info->filename, "notes");
  EXPECT_EQ(out.result->info->size, 9);
  EXPECT_EQ(out.result->info->source_path, input_dir() + "/notes");
  EXPECT_EQ(out.result->info->format, "");
  EXPECT_EQ(Input(), std::vector<std::string>{"notes"});
}

TEST_F(URLImportTest, UserInfoOnlyOnFirstRequestAndNeverInOrigin) {
  URL url(TestOptions());
  std::string target = "/bytes?n=2&fill=" + Q("[]");
  std::string address = "http://alice:s3cret@127.0.0.1:" + std::to_string(SharedPeer().plain_port()) +
                        "/loc?to=" + Q(target) + "&token=abc";
  Outcome out = url.Materialize(ctx::Context::Background(), Req(address));
  ASSERT_TRUE(out.ok()) << out.error->Text();
  EXPECT_EQ(out.result->origin.url, SharedPeer().Plain("/loc"));
  auto log = PeerLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["headers"]["authorization"], "Basic YWxpY2U6czNjcmV0");
  EXPECT_FALSE(log[1]["headers"].contains("authorization"));
}

TEST_F(URLImportTest, RedirectLimit) {
  URL url(TestOptions());
  Outcome four = url.Materialize(ctx::Context::Background(), Req(SharedPeer().Plain("/redirect/4")));
  // "done" is text without an extension: saved, not identified.
  ASSERT_TRUE(four.result) << four.error->Text();
  EXPECT_EQ(four.error->code(), "unsupported_format");

  fs::remove_all(dir_ / "input");
  Outcome five = url.Materialize(ctx::Context::Background(), Req(SharedPeer().Plain("/redirect/5")));
  ASSERT_FALSE(five.ok());
  EXPECT_FALSE(five.result);
  EXPECT_EQ(five.error->code(), "url_redirect_not_allowed");
  EXPECT_EQ(five.error->message(), "Too many redirects.");
  EXPECT_TRUE(Input().empty());
}

TEST_F(URLImportTest, RefusedRedirectTargets) {
  const int port = SharedPeer().plain_port();
  struct Case {
    const char* name;
    std::string to;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"private address", "http://private.test:" + std::to_string(port) + "/bytes?n=1",
       "url_redirect_not_allowed", "The redirect target is not allowed."},
      {"public and private address", "http://mixed.test:" + std::to_string(port) + "/bytes?n=1",
       "url_redirect_not_allowed", "The redirect target is not allowed."},
      {"ftp", "ftp://127.0.0.1/file.zip", "url_redirect_not_allowed",
       "The redirect target is not allowed."},
      {"map service", "http://127.0.0.1:" + std::to_string(port) + "/arcgis/x/MapServer/0",
       "unsupported_source", "This URL is an ArcGIS MapServer, not a downloadable file."},
      {"unknown name", "http://nowhere.test/x", "url_unreachable", "The URL could not be reached."},
  };
  URL url(TestOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = url.Materialize(ctx::Context::Background(),
                                  Req(SharedPeer().Plain("/loc?to=" + Q(c.to))));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code(), c.code);
    EXPECT_EQ(out.error->message(), c.message);
    EXPECT_FALSE(out.result);
    EXPECT_TRUE(Input().empty());
  }
  Outcome map = url.Materialize(
      ctx::Context::Background(),
      Req(SharedPeer().Plain("/loc?to=" + Q("/arcgis/x/MapServer/0"))));
  EXPECT_EQ(map.error->details()["kind"], "mapserver");
}

TEST_F(URLImportTest, SizeCapAtTheByte) {
  URLOptions o = TestOptions();
  o.max_bytes = 100;
  URL url(o);
  struct Case {
    int n;
    bool sized;
    bool ok;
  };
  for (Case c : {Case{100, true, true}, Case{101, true, false}, Case{100, false, true},
                 Case{101, false, false}}) {
    SCOPED_TRACE(std::to_string(c.n) + (c.sized ? " sized" : " unsized"));
    fs::remove_all(dir_ / "input");
    std::string path = "/bytes?n=" + std::to_string(c.n) + "&fill=" + Q("[") +
                       (c.sized ? "" : "&nolength=1");
    Outcome out = url.Materialize(ctx::Context::Background(), Req(SharedPeer().Plain(path)));
    if (c.ok) {
      ASSERT_TRUE(out.result);
      EXPECT_EQ(out.result->info->size, c.n);
      continue;
    }
    ASSERT_TRUE(out.error);
    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.error->code(), "download_too_large");
    EXPECT_EQ(out.error->message(), "The remote file exceeds the maximum allowed size.");
    EXPECT_EQ(out.error->details()["max_bytes"], 100);
    EXPECT_TRUE(Input().empty());
  }
}

TEST_F(URLImportTest, FailuresLeaveNoFile) {
  struct Case {
    const char* name;
    std::string path;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds cancel_after;  // zero: not cancelled
    std::string code;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"not found", "/status?code=404", milliseconds(0), milliseconds(0), "download_failed"},
      {"not modified", "/status?code=304", milliseconds(0), milliseconds(0), "download_failed"},
      {"reset", "/reset", milliseconds(0), milliseconds(0), "url_unreachable"},
      {"deadline mid-body", "/stall?ms=3000", milliseconds(300), milliseconds(0), "url_timeout"},
      {"cancelled mid-body", "/stall?ms=3000", milliseconds(0), milliseconds(300),
       "url_unreachable"},
      {"cancelled before headers", "/sleep?ms=3000", milliseconds(0), milliseconds(300),
       "url_unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    URLOptions o = TestOptions();
    o.download_timeout = c.timeout;
    URL url(o);
    ctx::Context parent = ctx::Context::Background().WithCancel();
    std::thread canceller;
    if (c.cancel_after.count() > 0) {
      canceller = std::thread([parent, d = c.cancel_after] {
        std::this_thread::sleep_for(d);
        parent.Cancel();
      });
    }
    Outcome out = url.Materialize(parent, Req(SharedPeer().Plain(c.path)));
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code(), c.code) << out.error->message();
    EXPECT_FALSE(out.result);
    EXPECT_TRUE(Input().empty());
  }
  // A certificate that does not verify is unreachable, not a time-out.
  Outcome tls = URL(TestOptions()).Materialize(ctx::Context::Background(),
                                               Req(SharedPeer().TLS("/bytes?n=1", "127.0.0.1")));
  ASSERT_TRUE(tls.error);
  EXPECT_EQ(tls.error->code(), "url_unreachable");
  EXPECT_TRUE(Input().empty());
}

TEST_F(URLImportTest, RefusedBeforeAnyRequest) {
  const std::string port = std::to_string(SharedPeer().plain_port());
  struct Case {
    const char* name;
    URLOptions options;
    std::string url;
    std::string code;
    std::string message;
  };
  URLOptions real;  // the server's own guard
  const Case cases[] = {
      {"loopback under the real guard", real, "http://127.0.0.1:" + port + "/bytes?n=1",
       "url_not_allowed",
       "This URL points to a private or local network address and cannot be imported."},
      {"public and private address", TestOptions(), "http://mixed.test:" + port + "/bytes?n=1",
       "url_not_allowed",
       "This URL points to a private or local network address and cannot be imported."},
      {"feature service", TestOptions(), "http://127.0.0.1:" + port + "/x/featureserver/0",
       "unsupported_source",
       "This URL is an ArcGIS FeatureServer, not a downloadable file. Use FeatureServer import."},
      {"wfs query", TestOptions(), "http://127.0.0.1:" + port + "/ows?Service=WFS",
       "unsupported_source",
       "This URL is a WFS or OGC API Features service, not a downloadable file. Use the OGC "
       "Features source."},
      {"ftp", TestOptions(), "ftp://127.0.0.1/x.zip", "invalid_url",
       "Only http and https URLs can be imported."},
      {"blank", TestOptions(), "  ", "invalid_url", "A dataset URL is required."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = URL(c.options).Materialize(ctx::Context::Background(), Req(c.url));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code(), c.code);
    EXPECT_EQ(out.error->message(), c.message);
    EXPECT_FALSE(fs::exists(dir_ / "input"));
  }
  EXPECT_TRUE(PeerLog().empty());

  Request no_dir = Req(SharedPeer().Plain("/bytes?n=1"));
  no_dir.job_dir.clear();
  Outcome out = URL(TestOptions()).Materialize(ctx::Context::Background(), no_dir);
  EXPECT_EQ(out.error->code(), "internal_error");
}

using URLProbeTest = JobTest;

TEST_F(URLProbeTest, HeadThenRangedGet) {
  URL url(TestOptions());
  auto ok = url.Probe(ctx::Context::Background(), SharedPeer().Plain("/status?code=206&head=405"));
  ASSERT_TRUE(ok) << ok.error().Text();
  auto log = PeerLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "HEAD");
  EXPECT_EQ(log[1]["method"], "GET");
  EXPECT_EQ(log[1]["headers"]["range"], "bytes=0-0");
  EXPECT_EQ(log[1]["headers"]["user-agent"], "Mirelo-Transform/1.0");

  ResetPeerLog();
  EXPECT_TRUE(url.Probe(ctx::Context::Background(), SharedPeer().Plain("/bytes?n=10")));
  EXPECT_EQ(PeerLog().size(), 1u);

  auto missing = url.Probe(ctx::Context::Background(), SharedPeer().Plain("/status?code=404"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "download_failed");
  EXPECT_EQ(missing.error().message(), "The remote file could not be downloaded.");
}

TEST_F(URLProbeTest, RefusedRedirectFallsBackToGet) {
  URL url(TestOptions());
  std::string to = "http://private.test:" + std::to_string(SharedPeer().plain_port()) + "/x";
  auto err = url.Probe(ctx::Context::Background(), SharedPeer().Plain("/loc?to=" + Q(to)));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().code(), "url_redirect_not_allowed");
  auto log = PeerLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["method"], "GET");

  URLOptions off = TestOptions();
  off.disable = true;
  auto disabled = URL(off).Probe(ctx::Context::Background(), SharedPeer().Plain("/bytes"));
  EXPECT_EQ(disabled.error().message(), "URL import is not enabled.");
}

class FailingBody : public httpc::BodySource {
 public:
  mirelo::Result<size_t> Read(char* buf, size_t n) override {
    if (sent_) return Fail(encerr::Error("connection reset by peer"));
    sent_ = true;
    size_t k = std::min<size_t>(n, 3);
    std::memcpy(buf, "abc", k);
    return k;
  }

 private:
  bool sent_ = false;
};

using UploadTest = JobTest;

TEST_F(UploadTest, SavesUnderSanitisedNameIdentifiesByGivenName) {
  struct Case {
    const char* name;
    const char* filename;
    const char* stored;
    std::string code;  // empty: identified
  };
  const Case cases[] = {
      {"parent segments", "../../evil/roads.geojson", "roads.geojson", ""},
      {"nothing usable", "...", "upload", "unsupported_format"},
      {"no extension", "roads", "roads", "unsupported_format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = Req("");
    req.filename = c.filename;
    req.body = httpc::BytesBody(R"({"type":"FeatureCollection","features":[]})");
    Outcome out = Upload().Materialize(ctx::Context::Background(), req);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->origin.kind, "upload");
    EXPECT_EQ(out.result->info->source_path, input_dir() + "/" + c.stored);
    EXPECT_TRUE(fs::exists(input_dir() + "/" + c.stored));
    EXPECT_EQ((fs::status(input_dir() + "/" + c.stored).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    if (c.code.empty()) {
      EXPECT_TRUE(out.ok()) << out.error->Text();
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->code(), c.code);
      EXPECT_EQ(out.result->info->filename, c.filename);
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "evil"));
}

TEST_F(UploadTest, Refusals) {
  Request none = Req("");
  none.job_dir.clear();
  Outcome out = Upload().Materialize(ctx::Context::Background(), none);
  EXPECT_EQ(out.error->code(), "invalid_parameter");
  EXPECT_EQ(out.error->message(), "A file is required.");

  none.body = httpc::BytesBody("x");
  out = Upload().Materialize(ctx::Context::Background(), none);
  EXPECT_EQ(out.error->code(), "internal_error");

  Request broken = Req("");
  broken.filename = "a.csv";
  broken.body = std::make_shared<FailingBody>();
  out = Upload().Materialize(ctx::Context::Background(), broken);
  EXPECT_EQ(out.error->code(), "unreadable_dataset");
  EXPECT_EQ(out.error->message(), "The upload could not be saved.");
  EXPECT_FALSE(out.result);
}

}  // namespace
}  // namespace mirelo::importers
