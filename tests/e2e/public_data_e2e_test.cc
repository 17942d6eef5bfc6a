// STAC and CKAN imports through the built program, against the fakes of
// tests/fakes in a private network: the server reaches them on a public
// looking address through the real guard, never through a setting.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_server.h"
#include "support/http_client.h"
#include "support/private_network.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarvel_testing::HttpConn;
using quarvel_testing::HttpReply;

// Starts the STAC and CKAN fakes as python3 children on the public-looking test address, plus the
// built server, once per suite, then drives the STAC and CKAN browse and import endpoints as the
// admin, with a second member bob for ownership checks. A one-band 8 by 8 GeoTIFF made with
// gdal_create is handed to the STAC fake as its raster asset, and the server's download limit is
// lowered so the fake's big resource is refused. Each fake reports the requests it got at /_log,
// which Log fetches to check what the server actually sent. Post fails any test whose reply
// contains the CKAN token.
constexpr char kAdmin[] = "admin";
constexpr char kFirstPassword[] = "first-secret-1";
constexpr char kPassword[] = "second-secret-22";
constexpr char kBob[] = "bob";
constexpr char kBobPassword[] = "bob-secret-333";
// Sent as the secret in CKAN and STAC calls; replies, fake logs and the server log are searched
// for this exact text.
constexpr char kToken[] = "ckan-token-4711";

// A fake started with its listening address; prints its port(s) first.
struct Fake {
  // Stays -1 until Start forks, so Stop leaves a fake that never started alone.
  pid_t pid = -1;
  std::vector<int> ports;
  // Forks and execs args[0] with stdout piped back, reads the child's first line byte by byte up
  // to '\n' and parses it as whitespace-separated ports, so "40001 40002" gives {40001, 40002}.
  // The child keeps running until Stop. If it exits or prints nothing first, ports stays empty and
  // the assertion names the script in args[1].
  void Start(const std::vector<std::string>& args) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid = ::fork();
    // In the child, stdout becomes the pipe's write end; execvp searches PATH for args[0], and
    // _exit(127) ends the child without running the parent's cleanup when exec fails.
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::vector<char*> argv;
      // execvp takes non-const char pointers; args outlives the call, so the pointers stay valid
      // until exec replaces the process.
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    // Reading stops at the first non-number, so trailing text on the line is ignored.
    std::istringstream in(line);
    for (int p; in >> p;) ports.push_back(p);
    ASSERT_FALSE(ports.empty()) << "fake did not start: " << args[1];
  }
  // SIGTERM is followed by waitpid so the fake is reaped before the suite exits.
  void Stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

class PublicDataE2ETest : public ::testing::Test {
 protected:
  // Both fake hostnames map to the one public-looking address; the fakes are told to bind it with
  // port 0 so each reports the free port it got.
  static void SetUpTestSuite() {
    *skip_ = quarvel_testing::EnterPrivateNetwork(
        {{"stac.test", quarvel_testing::kPublicTestAddress},
         {"ckan.test", quarvel_testing::kPublicTestAddress}});
    if (!skip_->empty()) return;
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("quarvel-public-data-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    // A one-band 8x8 GeoTIFF in EPSG:4326 spanning 0..1 degrees with every pixel 7; the raster
    // import later expects width 8.
    const std::string tif = (*dir_ / "scene.tif").string();
    int rc = 0;
    quarvel_testing::Shell("gdal_create -of GTiff -outsize 8 8 -bands 1 -burn 7 -a_srs EPSG:4326 "
                           "-a_ullr 0 1 1 0 " + tif + " 2>&1",
                           &rc);
    ASSERT_EQ(rc, 0) << "gdal_create failed";
    const std::string fakes = std::string(QUARVEL_SOURCE_DIR) + "/tests/fakes/";
    stac_.Start({"python3", fakes + "stac.py", quarvel_testing::kPublicTestAddress, "0", tif});
    ckan_.Start({"python3", fakes + "ckan.py", quarvel_testing::kPublicTestAddress, "0", "0"});

    port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(dir_->string(), port_, kAdmin, kFirstPassword);
    // Caps URL downloads at 1048576 bytes; the big CKAN resource exceeds it, and the error details
    // must echo this number.
    env["MIRELO_URL_DOWNLOAD_MAX_BYTES"] = "1048576";
    log_ = new std::string((*dir_ / "server.log").string());
    pid_ = quarvel_testing::SpawnServer(QUARVEL_BIN, dir_->string(),
                                        quarvel_testing::EnvLines(env), *log_);
    if (!quarvel_testing::WaitUntilReady(
            pid_, [] { return HttpConn(port_).ok(); }, std::chrono::seconds(60))) {
      FAIL() << "quarvel did not start serving; see " << *log_;
    }
    HttpConn c(port_);
    std::string first = SignIn(c, kAdmin, kFirstPassword);
    HttpReply changed = c.Do("POST", "/api/v1/auth/change-password", JSONHeaders(first),
                             json{{"current_password", kFirstPassword}, {"password", kPassword}}.dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
    admin_ = new std::string(SignIn(c, kAdmin, kPassword));
    // bob is a second member, used to show that saved sources answer 404 to anyone but their
    // owner.
    HttpReply bob = c.Do("POST", "/api/v1/auth/users", JSONHeaders(*admin_),
                         json{{"username", kBob}, {"password", kBobPassword},
                              {"display_name", "Bob"}, {"role", "member"}}.dump());
    ASSERT_EQ(bob.status / 100, 2) << bob.body;
    bob_ = new std::string(SignIn(c, kBob, kBobPassword));
  }

  static void TearDownTestSuite() {
    quarvel_testing::StopServer(pid_);
    stac_.Stop();
    ckan_.Stop();
    if (dir_ != nullptr) fs::remove_all(*dir_);
  }

  void SetUp() override {
    if (!skip_->empty()) GTEST_SKIP() << *skip_;
    ASSERT_GT(pid_, 0);
  }

  // Returns the name=value part of Set-Cookie cut at the first ';'; a refused login is recorded as
  // a failure but still returns what came back.
  static std::string SignIn(HttpConn& c, const char* user, const char* password) {
    HttpReply r = c.Do("POST", "/api/v1/auth/login", "Content-Type: application/json\r\n",
                       json{{"username", user}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.Header("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }
  static std::string JSONHeaders(const std::string& cookie) {
    return "Cookie: " + cookie + "\r\nContent-Type: application/json\r\n";
  }
  // Uses the admin session unless a cookie is given. Every reply body is scanned for kToken, so
  // each test also shows the token is never echoed.
  static HttpReply Post(const std::string& path, const json& body,
                        const std::string& cookie = "") {
    HttpConn c(port_);
    HttpReply r = c.Do("POST", path, JSONHeaders(cookie.empty() ? *admin_ : cookie), body.dump());
    EXPECT_EQ(r.body.find(kToken), std::string::npos) << path;
    return r;
  }
  static HttpReply Get(const std::string& path) {
    HttpConn c(port_);
    return c.Do("GET", path, JSONHeaders(*admin_), "");
  }
  // What the fake on that port has received.
  static json Log(int port) {
    // The log is fetched with curl straight from the fake on the bare test address, not through
    // the server; json::parse throws if the answer is not JSON.
    std::string out = quarvel_testing::Shell(std::string("curl -s http://") +
                                             quarvel_testing::kPublicTestAddress + ":" +
                                             std::to_string(port) + "/_log");
    return json::parse(out);
  }
  // Uses the stac.test name, which the private network maps to the fake's address, and the first
  // port the fake reported.
  static std::string STACRoot(const std::string& path = "/") {
    return "http://stac.test:" + std::to_string(stac_.ports[0]) + path;
  }
  // The portal address on the CKAN fake's first port; its second port appears in the log for
  // requests that reached it there.
  static std::string Portal() { return "http://ckan.test:" + std::to_string(ckan_.ports[0]); }
  static json Job(const HttpReply& r) {
    json body = r.JSON();
    return body.contains("job") ? body["job"] : body;
  }

  // Allocated up front because SetUp reads it for every test even when suite setup returned at
  // once.
  static inline std::string* skip_ = new std::string;
  static inline fs::path* dir_ = nullptr;
  static inline std::string* log_ = nullptr;
  static inline std::string* admin_ = nullptr;
  static inline std::string* bob_ = nullptr;
  static inline int port_ = 0;
  static inline pid_t pid_ = -1;
  // Static values built with pid -1, so TearDownTestSuite can stop them even when setup returned
  // early.
  static inline Fake stac_;
  static inline Fake ckan_;
};

// One item is imported through three assets: the vector 'data' asset must yield 3 features in both
// job and preview, the 'cog' asset a raster job 8 pixels wide from the generated GeoTIFF, and
// 'thumbnail' a refusal as not a data asset.
TEST_F(PublicDataE2ETest, STACAssetsBecomeCompletedJobsAndNonDataIsRefused) {
  json body = {{"url", STACRoot()}, {"collection", "roads"}, {"item", "roads-1"}, {"asset", "data"}};
  HttpReply vector = Post("/api/v1/import/stac", body);
  ASSERT_EQ(vector.status, 200) << vector.body;
  json job = Job(vector);
  EXPECT_EQ(job["status"], "completed") << vector.body;
  ASSERT_EQ(job["layers"].size(), 1u) << vector.body;
  EXPECT_EQ(job["layers"][0]["feature_count"], 3);
  HttpReply table = Get("/api/v1/jobs/" + job["id"].get<std::string>() + "/data-preview");
  ASSERT_EQ(table.status, 200) << table.body;
  EXPECT_EQ(table.JSON()["row_count"], 3) << table.body;

  body["asset"] = "cog";
  HttpReply raster = Post("/api/v1/import/stac", body);
  ASSERT_EQ(raster.status, 200) << raster.body;
  EXPECT_EQ(Job(raster)["status"], "completed") << raster.body;
  EXPECT_EQ(Job(raster)["width"], 8) << raster.body;

  body["asset"] = "thumbnail";
  HttpReply thumb = Post("/api/v1/import/stac", body);
  EXPECT_EQ(thumb.JSON()["error"]["code"], "invalid_stac") << thumb.body;
  EXPECT_EQ(thumb.JSON()["error"]["message"],
            "Select a data asset, not a thumbnail, overview, or metadata file.");
}

TEST_F(PublicDataE2ETest, PrivateRootsAreRefusedBeforeAnyRequest) {
  // A private-range and a loopback root must both come back as url_not_allowed rather than as a
  // connection failure.
  for (const char* root : {"http://10.0.0.5/", "http://127.0.0.1:9/"}) {
    HttpReply r = Post("/api/v1/import/stac", {{"url", root}, {"collection", "roads"},
                                               {"item", "roads-1"}, {"asset", "data"}});
    EXPECT_EQ(r.JSON()["error"]["code"], "url_not_allowed") << root << " " << r.body;
  }
}

TEST_F(PublicDataE2ETest, STACDraftConnects) {
  // The message carries the catalogue title the fake reports.
  HttpReply r = Post("/api/v1/sources/test", {{"type", "stac"}, {"configuration", {{"url", STACRoot()}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["message"], "Connected to Quarvel Test STAC.");
}

// The token must appear only as the x-ckan-api-key header on the download from the portal itself,
// never as an Authorization header; the fake logs header names in lowercase.
TEST_F(PublicDataE2ETest, CKANTokenGoesOnlyAsTheKeyHeaderToThePortal) {
  HttpReply r = Post("/api/v1/import/ckan", {{"url", Portal()}, {"auth_type", "api_token"},
                                             {"token", kToken}, {"package", "roads"},
                                             {"resource", "csv-res"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Job(r)["status"], "completed") << r.body;
  json download;
  // The last logged request for the CSV download is the one checked.
  for (const auto& e : Log(ckan_.ports[0])) {
    if (e["path"] == "/download/roads.csv") download = e;
  }
  ASSERT_FALSE(download.is_null());
  EXPECT_EQ(download["headers"]["x-ckan-api-key"], kToken);
  EXPECT_FALSE(download["headers"].contains("authorization"));

  // The other-port resource is served from the fake's second port; every logged request that
  // reached that port must lack the key header.
  HttpReply elsewhere = Post("/api/v1/import/ckan", {{"url", Portal()}, {"auth_type", "api_token"},
                                                     {"token", kToken}, {"package", "roads"},
                                                     {"resource", "other-port"}});
  ASSERT_EQ(elsewhere.status, 200) << elsewhere.body;
  for (const auto& e : Log(ckan_.ports[0])) {
    if (e["port"] == ckan_.ports[1]) {
      EXPECT_FALSE(e["headers"].contains("x-ckan-api-key"));
    }
  }
}

// The dump resource must be stored under the resource name with a .csv extension (Roads.csv). The
// oversized one fails with download_too_large, and no job input directory may keep big.csv or a
// file whose name starts with 'ckan-'.
TEST_F(PublicDataE2ETest, CKANDumpIsStoredAsCSVAndOversizedDownloadsLeaveNothing) {
  HttpReply dump = Post("/api/v1/import/ckan",
                        {{"url", Portal()}, {"package", "roads"}, {"resource", "ds-res"}});
  ASSERT_EQ(dump.status, 200) << dump.body;
  EXPECT_EQ(Job(dump)["status"], "completed") << dump.body;
  EXPECT_EQ(Job(dump)["filename"], "Roads.csv") << dump.body;

  HttpReply big = Post("/api/v1/import/ckan",
                       {{"url", Portal()}, {"package", "roads"}, {"resource", "big"}});
  EXPECT_EQ(big.JSON()["error"]["code"], "download_too_large") << big.body;
  EXPECT_EQ(big.JSON()["error"]["details"]["max_bytes"], 1048576) << big.body;
  // Jobs without an input directory are skipped.
  for (const auto& job : fs::directory_iterator(*dir_ / "data" / "jobs")) {
    if (!fs::exists(job.path() / "input")) continue;
    for (const auto& f : fs::directory_iterator(job.path() / "input")) {
      EXPECT_FALSE(f.path().filename().string().starts_with("ckan-")) << f.path();
      EXPECT_NE(f.path().filename(), "big.csv");
    }
  }
}

TEST_F(PublicDataE2ETest, SavedCKANSourceImportsByIdForItsOwnerOnly) {
  // The token is stored in the configuration's password field; the import names only source_id, so
  // the server must take address and token from the saved source.
  HttpReply created = Post("/api/v1/sources",
                           {{"name", "Portal"},
                            {"type", "ckan"},
                            {"configuration",
                             {{"url", Portal()}, {"auth_type", "api_token"}, {"password", kToken},
                              {"package", "roads"}, {"resource", "csv-res"}}}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.JSON()["id"];
  HttpReply mine = Post("/api/v1/import/ckan",
                        {{"source_id", id}, {"package", "roads"}, {"resource", "csv-res"}});
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(Job(mine)["status"], "completed") << mine.body;
  HttpReply theirs = Post("/api/v1/import/ckan",
                          {{"source_id", id}, {"package", "roads"}, {"resource", "csv-res"}}, *bob_);
  // bob gets 404 source_not_found for admin's source rather than a permission error.
  EXPECT_EQ(theirs.status, 404) << theirs.body;
  EXPECT_EQ(theirs.JSON()["error"]["code"], "source_not_found");
}

// The next links the fake hands out carry a paging token and a signature;
// the answers keep only what pages.
TEST_F(PublicDataE2ETest, STACBrowsingPagesWithCleanedNextLinks) {
  // An API key carried as the query parameter api_key; the next links must keep the fake's paging
  // token but drop its Signature and the key.
  const json keyed = {{"url", STACRoot()}, {"auth_type", "api_key"}, {"api_key_name", "api_key"},
                      {"api_key_in", "query"}, {"api_key", kToken}};
  HttpReply first = Post("/api/v1/import/stac/discover", keyed);
  ASSERT_EQ(first.status, 200) << first.body;
  json page = first.JSON();
  EXPECT_EQ(page["title"], "Quarvel Test STAC");
  ASSERT_EQ(page["collections"].size(), 1u) << first.body;
  EXPECT_EQ(page["collections"][0]["id"], "roads");
  const std::string next = page.value("next", "");
  EXPECT_NE(next.find("token=p2"), std::string::npos) << next;
  EXPECT_EQ(next.find("Signature"), std::string::npos) << next;
  EXPECT_EQ(next.find("api_key"), std::string::npos) << next;
  json again = keyed;
  again["next"] = next;
  HttpReply second = Post("/api/v1/import/stac/discover", again);
  ASSERT_EQ(second.status, 200) << second.body;
  ASSERT_EQ(second.JSON()["collections"].size(), 1u) << second.body;
  EXPECT_EQ(second.JSON()["collections"][0]["id"], "scenes");
  EXPECT_FALSE(second.JSON().contains("next")) << second.body;

  // The page size asked for: 20 for 0, at most 50.
  for (auto [limit, asked] : {std::pair{0, 20}, std::pair{500, 50}}) {
    // Tags failures with the limit sent, 0 or 500.
    SCOPED_TRACE(limit);
    json search = keyed;
    search["collection"] = "roads";
    search["limit"] = limit;
    HttpReply items = Post("/api/v1/import/stac/items", search);
    ASSERT_EQ(items.status, 200) << items.body;
    EXPECT_EQ(items.JSON()["returned"], 1) << items.body;
    EXPECT_EQ(items.JSON()["items"][0]["id"], "roads-1");
    json last;
    for (const auto& e : Log(stac_.ports[0])) {
      if (e["path"].get<std::string>().starts_with("/search")) last = e;
    }
    ASSERT_FALSE(last.is_null());
    // The fake may receive the limit in the query or in a JSON body, so both spellings are
    // accepted.
    const std::string sent = last["path"].get<std::string>() + last["body"].get<std::string>();
    EXPECT_TRUE(sent.find("\"limit\":" + std::to_string(asked)) != std::string::npos ||
                sent.find("limit=" + std::to_string(asked)) != std::string::npos)
        << sent;
    // Only the first round follows the next link, which must itself carry no Signature and lead to
    // roads-2.
    if (limit == 0) {
      json follow = keyed;
      follow["collection"] = "roads";
      follow["next"] = items.JSON().value("next", "");
      ASSERT_FALSE(follow["next"].get<std::string>().empty()) << items.body;
      EXPECT_EQ(follow["next"].get<std::string>().find("Signature"), std::string::npos);
      HttpReply more = Post("/api/v1/import/stac/items", follow);
      ASSERT_EQ(more.status, 200) << more.body;
      EXPECT_EQ(more.JSON()["items"][0]["id"], "roads-2") << more.body;
    }
  }

  json one = keyed;
  one["collection"] = "roads";
  one["item"] = "roads-1";
  HttpReply item = Post("/api/v1/import/stac/item", one);
  ASSERT_EQ(item.status, 200) << item.body;
  EXPECT_EQ(item.JSON()["returned"], 1);
  ASSERT_EQ(item.JSON()["items"].size(), 1u);
  EXPECT_EQ(item.JSON()["items"][0]["id"], "roads-1");
  // The single-item answer must not expose asset hrefs under /files/.
  EXPECT_EQ(item.body.find("/files/"), std::string::npos) << "no asset href: " << item.body;

  // Without a collection the single-item call is refused with invalid_parameter.
  one.erase("collection");
  HttpReply without = Post("/api/v1/import/stac/item", one);
  EXPECT_EQ(without.JSON()["error"]["code"], "invalid_parameter") << without.body;
  EXPECT_EQ(without.JSON()["error"]["message"], "Select a collection.");
  // The server's own log must not contain the key either.
  EXPECT_EQ(quarvel_testing::ReadFile(*log_).find(kToken), std::string::npos);
}

TEST_F(PublicDataE2ETest, CKANBrowsingFactsSearchAndPackage) {
  HttpReply facts = Post("/api/v1/import/ckan/discover", {{"url", Portal()}});
  ASSERT_EQ(facts.status, 200) << facts.body;
  EXPECT_EQ(facts.JSON()["title"], "Quarvel Test Portal") << facts.body;
  EXPECT_EQ(facts.JSON()["ckan_version"], "2.10.4");

  // Start -5 must come back as 0 and limit 500 as 50 rows, with the padded query trimmed enough to
  // find roads.
  HttpReply search = Post("/api/v1/import/ckan/search",
                          {{"url", Portal()}, {"q", " roads "}, {"start", -5}, {"limit", 500}});
  ASSERT_EQ(search.status, 200) << search.body;
  EXPECT_EQ(search.JSON()["start"], 0) << search.body;
  EXPECT_EQ(search.JSON()["rows"], 50) << search.body;
  EXPECT_EQ(search.JSON()["results"][0]["name"], "roads");

  HttpReply package = Post("/api/v1/import/ckan/package", {{"url", Portal()}, {"package", "roads"}});
  ASSERT_EQ(package.status, 200) << package.body;
  EXPECT_EQ(package.JSON()["id"], "roads-id");
  EXPECT_FALSE(package.JSON()["resources"].empty()) << package.body;
  // The package view lists resources but none of their download or resource page links.
  EXPECT_EQ(package.body.find("/download/"), std::string::npos) << "no links: " << package.body;
  EXPECT_EQ(package.body.find("/dataset/roads/resource"), std::string::npos) << package.body;

  // A package name of only spaces counts as blank and is refused with 400.
  HttpReply blank = Post("/api/v1/import/ckan/package", {{"url", Portal()}, {"package", "  "}});
  EXPECT_EQ(blank.status, 400) << blank.body;
  EXPECT_EQ(blank.JSON()["error"]["message"], "Select a dataset.") << blank.body;
}

// The fake at /quoting answers with an error that quotes the key; the server must pass the message
// on with the key masked as *** and keep the key out of its log.
TEST_F(PublicDataE2ETest, RemoteErrorQuotingTheTokenIsAnsweredWithoutIt) {
  // Post() fails the test when the token shows in the answer.
  HttpReply r = Post("/api/v1/import/ckan/discover", {{"url", Portal() + "/quoting"},
                                                      {"auth_type", "api_token"},
                                                      {"token", kToken}});
  EXPECT_EQ(r.JSON()["error"]["code"], "ckan_access_denied") << r.body;
  EXPECT_EQ(r.JSON()["error"]["message"], "Key *** is not valid here") << r.body;
  EXPECT_EQ(quarvel_testing::ReadFile(*log_).find(kToken), std::string::npos);
}

TEST_F(PublicDataE2ETest, SavedSourcesAreBrowsedAsStored) {
  HttpReply created = Post("/api/v1/sources",
                           {{"name", "Keyed catalogue"},
                            {"type", "stac"},
                            {"configuration",
                             {{"url", STACRoot()}, {"auth_type", "api_key"},
                              {"api_key_name", "api_key"}, {"api_key_in", "query"},
                              {"password", kToken}, {"collection", "roads"}}}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.JSON()["id"];
  // The body's address is not the saved one's; the saved one is used.
  HttpReply mine = Post("/api/v1/import/stac/discover",
                        {{"source_id", id}, {"url", "http://10.0.0.5/"}});
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(mine.JSON()["selected_id"], "roads") << mine.body;
  bool keyed = false;
  for (const auto& e : Log(stac_.ports[0])) {
    keyed = keyed || e["path"].get<std::string>().find(std::string("api_key=") + kToken) !=
                         std::string::npos;
  }
  EXPECT_TRUE(keyed) << "the stored key went with the requests";
  HttpReply items = Post("/api/v1/import/stac/items", {{"source_id", id}});
  ASSERT_EQ(items.status, 200) << items.body;
  EXPECT_EQ(items.JSON()["items"][0]["collection"], "roads") << items.body;

  // bob gets 404 for admin's source; the same STAC source used at a CKAN endpoint is refused by
  // type.
  HttpReply theirs = Post("/api/v1/import/stac/discover", {{"source_id", id}}, *bob_);
  EXPECT_EQ(theirs.status, 404) << theirs.body;
  EXPECT_EQ(theirs.JSON()["error"]["code"], "source_not_found");
  HttpReply kind = Post("/api/v1/import/ckan/discover", {{"source_id", id}});
  EXPECT_EQ(kind.JSON()["error"]["message"], "That saved source is not this source type.")
      << kind.body;
}

}  // namespace
