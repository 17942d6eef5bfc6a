// Notices of saved-Job Runs through the built program: a failed Run mails
// its owner through the SMTP sink (STARTTLS, the sink's CA trusted through
// SSL_CERT_FILE) and posts a signed notice to the recording receiver, both
// recorded on the Run; receiver errors and deleted webhooks are recorded,
// Runs failed by a restart are never notified, and webhooks sealed under
// another key stop the start.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_server.h"
#include "support/http_client.h"
#include "support/peers.h"
#include "support/shell.h"
#include "support/webhook_receiver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarvel_testing::HttpConn;
using Reply = quarvel_testing::HttpReply;

constexpr char kAdmin[] = "admin";
constexpr char kFirstPassword[] = "first-secret-1";
constexpr char kPassword[] = "second-secret-22";
// Bearer token sent to the receiver with each notice; the first test checks that it never appears
// in the server log.
constexpr char kToken[] = "tok-5d2e-notice-e2e";
// Only this path's presence is checked: when it is missing, SetUpTestSuite returns before setting
// dir_, and SetUp then skips every test.
constexpr char kRootfsTool[] = "/var/cache/quarvel/gdal-rootfs/usr/bin/ogrinfo";

// HMAC-SHA-256 in hex through the openssl tool, over the exact bytes of a
// file, so the receiver's check does not trust our own code.
std::string HMACHex(const std::string& key, const fs::path& body) {
  // With -r, openssl prints the digest, a space and the file name, so the text before the first
  // space is the bare hex HMAC; the test adds the "sha256=" prefix itself before comparing.
  std::string out = quarvel_testing::Shell("openssl dgst -sha256 -hmac '" + key + "' -r '" +
                                           body.string() + "'");
  return out.substr(0, out.find(' '));
}

// One server, one SMTP sink and one webhook receiver are shared by all tests through static
// members, so the tests depend on each other's order: the second stops and restarts the server,
// and the third starts a rival process on the same data directory.
class JobNoticesE2E : public ::testing::Test {
 protected:
  // The steps run in a fixed order: the sink comes first because Env reads its port and CA file,
  // and Start needs both. The admin cookie must exist before any Call. On each failure the
  // function returns early and leaves later pointers null or pid_ at -1, which SetUp then reports.
  static void SetUpTestSuite() {
    if (!fs::exists(kRootfsTool)) return;
    // A non-null dir_ is what SetUp reads as "the tool check passed"; fixtures hold no copy of it.
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("quarvel-job-notices-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    sink_ = new quarvel_testing::Peer;
    std::string why;
    if (!quarvel_testing::StartPeer(*sink_, QUARVEL_SOURCE_DIR, "smtp", (*dir_ / "sink").string(),
                                    &why, "starttls")) {
      ADD_FAILURE() << why;
      return;
    }
    receiver_ = new quarvel_testing::WebhookReceiver(QUARVEL_SOURCE_DIR, *dir_ / "receiver");
    if (receiver_->port() <= 0) {
      ADD_FAILURE() << "the receiver did not start";
      return;
    }
    Start();
    // If the spawn failed, admin_, source_ and destination_ stay null, and SetUp fails each test
    // on pid_ before any of them is dereferenced.
    if (pid_ <= 0) return;
    admin_ = new std::string(SignIn(kFirstPassword));
    // Call sends the first-password cookie here. After the change, the admin signs in again with
    // kPassword and the new cookie replaces the old one.
    Call("POST", "/api/v1/auth/change-password",
         json{{"current_password", kFirstPassword}, {"password", kPassword}}.dump());
    *admin_ = SignIn(kPassword);
    // Nothing listens on the database port: every Run fails at its import.
    const int closed = quarvel_testing::FreePort();
    // The port is one that FreePort found free and nobody is then started on, so every connection
    // the program makes to this "database" is refused and each Run fails.
    json conn = {{"host", "127.0.0.1"}, {"port", closed},      {"database", "gis"},
                 {"username", "nobody"}, {"password", "pw-1"}, {"ssl_mode", "disable"}};
    source_ = new std::string(Created(Call(
        "POST", "/api/v1/sources",
        json{{"name", "Roads DB"}, {"type", "postgis"}, {"configuration", conn}}.dump())));
    // The destination reuses the same unreachable connection with a schema added.
    conn["schema"] = "public";
    destination_ = new std::string(Created(Call(
        "POST", "/api/v1/destinations",
        json{{"name", "Warehouse"}, {"type", "postgis"}, {"configuration", conn}}.dump())));
  }

  static void TearDownTestSuite() {
    quarvel_testing::StopServer(pid_);
    delete receiver_;
    receiver_ = nullptr;
    // An empty env means StartPeer never filled it in, so there is no sink process to stop.
    if (sink_ != nullptr && !sink_->env.empty()) quarvel_testing::StopPeer(*sink_);
    if (dir_ != nullptr) fs::remove_all(*dir_);
  }

  void SetUp() override {
    // Skipping is kept for the missing-tool case alone. A server that did not start, or fixtures
    // that were not created, turn into failures instead.
    if (dir_ == nullptr) GTEST_SKIP() << "no GDAL rootfs (scripts/install-deps.sh)";
    ASSERT_GT(pid_, 0) << "quarvel did not start; see " << LogPath();
    ASSERT_NE(destination_, nullptr);
  }

  // Start increments starts_ before spawning, so every process writes its own numbered log and
  // LogPath always names the newest one, e.g. server-2.log after the restart in the second test.
  static std::string LogPath() {
    return (*dir_ / ("server-" + std::to_string(starts_) + ".log")).string();
  }

  static std::map<std::string, std::string> Env() {
    auto env = quarvel_testing::ServerEnv(dir_->string(), port_, kAdmin, kFirstPassword);
    env["MIRELO_SMTP_HOST"] = "localhost";
    env["MIRELO_SMTP_PORT"] = sink_->port();
    env["MIRELO_SMTP_FROM"] = "robot@quarvel.example.org";
    // The sink speaks STARTTLS with its own CA, so the program is pointed at that CA file for the
    // handshake to verify.
    env["SSL_CERT_FILE"] = (*sink_)["PEER_CA"];
    return env;
  }

  static void Start() {
    // Each start takes a fresh port. WaitUntilReady polls for up to 90 seconds until a plain
    // connection succeeds; its result is ignored here, so callers check pid_.
    port_ = quarvel_testing::FreePort();
    ++starts_;
    pid_ = quarvel_testing::SpawnServer(QUARVEL_BIN, dir_->string(),
                                        quarvel_testing::EnvLines(Env()), LogPath());
    quarvel_testing::WaitUntilReady(
        pid_, [] { return HttpConn(port_).ok(); }, std::chrono::seconds(90));
  }

  static std::string SignIn(const std::string& password) {
    HttpConn c(port_);
    Reply r = c.Do("POST", "/api/v1/auth/login", "Content-Type: application/json\r\n",
                   json{{"username", kAdmin}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.Header("Set-Cookie");
    // Only the name=value pair before the first ';' is kept, which is what a Cookie header
    // carries; for example, "sid=abc; Path=/; HttpOnly" becomes "sid=abc".
    return cookie.substr(0, cookie.find(';'));
  }

  static Reply Call(const std::string& method, const std::string& path,
                    const std::string& body = "") {
    // A Run request answers only once the Run and its notices are finished, so a long timeout
    // value is passed. The Origin header goes on every call, and Content-Type only when there is a
    // body.
    HttpConn c(port_, 180000);
    std::string headers = "Cookie: " + *admin_ + "\r\nOrigin: http://127.0.0.1\r\n";
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return c.Do(method, path, headers, body);
  }

  static std::string Created(const Reply& r) {
    EXPECT_EQ(r.status, 201) << r.body;
    // When the reply is not 201, the mismatch is recorded and the id usually comes back empty, so
    // callers assert on the id.
    return r.JSON().value("id", "");
  }

  static json HookConfig(const std::string& path) {
    // The URL path selects the receiver's behaviour: "/in" is answered with 200, and later
    // "/status/500" is answered with that status.
    return {{"url", receiver_->URL(path)}, {"auth_type", "bearer"}, {"token", kToken},
            {"sign", true}};
  }

  static json JobBody(const std::string& name, const std::string& hook_id) {
    return {{"name", name},
            {"source_id", *source_},
            {"source_resource", {{"schema", "public"}, {"table", "roads"}}},
            {"output_format", "GPKG"},
            {"destination_id", *destination_},
            {"destination_target", {{"table", "roads_copy"}, {"write_mode", "replace"}}},
            {"schedule", {{"kind", "daily"}, {"timezone", "UTC"}, {"hour", 3}, {"minute", 15}}},
            {"notifications",
             {{"email", {{"enabled", true}, {"address", "ops@example.org"}}},
              {"webhook", {{"enabled", true}, {"webhook_id", hook_id}}}}}};
  }

  static std::vector<std::string> Mails() {
    std::vector<std::string> out;
    for (int n = 1;; ++n) {
      // The sink numbers its messages 1.eml, 2.eml and so on; reading stops at the first missing
      // number, so the result is every message in arrival order.
      fs::path p = fs::path((*sink_)["PEER_MESSAGES"]) / (std::to_string(n) + ".eml");
      if (!fs::exists(p)) return out;
      out.push_back(quarvel_testing::ReadFile(p));
    }
  }

  static json AttemptOf(const json& run, const std::string& channel) {
    // A Run without a notifications array falls back to an empty one, and then the function
    // returns JSON null, the same as when no attempt has that channel.
    for (const json& a : run.value("notifications", json::array())) {
      if (a.value("channel", "") == channel) return a;
    }
    return nullptr;
  }

  static std::string Sqlite(const std::string& sql) {
    // The database file is edited directly to create states the API refuses. stderr is merged into
    // the result, and the output ends with a newline that callers trim.
    return quarvel_testing::Shell("sqlite3 '" + (*dir_ / "data" / "mirelo.db").string() +
                                  "' \"" + sql + "\" 2>&1");
  }

  static fs::path* dir_;
  static quarvel_testing::Peer* sink_;
  static quarvel_testing::WebhookReceiver* receiver_;
  // Session cookie of the admin, replaced after the password change and after each restart.
  static std::string* admin_;
  static std::string* source_;
  static std::string* destination_;
  static pid_t pid_;
  static int port_;
  static int starts_;
};

fs::path* JobNoticesE2E::dir_ = nullptr;
quarvel_testing::Peer* JobNoticesE2E::sink_ = nullptr;
quarvel_testing::WebhookReceiver* JobNoticesE2E::receiver_ = nullptr;
std::string* JobNoticesE2E::admin_ = nullptr;
std::string* JobNoticesE2E::source_ = nullptr;
std::string* JobNoticesE2E::destination_ = nullptr;
pid_t JobNoticesE2E::pid_ = -1;
int JobNoticesE2E::port_ = 0;
int JobNoticesE2E::starts_ = 0;

TEST_F(JobNoticesE2E, FailedRunIsMailedAndPostedSigned) {
  Reply hook = Call("POST", "/api/v1/notification-webhooks",
                    json{{"name", "Ops"}, {"configuration", HookConfig("/in")}}.dump());
  ASSERT_EQ(hook.status, 201) << hook.body;
  // The signing secret is returned when the webhook is created and is checked only for its
  // 64-character length.
  const std::string hook_id = hook.JSON()["id"];
  const std::string secret = hook.JSON().value("signing_secret", "");
  ASSERT_EQ(secret.size(), 64u) << hook.body;
  const std::string job = Created(Call("POST", "/api/v1/jobs", JobBody("Nightly roads", hook_id).dump()));
  ASSERT_FALSE(job.empty());

  Reply ran = Call("POST", "/api/v1/jobs/" + job + "/run");
  ASSERT_EQ(ran.status, 200) << ran.body;
  const json run = ran.JSON();
  // The source is unreachable, so the Run fails; both notices are already recorded in the reply.
  ASSERT_EQ(run["status"], "failed") << ran.body;
  const std::string run_id = run["id"];

  json mail_attempt = AttemptOf(run, "email");
  json hook_attempt = AttemptOf(run, "webhook");
  ASSERT_FALSE(mail_attempt.is_null()) << ran.body;
  ASSERT_FALSE(hook_attempt.is_null()) << ran.body;
  EXPECT_EQ(mail_attempt["status"], "succeeded") << ran.body;
  EXPECT_EQ(mail_attempt["event"], "job.failed");
  EXPECT_EQ(hook_attempt["status"], "succeeded") << ran.body;
  EXPECT_EQ(hook_attempt["http_status"], 200);

  // The stored Run holds the same attempts.
  Reply stored = Call("GET", "/api/v1/pipelines/" + job + "/runs/" + run_id);
  ASSERT_EQ(stored.status, 200);
  EXPECT_EQ(stored.JSON()["notifications"], run["notifications"]);

  auto seen = receiver_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("X-Quarvel-Run-ID"), run_id);
  // The received body is written out byte for byte, so that openssl hashes exactly what was posted
  // rather than a re-serialised copy.
  const fs::path body_file = *dir_ / "notice-body";
  {
    std::ofstream f(body_file, std::ios::binary);
    f << seen[0].body;
  }
  EXPECT_EQ(seen[0].Header("X-Quarvel-Signature"), "sha256=" + HMACHex(secret, body_file));
  json body = json::parse(seen[0].body);
  EXPECT_EQ(body["event"], "job.failed");
  EXPECT_EQ(body["job"], json({{"id", job}, {"name", "Nightly roads"}}));
  EXPECT_EQ(body["run"]["id"], run_id);
  EXPECT_EQ(body["error"]["code"], run["error"]["code"]);

  std::vector<std::string> mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  const std::string& m = mails[0];
  EXPECT_NE(m.find("\r\nSubject: Quarvel Job failed: Nightly roads\r\n"), std::string::npos) << m;
  EXPECT_NE(m.find("To: ops@example.org\r\n"), std::string::npos) << m;
  EXPECT_NE(m.find("Job: Nightly roads\r\nStatus: Failed\r\n"), std::string::npos) << m;
  EXPECT_NE(m.find("Run ID: " + run_id + "\r\n"), std::string::npos) << m;
  // The notice is expected to be plain text only, with no MIME parts.
  EXPECT_EQ(m.find("multipart"), std::string::npos) << "a plain-only notice";
  EXPECT_EQ(quarvel_testing::ReadFile(LogPath()).find(kToken), std::string::npos);

  // A receiver answering 500 is a failed attempt with its status.
  Reply moved = Call("PUT", "/api/v1/notification-webhooks/" + hook_id,
                     json{{"name", "Ops"}, {"configuration", HookConfig("/status/500")}}.dump());
  // Only the webhook's URL changes; the Job still names the same hook_id.
  ASSERT_EQ(moved.status, 200) << moved.body;
  Reply second = Call("POST", "/api/v1/jobs/" + job + "/run");
  ASSERT_EQ(second.status, 200) << second.body;
  hook_attempt = AttemptOf(second.JSON(), "webhook");
  EXPECT_EQ(hook_attempt["status"], "failed") << second.body;
  EXPECT_EQ(hook_attempt["http_status"], 500);
  EXPECT_EQ(hook_attempt["error"], "The webhook returned a server error.");
  EXPECT_EQ(second.JSON()["status"], "failed");

  // A webhook a Job names cannot be deleted; one gone behind the Job's back
  // is recorded as not found.
  Reply in_use = Call("DELETE", "/api/v1/notification-webhooks/" + hook_id);
  EXPECT_EQ(in_use.status, 409) << in_use.body;
  EXPECT_EQ(in_use.JSON()["error"]["code"], "destination_in_use");
  // The API refuses the delete with 409 while a Job names the webhook, so the row is removed in
  // the database to leave the Job pointing at a missing webhook.
  Sqlite("DELETE FROM notification_webhooks");
  const size_t posted = receiver_->Requests().size();
  Reply third = Call("POST", "/api/v1/jobs/" + job + "/run");
  ASSERT_EQ(third.status, 200) << third.body;
  hook_attempt = AttemptOf(third.JSON(), "webhook");
  EXPECT_EQ(hook_attempt["status"], "failed") << third.body;
  EXPECT_EQ(hook_attempt["error"], "Notification webhook not found.");
  EXPECT_FALSE(hook_attempt.contains("http_status"));
  // An unknown webhook is recorded without any request reaching the receiver.
  EXPECT_EQ(receiver_->Requests().size(), posted);
  // One mail per Run across the three Runs: webhook failures do not stop the email channel.
  EXPECT_EQ(Mails().size(), 3u);
}

// Runs after the first: it restarts the program.
TEST_F(JobNoticesE2E, RunsFailedByARestartAreNotNotified) {
  Reply hook = Call("POST", "/api/v1/notification-webhooks",
                    json{{"name", "Restart"}, {"configuration", HookConfig("/in")}}.dump());
  ASSERT_EQ(hook.status, 201) << hook.body;
  const std::string job =
      Created(Call("POST", "/api/v1/jobs", JobBody("Cut off", hook.JSON()["id"]).dump()));
  ASSERT_FALSE(job.empty());
  // The server is stopped before the database is edited, so the inserted row is not touched by a
  // running process.
  quarvel_testing::StopServer(pid_);
  pid_ = -1;

  // A Run left running, as a killed process leaves it.
  const std::string run_id(32, 'e');
  const std::string owner = Sqlite("SELECT owner_user_id FROM pipelines WHERE id = '" + job + "'");
  // The sqlite3 output ends in a newline, which is cut at the first '\n' before the owner id is
  // spliced into the INSERT. The row is left with status 'running' and no finish, as a killed
  // process would leave it.
  Sqlite("INSERT INTO pipeline_runs (id, pipeline_id, owner_user_id, trigger, status, queued_at, "
         "started_at, snapshot_json, created_at) VALUES ('" + run_id + "', '" + job + "', '" +
         owner.substr(0, owner.find('\n')) +
         "', 'manual', 'running', '2026-01-01T00:00:00Z', '2026-01-01T00:00:01Z', '{}', "
         "'2026-01-01T00:00:00Z')");
  // These counts are taken before the restart, so any notice sent for the interrupted Run would
  // show up as growth.
  const size_t posted = receiver_->Requests().size();
  const size_t mailed = Mails().size();
  Start();
  ASSERT_GT(pid_, 0) << "quarvel did not restart; see " << LogPath();
  *admin_ = SignIn(kPassword);
  // The program runs on a new port now, so the admin signs in again before reading the Run back.
  Reply run = Call("GET", "/api/v1/pipelines/" + job + "/runs/" + run_id);
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.JSON()["status"], "failed");
  EXPECT_EQ(run.JSON()["error"]["code"], "run_interrupted");
  EXPECT_FALSE(run.JSON().contains("notifications")) << run.body;
  // A one-second grace period, so that a late notice would have arrived before the counts are
  // compared.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(receiver_->Requests().size(), posted);
  EXPECT_EQ(Mails().size(), mailed);
}

// Last: a second process on the same data directory with another key.
TEST_F(JobNoticesE2E, ZWebhooksUnderAnotherKeyStopTheStart) {
  Reply hook = Call("POST", "/api/v1/notification-webhooks",
                    json{{"name", "Kept"}, {"configuration", HookConfig("/in")}}.dump());
  ASSERT_EQ(hook.status, 201) << hook.body;
  // Only the webhooks are sealed rows here, so theirs is the check that stops it.
  Sqlite("DELETE FROM pipelines; DELETE FROM sources; DELETE FROM destinations");
  // The rival process gets its own listen address, so it cannot collide with the running server;
  // it differs only in its secret key.
  auto env = Env();
  env["MIRELO_LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(quarvel_testing::FreePort());
  env["MIRELO_SECRET_KEY"] = "another-key-that-is-long-enough-to-use";
  const std::string log = (*dir_ / "wrong-key.log").string();
  pid_t other = quarvel_testing::SpawnServer(QUARVEL_BIN, dir_->string(),
                                             quarvel_testing::EnvLines(env), log);
  int status = 0;
  // waitpid blocks until the rival exits. The expected exit code is 1, and the log must name the
  // notification webhook check as the cause.
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string out = quarvel_testing::ReadFile(log);
  EXPECT_NE(out.find("MIRELO_SECRET_KEY does not decrypt notification webhook credentials in "
                     "mirelo.db"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"msg\":\"notification webhooks\""), std::string::npos) << out;
}

}  // namespace
