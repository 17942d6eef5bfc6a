// Notification webhooks on the shared service, where users are strangers:
// webhook tests reach a receiver on a public address (inside the test's own
// network namespace) and are refused for loopback, so nobody can read
// internal services through a receiver's answer.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_server.h"
#include "support/http_client.h"
#include "support/private_network.h"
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
// Host name that the private network maps to the public test address. The public receiver's URL is
// built with this name, so the server reaches that receiver by name and not by a numeric address.
constexpr char kHookHost[] = "hooks.quarvel.test";
// The suite does nothing when this file is missing, and SetUp then skips every test.
constexpr char kRootfsTool[] = "/var/cache/quarvel/gdal-rootfs/usr/bin/ogrinfo";

class SharedWebhooksE2E : public ::testing::Test {
 protected:
  // Each early return leaves some statics unset: why_ stays null, pid_ stays -1, or cookie_ stays
  // null. SetUp turns each of these into a skip or a failure, so setup never has to report what
  // went wrong itself.
  static void SetUpTestSuite() {
    if (!fs::exists(kRootfsTool)) return;
    why_ = new std::string(quarvel_testing::EnterPrivateNetwork(
        {{kHookHost, quarvel_testing::kPublicTestAddress}}));
    // A non-empty answer from EnterPrivateNetwork is the reason the network could not be entered.
    // SetUp skips with it, and nothing else is started.
    if (!why_->empty()) return;
    // The directory name carries the pid, and it is wiped before use in case an earlier run with
    // the same pid left files behind.
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("quarvel-shared-hooks-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    public_ = new quarvel_testing::WebhookReceiver(QUARVEL_SOURCE_DIR, *dir_ / "public",
                                                   quarvel_testing::kPublicTestAddress);
    // This receiver gets no address, and its URL is the loopback one that the test expects the
    // server to refuse.
    private_ = new quarvel_testing::WebhookReceiver(QUARVEL_SOURCE_DIR, *dir_ / "private");
    // A port of zero or less counts as a failed start. Setup stops before spawning the server, so
    // pid_ stays -1.
    if (public_->port() <= 0 || private_->port() <= 0) {
      ADD_FAILURE() << "a receiver did not start";
      return;
    }
    port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(dir_->string(), port_, kAdmin, kFirstPassword);
    env["MIRELO_DEPLOYMENT"] = "shared";
    // The Origin header that Call sends repeats this URL.
    env["MIRELO_PUBLIC_URL"] = "https://quarvel.example.org";
    pid_ = quarvel_testing::SpawnServer(QUARVEL_BIN, dir_->string(),
                                        quarvel_testing::EnvLines(env),
                                        (*dir_ / "server.log").string());
    // If the server is not ready within 90 seconds, cookie_ stays null and SetUp fails on it.
    if (!quarvel_testing::WaitUntilReady(
            pid_, [] { return HttpConn(port_).ok(); }, std::chrono::seconds(90))) {
      return;
    }
    // cookie_ must be set before Call runs, because Call reads *cookie_. The session from the
    // first password carries the change, and only the session from the second password is kept for
    // the tests.
    cookie_ = new std::string(SignIn(kFirstPassword));
    Call("POST", "/api/v1/auth/change-password",
         json{{"current_password", kFirstPassword}, {"password", kPassword}}.dump());
    *cookie_ = SignIn(kPassword);
  }

  // This also runs after a partial setup. Deleting a null receiver does nothing, and dir_ is
  // checked before removal.
  static void TearDownTestSuite() {
    quarvel_testing::StopServer(pid_);
    delete public_;
    delete private_;
    if (dir_ != nullptr) fs::remove_all(*dir_);
  }

  // why_ is null only when the rootfs tool was missing, because every later path through setup
  // sets it.
  void SetUp() override {
    if (why_ == nullptr) GTEST_SKIP() << "no GDAL rootfs (scripts/install-deps.sh)";
    if (!why_->empty()) GTEST_SKIP() << *why_;
    ASSERT_GT(pid_, 0) << "quarvel did not start";
    ASSERT_NE(cookie_, nullptr);
  }

  // Keeps only the name=value pair of Set-Cookie. For example, "sid=abc; Path=/; HttpOnly" becomes
  // "sid=abc". A header with no ';' is kept whole.
  static std::string SignIn(const std::string& password) {
    HttpConn c(port_);
    Reply r = c.Do("POST", "/api/v1/auth/login", "Content-Type: application/json\r\n",
                   json{{"username", kAdmin}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.Header("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  static Reply Call(const std::string& method, const std::string& path,
                    const std::string& body = "") {
    HttpConn c(port_, 120000);
    std::string headers = "Cookie: " + *cookie_ + "\r\nOrigin: https://quarvel.example.org\r\n";
    // Content-Type is sent only with a body, so the bodiless POST to a saved webhook's test route
    // goes without it.
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return c.Do(method, path, headers, body);
  }

  // Every configuration asks for bearer auth and signing, which is why the public delivery carries
  // a signature header.
  static json Config(const std::string& url) {
    return {{"url", url}, {"auth_type", "bearer"}, {"token", "tok-shared-4411"}, {"sign", true}};
  }

  // Suite state is held in heap pointers so that a null value records how far setup got.
  static std::string* why_;
  static fs::path* dir_;
  static quarvel_testing::WebhookReceiver* public_;
  static quarvel_testing::WebhookReceiver* private_;
  static std::string* cookie_;
  static pid_t pid_;
  static int port_;
};

std::string* SharedWebhooksE2E::why_ = nullptr;
fs::path* SharedWebhooksE2E::dir_ = nullptr;
quarvel_testing::WebhookReceiver* SharedWebhooksE2E::public_ = nullptr;
quarvel_testing::WebhookReceiver* SharedWebhooksE2E::private_ = nullptr;
std::string* SharedWebhooksE2E::cookie_ = nullptr;
pid_t SharedWebhooksE2E::pid_ = -1;
int SharedWebhooksE2E::port_ = 0;

TEST_F(SharedWebhooksE2E, TestsReachOnlyPublicReceivers) {
  // Loopback first: refused before any byte is sent, the answer never read.
  Reply refused = Call("POST", "/api/v1/notification-webhooks/test",
                       json{{"configuration", Config(private_->URL("/status/500/echo"))}}.dump());
  // The error code must differ from webhook_failed, so the refusal is not reported as a failed
  // delivery.
  EXPECT_NE(refused.status, 200) << refused.body;
  EXPECT_NE(refused.JSON()["error"]["code"], "webhook_failed") << refused.body;
  // The loopback receiver recorded nothing, so no request reached it.
  EXPECT_TRUE(private_->Requests().empty());

  Reply sent = Call("POST", "/api/v1/notification-webhooks/test",
                    json{{"configuration",
                          Config(public_->URL("/in", kHookHost))}}.dump());
  ASSERT_EQ(sent.status, 200) << sent.body;
  auto seen = public_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The test message has an exact, fixed body.
  EXPECT_EQ(seen[0].body, R"({"source":"quarvel","message":"Quarvel notification webhook test"})");
  EXPECT_EQ(seen[0].Header("X-Quarvel-Signature").size(), 71u);

  // A saved webhook on loopback is stored (its URL is well formed) but its
  // test is refused the same way.
  Reply saved = Call("POST", "/api/v1/notification-webhooks",
                     json{{"name", "Inside"}, {"configuration", Config(private_->URL("/in"))}}
                         .dump());
  ASSERT_EQ(saved.status, 201) << saved.body;
  Reply test = Call("POST", "/api/v1/notification-webhooks/" +
                                saved.JSON()["id"].get<std::string>() + "/test");
  // The saved webhook's test route answers with the same status as the ad hoc refusal.
  EXPECT_EQ(test.status, refused.status) << test.body;
  EXPECT_TRUE(private_->Requests().empty());
}

}  // namespace
