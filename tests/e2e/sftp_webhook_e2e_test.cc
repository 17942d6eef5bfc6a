// Deliveries to a real sshd (SFTP only, key authentication) and to a
// recording webhook receiver through the built program: what lands on the
// server, what the receiver saw, and the coded refusals of both kinds.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_server.h"
#include "support/http_client.h"
#include "support/peers.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Reply = quarvel_testing::HttpReply;

// kToken is a webhook token that must never appear in any answer, even when the receiver echoes
// the request back.
constexpr char kAdmin[] = "admin";
constexpr char kFirstPassword[] = "first-secret-1";
constexpr char kPassword[] = "second-secret-22";
constexpr char kToken[] = "tok-7f3e-never-shown";

// Standard base64 with "=" padding: each three input bytes become four characters. For example,
// "hook-user:hook-pass" is 19 bytes, so six full groups give 24 characters, and the one byte left
// gives two more characters plus "==", for 28 in total.
std::string Base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += t[(v >> s) & 63];
  }
  if (i < in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    if (i + 1 < in.size()) v |= (unsigned char)in[i + 1] << 8;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Any character outside the alphabet is skipped, including "=" padding and newlines. Every six
// bits are added to v, and a byte is emitted once eight or more are held; leftover bits are
// dropped. For example, "YQ==" gives Y=24 and Q=16, so after Q 12 bits are held and (1552>>4)&0xFF
// is 97, which is 'a'.
std::string Unbase64(const std::string& in) {
  std::string out;
  int bits = 0;
  unsigned v = 0;
  for (char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+') d = 62;
    else if (c == '/') d = 63;
    else continue;
    v = v << 6 | d;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

// The suite needs the GDAL root filesystem and sshd. Set-up starts an sshd peer, a Python webhook
// receiver and the server, then converts one GeoJSON file into a job. Every test delivers that
// same job and compares the result with the downloaded bytes in result_.
class SFTPWebhookE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without either tool, set-up returns with dir_ still null, and SetUp then skips every test.
    if (!fs::exists("/var/cache/quarvel/gdal-rootfs/usr/bin/ogrinfo") ||
        !fs::exists("/usr/sbin/sshd")) {
      return;
    }
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("quarvel-sftp-webhook-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_ / "hook");
    peer_ = new std::map<std::string, std::string>;
    quarvel_testing::Peer sshd;
    std::string why;
    // On failure, dir_ is set but no server is spawned, so each test fails on the pid assertion in
    // SetUp.
    if (!quarvel_testing::StartPeer(sshd, MIRELO_SOURCE_DIR, "sshd", (*dir_ / "sshd").string(),
                                    &why)) {
      ADD_FAILURE() << why;
      return;
    }
    *peer_ = sshd.env;
    // Creates the out directory and gives the peer's user ownership of the whole root, so uploads
    // made as that user can be written there.
    quarvel_testing::Shell("mkdir -p '" + Root() + "/out' && chown -R " + Peer("PEER_USER") + " '" +
                           Root() + "'");

    // The child moves into its own process group and runs the receiver, pointed at the hook
    // directory. Exit code 127 marks a failed exec.
    hook_pid_ = ::fork();
    if (hook_pid_ == 0) {
      ::setpgid(0, 0);
      const std::string script = std::string(MIRELO_SOURCE_DIR) + "/tests/peers/webhook_receiver.py";
      const std::string where = (*dir_ / "hook").string();
      ::execl("/usr/bin/python3", "python3", script.c_str(), where.c_str(), nullptr);
      ::_exit(127);
    }
    // Polls for up to 100 times 100 ms, which is 10 seconds, for the receiver to write its port
    // file.
    for (int i = 0; i < 100 && !fs::exists(*dir_ / "hook" / "port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    hook_port_ = std::stoi(quarvel_testing::ReadFile(*dir_ / "hook" / "port"));

    port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(dir_->string(), port_, kAdmin, kFirstPassword);
    pid_ = quarvel_testing::SpawnServer(QUARVEL_BIN, dir_->string(),
                                        quarvel_testing::EnvLines(env), LogPath());
    if (!quarvel_testing::WaitUntilReady(
            pid_, [] { return quarvel_testing::HttpConn(port_).ok(); },
            std::chrono::seconds(60))) {
      // If the server never became ready, admin_ and job_ stay null, and SetUp fails each test on
      // job_.
      return;
    }
    quarvel_testing::HttpConn c(port_);
    Reply r = c.Do("POST", "/api/v1/auth/login", "Content-Type: application/json\r\n",
                   json{{"username", kAdmin}, {"password", kFirstPassword}}.dump());
    std::string cookie = r.Header("Set-Cookie");
    admin_ = new std::string(cookie.substr(0, cookie.find(';')));
    // The cookie from the first sign-in is used after the password change too, so every later Call
    // runs under that session.
    Call("POST", "/api/v1/auth/change-password",
         json{{"current_password", kFirstPassword}, {"password", kPassword}}.dump());
    job_ = new std::string(ConvertedJob());
  }

  // The server stops first, then the receiver gets SIGTERM and is reaped, then sshd is stopped
  // through its script, and only then is the directory removed.
  static void TearDownTestSuite() {
    quarvel_testing::StopServer(pid_);
    if (hook_pid_ > 0) {
      ::kill(hook_pid_, SIGTERM);
      ::waitpid(hook_pid_, nullptr, 0);
    }
    if (dir_ != nullptr) {
      quarvel_testing::Shell(std::string(MIRELO_SOURCE_DIR) + "/tests/peers/sshd.sh stop " +
                             (*dir_ / "sshd").string());
      fs::remove_all(*dir_);
    }
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "no GDAL rootfs or sshd (scripts/install-deps.sh)";
    ASSERT_GT(pid_, 0) << "quarvel did not start; see " << LogPath();
    ASSERT_NE(job_, nullptr);
    ASSERT_FALSE(job_->empty());
  }

  static std::string LogPath() { return (*dir_ / "server.log").string(); }
  // A missing key gives an empty string, because std::map's operator[] inserts a default value.
  static std::string Peer(const std::string& k) { return (*peer_)[k]; }
  static std::string Root() { return Peer("PEER_ROOT"); }

  // Every call carries the admin cookie and an Origin header. A Content-Type header is added only
  // when there is a body.
  static Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& type = "application/json") {
    quarvel_testing::HttpConn c(port_, 60000);
    std::string headers = "Cookie: " + *admin_ + "\r\nOrigin: http://127.0.0.1\r\n";
    if (!body.empty()) headers += "Content-Type: " + type + "\r\n";
    return c.Do(method, path, headers, body);
  }

  // Builds by hand a multipart body holding one GeoJSON point, inspects it to get a job id,
  // converts it to GeoJSON, and downloads the result. A failure here is only an EXPECT, so the id
  // may come back empty; SetUp's empty check then fails every test.
  static std::string ConvertedJob() {
    const std::string boundary = "quarvelboundary7d1";
    const std::string geojson =
        R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"n":1},)"
        R"("geometry":{"type":"Point","coordinates":[10,50]}}]})";
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; "
                       "filename=\"points.geojson\"\r\nContent-Type: application/geo+json\r\n\r\n" +
                       geojson + "\r\n--" + boundary + "--\r\n";
    Reply r = Call("POST", "/api/v1/inspect", body, "multipart/form-data; boundary=" + boundary);
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string id = r.JSON().value("id", "");
    Reply conv = Call("POST", "/api/v1/convert",
                      json{{"job_id", id}, {"output_format", "GeoJSON"}}.dump());
    EXPECT_EQ(conv.status, 200) << conv.body;
    filename_ = new std::string(conv.JSON()["output"].value("filename", ""));
    result_ = new std::string(Call("GET", "/api/v1/jobs/" + id + "/download").body);
    EXPECT_FALSE(result_->empty());
    return id;
  }

  // Delivers the shared job to an unsaved destination described inline.
  static Reply Deliver(const std::string& type, const json& cfg) {
    return Call("POST", "/api/v1/jobs/" + *job_ + "/destination",
                json{{"type", type}, {"configuration", cfg}}.dump());
  }
  // Runs a destination test without delivering any job.
  static Reply Test(const std::string& type, const json& cfg) {
    return Call("POST", "/api/v1/destinations/test",
                json{{"type", type}, {"configuration", cfg}}.dump());
  }
  static json Err(const Reply& r) { return r.JSON()["error"]; }

  // A key-authenticated configuration that matches the peer, including its host key fingerprint.
  // Tests erase or overwrite single fields to produce each refusal.
  json SFTP(const std::string& remote_path) {
    return json{{"host", Peer("PEER_HOST")},
                {"port", std::stoi(Peer("PEER_PORT"))},
                {"username", Peer("PEER_USER")},
                {"auth_method", "private_key"},
                {"private_key", quarvel_testing::ReadFile(Peer("PEER_KEY"))},
                {"remote_path", remote_path},
                {"host_key_fingerprint", Peer("PEER_FINGERPRINT")}};
  }

  std::string Hook(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(hook_port_) + path;
  }
  // The last request the receiver recorded, headers by lower-case name.
  struct Seen {
    std::string method;
    std::map<std::string, std::string> headers;
    std::string body;
    bool chunked = false;
  };
  // find_last_not_of skips trailing newlines, and rfind then finds the start of the last record.
  // For example, in "A\nB\n\n", end is at B and start at the newline before it. An empty or
  // unparseable file gives a default Seen. Header pairs are lower-cased, so names that differ only
  // in case collapse, and the last one wins. The body is stored base64-encoded.
  Seen LastRequest() {
    std::string all = quarvel_testing::ReadFile(*dir_ / "hook" / "requests.jsonl");
    Seen s;
    size_t end = all.find_last_not_of('\n');
    if (end == std::string::npos) return s;
    size_t start = all.rfind('\n', end);
    json j = json::parse(all.substr(start == std::string::npos ? 0 : start + 1), nullptr, false);
    if (j.is_discarded()) return s;
    s.method = j["method"];
    for (const auto& h : j["headers"]) {
      std::string name = h[0];
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      s.headers[name] = h[1];
    }
    s.body = Unbase64(j["body"]);
    s.chunked = j["chunked"];
    return s;
  }

  static inline fs::path* dir_ = nullptr;
  static inline std::map<std::string, std::string>* peer_ = nullptr;
  static inline int port_ = 0;
  static inline int hook_port_ = 0;
  static inline pid_t pid_ = -1;
  static inline pid_t hook_pid_ = -1;
  static inline std::string* admin_ = nullptr;
  static inline std::string* job_ = nullptr;
  static inline std::string* filename_ = nullptr;
  static inline std::string* result_ = nullptr;
};

// A remote path ending in "/" names a directory, and the file lands there under the job's output
// filename. The default write mode is create. No temporary upload file may be left in the
// directory.
TEST_F(SFTPWebhookE2E, SFTPKeyDeliveryCreateOverwriteAndPathErrors) {
  const fs::path landed = fs::path(Root()) / "out" / *filename_;
  Reply first = Deliver("sftp", SFTP(Root() + "/out/"));
  ASSERT_EQ(first.status, 200) << first.body;
  json delivery = first.JSON()["delivery"];
  EXPECT_EQ(delivery["type"], "sftp");
  EXPECT_EQ(delivery["path"], landed.string());
  EXPECT_EQ(delivery["write_mode"], "create");
  EXPECT_EQ(quarvel_testing::ReadFile(landed), *result_);
  for (const auto& e : fs::directory_iterator(fs::path(Root()) / "out")) {
    EXPECT_FALSE(e.path().string().ends_with(".mirelo-upload")) << e.path();
  }

  Reply again = Deliver("sftp", SFTP(Root() + "/out/"));
  // A second create to the same name is refused, because the file now exists.
  EXPECT_EQ(Err(again)["code"], "sftp_file_exists") << again.body;

  { std::ofstream(landed) << "stale"; }
  json overwrite = SFTP(Root() + "/out/");
  overwrite["write_mode"] = "overwrite";
  Reply replaced = Deliver("sftp", overwrite);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(quarvel_testing::ReadFile(landed), *result_);

  // The missing directory must not be created by the delivery.
  Reply missing = Deliver("sftp", SFTP(Root() + "/missing/x.geojson"));
  EXPECT_EQ(Err(missing)["code"], "sftp_not_found") << missing.body;
  EXPECT_EQ(Err(missing)["message"], "The SFTP remote directory was not found.");
  EXPECT_FALSE(fs::exists(fs::path(Root()) / "missing"));

  // Without the trailing slash, the existing directory is taken as a file name and refused.
  Reply is_dir = Deliver("sftp", SFTP(Root() + "/out"));
  EXPECT_EQ(Err(is_dir)["code"], "invalid_destination") << is_dir.body;
  EXPECT_EQ(Err(is_dir)["message"], "The SFTP remote path is a directory. Provide a file name.");
}

TEST_F(SFTPWebhookE2E, SFTPHostKeyAuthenticationAndReachability) {
  // sshd may still be writing the end of an earlier session: wait until its
  // log stands still.
  std::string log_before = quarvel_testing::ReadFile(Peer("PEER_LOG"));
  // Waits up to 50 times 300 ms, which is 15 seconds, for two reads 300 ms apart to match, so that
  // any later change in the sshd log comes from this test.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string now = quarvel_testing::ReadFile(Peer("PEER_LOG"));
    if (now == log_before) break;
    log_before = now;
  }
  json no_fp = SFTP(Root() + "/out/x.geojson");
  no_fp.erase("host_key_fingerprint");
  Reply refused = Deliver("sftp", no_fp);
  EXPECT_EQ(Err(refused)["code"], "invalid_destination") << refused.body;
  EXPECT_NE(std::string(Err(refused)["message"]).find("fingerprint is required"), std::string::npos);
  // An unchanged log after another 300 ms shows that the missing fingerprint was refused before
  // any connection to sshd.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(quarvel_testing::ReadFile(Peer("PEER_LOG")), log_before)
      << "the server was contacted without a fingerprint";

  json other = SFTP(Root() + "/out/x.geojson");
  other["host_key_fingerprint"] = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // A fingerprint that is not the peer's is refused, and the error details name the host.
  Reply mismatch = Deliver("sftp", other);
  EXPECT_EQ(Err(mismatch)["code"], "sftp_host_key_mismatch") << mismatch.body;
  EXPECT_EQ(Err(mismatch)["details"]["host"], "127.0.0.1");

  json password = SFTP(Root() + "/out/x.geojson");
  password.erase("private_key");
  password["auth_method"] = "password";
  password["password"] = "wrong-password-1";
  Reply auth = Deliver("sftp", password);
  EXPECT_EQ(Err(auth)["code"], "sftp_auth_failed") << auth.body;
  EXPECT_EQ(Err(auth)["message"], "SFTP authentication failed. Check the username and credentials.");
  // A failed password login must not echo the password in the answer.
  EXPECT_EQ(auth.body.find("wrong-password-1"), std::string::npos);

  json closed = SFTP(Root() + "/out/x.geojson");
  // A newly chosen free port is expected to have no listener, which gives the unreachable error.
  closed["port"] = quarvel_testing::FreePort();
  Reply unreachable = Deliver("sftp", closed);
  EXPECT_EQ(Err(unreachable)["code"], "sftp_unreachable") << unreachable.body;

  // A refusal before delivery leaves the job's last delivery error in its
  // view, so the good delivery comes first.
  json enc = SFTP(Root() + "/out/encrypted-key.geojson");
  enc["private_key"] = quarvel_testing::ReadFile(Peer("PEER_ENC_KEY"));
  enc["passphrase"] = Peer("PEER_ENC_PASSPHRASE");
  Reply with_pass = Deliver("sftp", enc);
  EXPECT_EQ(with_pass.status, 200) << with_pass.body;
  enc.erase("passphrase");
  // The same encrypted key is refused without its passphrase and with a wrong one, and each case
  // has its own message.
  EXPECT_EQ(Err(Deliver("sftp", enc))["message"], "This SSH private key requires a passphrase.");
  enc["passphrase"] = "not-the-passphrase";
  EXPECT_EQ(Err(Deliver("sftp", enc))["message"],
            "The SSH private key or passphrase is not valid.");

  json probe = SFTP("");
  probe.erase("remote_path");
  probe["base_directory"] = Root() + "/";
  Reply tested = Test("sftp", probe);
  ASSERT_EQ(tested.status, 200) << tested.body;
  // base_directory was sent with a trailing slash, but the message reports the root without it.
  EXPECT_EQ(tested.JSON()["message"], "Connected to 127.0.0.1 and reached " + Root() + ".");
}

// A saved destination keeps its private key, reports only has_private_key, and never returns the
// key text. A run supplies just remote_path, and that relative name lands under the saved
// base_directory.
TEST_F(SFTPWebhookE2E, SavedSFTPDestinationTestsAndTakesARunPath) {
  json cfg = SFTP("");
  cfg.erase("remote_path");
  cfg["base_directory"] = Root();
  Reply made = Call("POST", "/api/v1/destinations",
                    json{{"name", "sshd"}, {"type", "sftp"}, {"configuration", cfg}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.JSON()["configuration"]["has_private_key"], true);
  EXPECT_EQ(made.body.find("PRIVATE KEY"), std::string::npos);
  const std::string id = made.JSON()["id"];
  Reply tested = Call("POST", "/api/v1/destinations/" + id + "/test");
  EXPECT_EQ(tested.status, 200) << tested.body;
  Reply run = Call("POST", "/api/v1/jobs/" + *job_ + "/destination",
                   json{{"destination_id", id}, {"configuration", {{"remote_path", "saved.geojson"}}}}
                       .dump());
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(quarvel_testing::ReadFile(fs::path(Root()) / "saved.geojson"), *result_);
}

TEST_F(SFTPWebhookE2E, WebhookBodiesAuthenticationAndRunID) {
  // The raw format sends the file bytes unchanged with a known length, not chunked. The run-id
  // header carries the job id.
  Reply raw = Deliver("webhook", json{{"url", Hook("/raw")}, {"format", "raw"}});
  ASSERT_EQ(raw.status, 200) << raw.body;
  EXPECT_EQ(raw.JSON()["delivery"]["type"], "webhook");
  EXPECT_EQ(raw.JSON()["delivery"]["status_code"], 200);
  Seen s = LastRequest();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.body, *result_);
  EXPECT_EQ(s.headers["content-type"], "application/geo+json");
  EXPECT_EQ(s.headers["content-length"], std::to_string(result_->size()));
  EXPECT_FALSE(s.chunked);
  EXPECT_EQ(s.headers["x-quarvel-run-id"], *job_);

  // The method is given in lower case and must go out as PUT.
  Reply put = Deliver("webhook", json{{"url", Hook("/put")}, {"format", "body"}, {"method", "put"}});
  ASSERT_EQ(put.status, 200) << put.body;
  s = LastRequest();
  EXPECT_EQ(s.method, "PUT");
  EXPECT_EQ(s.body, *result_);

  // When no format is given, the body must be multipart form data with the configured field name
  // and the job's filename. The Basic credential must be the base64 of "user:password".
  Reply multi = Deliver("webhook", json{{"url", Hook("/multi")},
                                        {"field_name", "upload"},
                                        {"auth_type", "basic"},
                                        {"username", "hook-user"},
                                        {"password", "hook-pass"}});
  ASSERT_EQ(multi.status, 200) << multi.body;
  s = LastRequest();
  EXPECT_FALSE(s.chunked) << "a multipart body of known size is sent with its length";
  EXPECT_EQ(s.headers["content-length"], std::to_string(s.body.size()));
  EXPECT_NE(s.body.find("Content-Disposition: form-data; name=\"upload\"; filename=\"" +
                        *filename_ + "\"\r\nContent-Type: application/geo+json\r\n\r\n" + *result_),
            std::string::npos)
      << s.body;
  EXPECT_EQ(s.headers["authorization"], "Basic " + Base64("hook-user:hook-pass"));

  // Token authentication must go out as a Bearer header. The custom header is listed under
  // "X-Api-Key" but its value is keyed "x-api-key". The raw record shows that the name in
  // header_names decides the spelling sent on the wire.
  Reply bearer = Deliver("webhook", json{{"url", Hook("/bearer")},
                                         {"auth_type", "token"},
                                         {"token", kToken},
                                         {"header_names", {"X-Api-Key"}},
                                         {"headers", {{"x-api-key", "key-value-1"}}}});
  ASSERT_EQ(bearer.status, 200) << bearer.body;
  s = LastRequest();
  EXPECT_EQ(s.headers["authorization"], std::string("Bearer ") + kToken);
  EXPECT_EQ(s.headers["x-api-key"], "key-value-1");
  std::string all = quarvel_testing::ReadFile(*dir_ / "hook" / "requests.jsonl");
  EXPECT_NE(all.find("\"X-Api-Key\""), std::string::npos) << "sent under its configured name";
}

TEST_F(SFTPWebhookE2E, WebhookTestStatusesAndRefusals) {
  // A destination test posts a fixed 53-byte JSON body with no run-id header. Any answer accepted
  // as success is reported with its HTTP status, here 204.
  Reply tested = Test("webhook", json{{"url", Hook("/status/204")}});
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.JSON()["message"], "Sent a Quarvel test request. HTTP 204.");
  Seen s = LastRequest();
  EXPECT_EQ(s.body, R"({"source":"quarvel","message":"Quarvel webhook test"})");
  EXPECT_EQ(s.body.size(), 53u);
  EXPECT_EQ(s.headers["content-type"], "application/json");
  EXPECT_EQ(s.headers.count("x-quarvel-run-id"), 0u);

  Reply denied = Deliver("webhook", json{{"url", Hook("/status/401")}});
  EXPECT_EQ(Err(denied)["code"], "webhook_auth_failed") << denied.body;

  // The receiver echoes the request into its error answer. The detail must show the bearer token
  // masked as "Bearer ***", and the token itself must appear nowhere in the response.
  Reply echoed = Deliver("webhook", json{{"url", Hook("/status/500/echo")},
                                         {"auth_type", "bearer"},
                                         {"token", kToken}});
  EXPECT_EQ(Err(echoed)["code"], "webhook_failed") << echoed.body;
  const std::string detail = Err(echoed)["details"].value("detail", "");
  EXPECT_NE(detail.find("Bearer ***"), std::string::npos) << detail;
  EXPECT_EQ(echoed.body.find(kToken), std::string::npos);

  // Only 201 counts as success here, so the receiver's ordinary answer on /ok is treated as an
  // unexpected status.
  Reply unexpected = Deliver("webhook", json{{"url", Hook("/ok")}, {"success_codes", {201}}});
  EXPECT_EQ(Err(unexpected)["message"], "The webhook returned an unexpected status.");

  // Refusals come before delivery and leave a job's last delivery error in
  // its view: clear that first.
  ASSERT_EQ(Deliver("webhook", json{{"url", Hook("/ok")}}).status, 200);
  // 21 distinct custom headers are one too many for the header limit.
  json many = {{"url", Hook("/x")}};
  for (int i = 0; i < 21; ++i) {
    many["header_names"].push_back("X-H" + std::to_string(i));
    many["headers"]["X-H" + std::to_string(i)] = "v";
  }
  struct Case {
    json cfg;
    std::string message;
  } cases[] = {
      {{{"url", Hook("/x?key=1")}}, "Do not put API keys in the URL. Use authentication or headers."},
      {{{"url", "http://u:p@127.0.0.1:1/x"}},
       "Do not put credentials in the URL. Use authentication or headers."},
      {{{"url", "ftp://127.0.0.1/x"}}, "Only http and https URLs are allowed."},
      {many, "Too many custom headers."},
      {{{"url", Hook("/x")}, {"header_names", {"Authorization"}}, {"headers", {{"Authorization", "v"}}}},
       "That header cannot be set."},
      {{{"url", Hook("/x")}, {"header_names", {"X-Key", "x-key"}},
        {"headers", {{"X-Key", "1"}, {"x-key", "2"}}}},
       "Header names must be unique."},
  };
  for (const Case& c : cases) {
    Reply r = Deliver("webhook", c.cfg);
    EXPECT_EQ(Err(r)["code"], "invalid_destination") << r.body;
    EXPECT_EQ(Err(r)["message"], c.message) << r.body;
  }
}

}  // namespace
