// Recipe and notification-webhook routes leaking secrets, crossing owners,
// letting tokens through, deleting webhooks Jobs still name, or sending a
// test the receiver cannot verify; served in-process over real stores and
// the recording receiver of tests/peers.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/fake_accounts_test.h"
#include "api/server.h"
#include "appdb/db.h"
#include "destinations/store.h"
#include "notifyhooks/store.h"
#include "pipelines/service.h"
#include "pipelines/store.h"
#include "recipes/store.h"
#include "sources/store.h"
#include "support/webhook_receiver.h"

namespace mirelo::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every test webhook uses this as its bearer token, so responses can be searched for it to show it
// is never echoed.
constexpr char kToken[] = "tok-91c4-probe";
// Must match the handler's sample notice byte for byte, because the test compares the received
// body and a signature computed over this text.
constexpr char kSample[] = R"({"source":"quarvel","message":"Quarvel notification webhook test"})";

// Runs the server in-process over a real database in a fresh temporary directory. The fixture has
// two users, stores that share one key, a pipelines service built over the job, source and
// destination stores, and a receiver that records every request sent to it.
class HookRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place and returns null on failure; an assertion that fails in
    // SetUp stops the test before its body runs.
    char tmpl[] = "/tmp/hook-routes-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto db = appdb::DB::Open((dir_ / "data").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    alice_ = accounts_.AddUser("alice", "pw");
    bob_ = accounts_.AddUser("bob", "pw");
    for (const std::string& id : {alice_, bob_}) {
      // Each fake account also gets a row in the users table, with its id doubling as the display
      // name.
      ASSERT_TRUE(db_->Exec("INSERT INTO users (id, display_name, role, created_at, updated_at) "
                            "VALUES (?, ?, 'member', '2026-01-01T00:00:00Z', "
                            "'2026-01-01T00:00:00Z')",
                            id, id));
    }
    // The same fixed 32-byte key goes to every store that takes one.
    const appsecret::Key key = appsecret::Key::FromBytes(std::string(32, 'k'));
    recipes_ = std::make_unique<recipes::Store>(db_->SQL(), timex::SystemClock());
    hooks_ = std::make_unique<notifyhooks::Store>(db_->SQL(), key);
    sources_ = std::make_unique<sources::Store>(&db_->SQL(), key);
    dests_ = std::make_unique<destinations::Store>(db_->SQL(), key);
    job_store_ = std::make_unique<pipelines::Store>(db_->SQL());
    pipelines::ServiceDeps deps;
    deps.store = job_store_.get();
    deps.sources = sources_.get();
    deps.destinations = dests_.get();
    jobs_ = std::make_unique<pipelines::Service>(std::move(deps));
    receiver_ = std::make_unique<quarvel_testing::WebhookReceiver>(MIRELO_SOURCE_DIR,
                                                                   dir_ / "receiver");
    // port() is 0 when the receiver did not start, and SetUp stops there.
    ASSERT_GT(receiver_->port(), 0) << "receiver did not start";
    // The default server is an "onsite" deployment, where probes are not limited to public
    // addresses; SharedServiceTestsOnlyPublicReceivers shows that this receiver is refused under
    // "shared".
    server_ = NewServer("onsite");
  }
  // The server is reset before the receiver and the jobs service it was handed, and all three
  // before the directory is removed. The other members are destroyed after TearDown, in reverse
  // declaration order.
  void TearDown() override {
    server_.reset();
    receiver_.reset();
    jobs_.reset();
    fs::remove_all(dir_);
  }

  // Each server gets the fake accounts plus the fixture's recipe, webhook and pipeline services;
  // the final callback ignores everything it is given.
  std::unique_ptr<Server> NewServer(const std::string& deployment) {
    Services services = testing::WithAccounts(&accounts_);
    services.recipes = recipes_.get();
    services.notify_hooks = hooks_.get();
    services.pipelines = jobs_.get();
    Options opts;
    opts.deployment = deployment;
    opts.public_url = "https://quarvel.example";
    return std::make_unique<Server>(opts, services, [](auto, auto, auto&) {});
  }

  // An auth string starting with "Bearer " is sent as the Authorization header. Anything else is
  // taken as a user id and turned into that user's session cookie. The body source lives on the
  // stack only for the Serve call.
  Response CallAs(Server& server, const std::string& method, const std::string& path,
                  const std::string& auth, const std::string& body = "") {
    Request req;
    req.method = method;
    req.path = path;
    if (auth.starts_with("Bearer ")) {
      req.headers.Set("Authorization", auth);
    } else {
      req.headers.Set("Cookie", accounts_.SessionCookie(auth));
    }
    req.headers.Set("Content-Type", "application/json");
    StringBody source(body);
    req.SetBody(&source);
    Response res;
    server.Serve(req, res);
    return res;
  }
  // A null body sends an empty request body; any other value sends its JSON text.
  Response Call(const std::string& method, const std::string& path, const std::string& auth,
                const json& body = nullptr) {
    return CallAs(*server_, method, path, auth, body.is_null() ? "" : body.dump());
  }
  // Parsing without exceptions yields a discarded value for a non-JSON body instead of throwing
  // inside a test.
  static json Body(const Response& res) { return json::parse(res.body, nullptr, false); }
  static json Err(const Response& res) { return Body(res)["error"]; }

  // The token and the X-Team header value are both secrets that views and error bodies must never
  // show.
  json HookConfig(const std::string& path) {
    return {{"url", receiver_->URL(path)}, {"auth_type", "bearer"}, {"token", kToken},
            {"header_names", {"X-Team"}}, {"headers", {{"X-Team", "team-7788"}}}};
  }
  // Created as alice. With sign true, the created body carries the signing secret, which is the
  // only time it is shown.
  json CreateHook(const std::string& path, bool sign) {
    json cfg = HookConfig(path);
    cfg["sign"] = sign;
    Response r = Call("POST", "/api/v1/notification-webhooks", alice_,
                      {{"name", "Ops"}, {"configuration", cfg}});
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r);
  }

  fs::path dir_;
  testing::FakeAccounts accounts_;
  std::string alice_, bob_;
  std::unique_ptr<appdb::DB> db_;
  std::unique_ptr<recipes::Store> recipes_;
  std::unique_ptr<notifyhooks::Store> hooks_;
  std::unique_ptr<sources::Store> sources_;
  std::unique_ptr<destinations::Store> dests_;
  std::unique_ptr<pipelines::Store> job_store_;
  std::unique_ptr<pipelines::Service> jobs_;
  std::unique_ptr<quarvel_testing::WebhookReceiver> receiver_;
  std::unique_ptr<Server> server_;
};

// Checks four rules: another user gets 404 for alice's recipe, a PUT without operations keeps
// them, an empty name is a 400, and a token with only recipes:read can list but gets a 403 naming
// recipes:write when it creates.
TEST_F(HookRoutesTest, RecipesAreTheCallersAndTokensNeedTheirScope) {
  json ops = json::array({{{"type", "rename_column"}, {"from", "a"}, {"to", "b"}}});
  Response created = Call("POST", "/api/v1/recipes", alice_,
                          {{"name", " Clean up "}, {"operations", ops}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Body(created)["id"];
  const std::string path = "/api/v1/recipes/" + id;

  Response foreign = Call("GET", path, bob_);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(Err(foreign)["message"], "Recipe not found.");
  EXPECT_EQ(Call("DELETE", path, bob_).status, 404);

  Response renamed = Call("PUT", path, alice_, {{"name", "Tidy"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(Body(renamed)["name"], "Tidy");
  EXPECT_EQ(Body(renamed)["operations"], Body(created)["operations"]) << "absent keeps them";
  Response nameless = Call("PUT", path, alice_, {{"name", ""}});
  EXPECT_EQ(nameless.status, 400);
  EXPECT_EQ(Err(nameless)["message"], "A recipe name is required.");

  const std::string reader = accounts_.Bearer(alice_, {"recipes:read"});
  Response listed = Call("GET", "/api/v1/recipes", reader);
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(Body(listed)["recipes"].size(), 1u);
  EXPECT_EQ(Body(listed)["recipes"][0]["id"], id);
  Response refused = Call("POST", "/api/v1/recipes", reader, {{"name", "x"}, {"operations", ops}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Err(refused)["details"], json({{"scope", "recipes:write"}}));
  // Bob's list is empty instead of showing alice's recipe.
  EXPECT_EQ(json::parse(Call("GET", "/api/v1/recipes", bob_).body),
            json({{"recipes", json::array()}}));

  EXPECT_EQ(Call("DELETE", path, alice_).status, 204);
  EXPECT_EQ(Call("GET", path, alice_).status, 404);
}

// Views from get, list and update never carry the token, the header value or the signing secret;
// they only report which secrets exist.
TEST_F(HookRoutesTest, WebhookViewsNeverShowSecrets) {
  EXPECT_EQ(json::parse(Call("GET", "/api/v1/notification-webhooks", alice_).body),
            json({{"notification_webhooks", json::array()}}));
  json made = CreateHook("/in", true);
  const std::string id = made["id"];
  const std::string secret = made.value("signing_secret", "");
  EXPECT_EQ(secret.size(), 64u) << "shown once, by the create that made it";
  const std::string path = "/api/v1/notification-webhooks/" + id;
  // A braced list evaluates its elements left to right, so the GET and the list run before the PUT
  // renames the hook to "Ops 2".
  for (const Response& r : {Call("GET", path, alice_),
                            Call("GET", "/api/v1/notification-webhooks", alice_),
                            Call("PUT", path, alice_,
                                 {{"name", "Ops 2"}, {"configuration", HookConfig("/in")}})}) {
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find(kToken), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("team-7788"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
  }
  json view = Body(Call("GET", path, alice_));
  EXPECT_EQ(view["name"], "Ops 2");
  EXPECT_EQ(view["configuration"]["has_token"], true);
  EXPECT_EQ(view["configuration"]["has_headers"], true);
  EXPECT_FALSE(view["configuration"].contains("has_signing_secret")) << "the update left sign off";

  EXPECT_EQ(Call("GET", path, bob_).status, 404);
  // A test call on someone else's webhook is a not-found, not a send.
  Response bob_test = Call("POST", path + "/test", bob_);
  EXPECT_EQ(bob_test.status, 404);
  EXPECT_EQ(Err(bob_test)["code"], "notification_webhook_not_found");

  // Personal access tokens are refused here whatever scopes they carry.
  Response token = Call("GET", "/api/v1/notification-webhooks",
                        accounts_.Bearer(alice_, {"recipes:read", "jobs:read"}));
  EXPECT_EQ(token.status, 403);
  EXPECT_EQ(Err(token)["message"], "This endpoint is not available to personal access tokens.");
}

// A saved, signed webhook is probed first and four drafts after it, so the receiver's log then
// holds 5 requests in that order: after[1] is the 204 draft and after[4] is the blank-secret one.
TEST_F(HookRoutesTest, TestSendsTheSignedSampleAndMapsAnswers) {
  json made = CreateHook("/in", true);
  const std::string secret = made["signing_secret"];
  Response ok = Call("POST", "/api/v1/notification-webhooks/" + made["id"].get<std::string>() +
                                 "/test", alice_);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Body(ok), json({{"ok", true}, {"message", "Sent a Quarvel test notification."}}));
  auto seen = receiver_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, kSample);
  EXPECT_EQ(seen[0].body.size(), 66u);
  // The signature header must equal SignBody over the sample, using the secret returned at
  // creation.
  EXPECT_EQ(seen[0].Header("X-Quarvel-Signature"), notifyhooks::SignBody(secret, kSample));
  EXPECT_EQ(seen[0].Header("X-Team"), "team-7788");
  EXPECT_EQ(seen[0].Header("Authorization"), std::string("Bearer ") + kToken);

  // The receiver's status paths map to the API's answers: 204 stays a 200 success, 401 becomes 403
  // "webhook_auth_failed", and 500 becomes 422 "webhook_failed".
  struct Case {
    std::string path;
    json extra;
    int status;
    std::string code;
  } cases[] = {
      {"/status/204", json::object(), 200, ""},
      {"/status/401", json::object(), 403, "webhook_auth_failed"},
      {"/status/500/echo", json::object(), 422, "webhook_failed"},
      // A draft asking for a signature without a secret gets a one-time one.
      {"/plain", {{"sign", true}, {"signing_secret", "   "}}, 200, ""},
  };
  for (const Case& c : cases) {
    json cfg = HookConfig(c.path);
    // update lays the case's extra keys over the base configuration.
    cfg.update(c.extra);
    Response r = Call("POST", "/api/v1/notification-webhooks/test", alice_,
                      {{"name", "ignored"}, {"configuration", cfg}});
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    if (!c.code.empty()) {
      EXPECT_EQ(Err(r)["code"], c.code) << c.path;
    }
    // Neither the token nor the header value may appear in a success body or an error body.
    EXPECT_EQ(r.body.find(kToken), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("team-7788"), std::string::npos) << r.body;
  }
  auto after = receiver_->Requests();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[4].Header("X-Quarvel-Signature").size(), 71u) << after[4].path;
  EXPECT_FALSE(after[1].HasHeader("X-Quarvel-Signature")) << "a draft without sign";
  // The echo carries our Authorization line back, masked in the detail.
  Response echoed = Call("POST", "/api/v1/notification-webhooks/test", alice_,
                         {{"configuration", HookConfig("/status/500/echo")}});
  // The details carry the masked snippet as detail and the receiver's 500 as status.
  std::string detail = Err(echoed)["details"].value("detail", "");
  EXPECT_NE(detail.find("Bearer ***"), std::string::npos) << detail;
  EXPECT_EQ(Err(echoed)["details"]["status"], 500);
  EXPECT_FALSE(receiver_->Requests().back().HasHeader("X-Quarvel-Signature"))
      << "a draft without sign is not signed";

  // A body with a name but no configuration fails before anything is sent.
  Response missing = Call("POST", "/api/v1/notification-webhooks/test", alice_, {{"name", "n"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(Err(missing)["message"], "Notification webhook configuration is required.");
}

// Under "shared", the local receiver is refused with url_not_allowed and the error holds no
// snippet. The receiver's request count stays the same, so nothing was sent.
TEST_F(HookRoutesTest, SharedServiceTestsOnlyPublicReceivers) {
  std::unique_ptr<Server> shared = NewServer("shared");
  const size_t before = receiver_->Requests().size();
  Response r = CallAs(*shared, "POST", "/api/v1/notification-webhooks/test", alice_,
                      json({{"configuration", HookConfig("/status/500/echo")}}).dump());
  EXPECT_NE(r.status, 200) << r.body;
  EXPECT_EQ(Err(r)["code"], "url_not_allowed") << r.body;
  EXPECT_FALSE(Err(r)["details"].contains("detail")) << r.body;
  EXPECT_EQ(receiver_->Requests().size(), before);
}

// Two Jobs are inserted straight into the job store and name the webhook for failure notices. The
// delete answers 409 and lists them with Alpha first, though Zeta was inserted first, and the
// webhook stays readable.
TEST_F(HookRoutesTest, DeleteRefusedWhileJobsNameTheWebhook) {
  const std::string id = CreateHook("/in", false)["id"];
  for (const char* name : {"Zeta", "Alpha"}) {
    pipelines::Job job;
    job.id = *pipelines::NewID();
    job.owner_user_id = alice_;
    job.name = name;
    job.schedule.kind = "daily";
    job.schedule.timezone = "UTC";
    job.schedule.hour = 1;
    job.notifications.webhook.enabled = true;
    job.notifications.webhook.on_failure = true;
    job.notifications.webhook.webhook_id = id;
    ASSERT_TRUE(job_store_->InsertGuarded(job));
  }
  const std::string path = "/api/v1/notification-webhooks/" + id;
  Response used = Call("DELETE", path, alice_);
  EXPECT_EQ(used.status, 409) << used.body;
  EXPECT_EQ(Err(used)["code"], "destination_in_use");
  EXPECT_EQ(Err(used)["message"], "This notification webhook is used by a Job.");
  json jobs = Err(used)["details"]["jobs"];
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["name"], "Alpha");
  EXPECT_EQ(jobs[1]["name"], "Zeta");
  EXPECT_EQ(jobs[0]["type"], "");
  EXPECT_EQ(Call("GET", path, alice_).status, 200);

  // Once the pipelines rows are gone, nothing names the webhook: the delete succeeds and a second
  // one is a 404.
  ASSERT_TRUE(db_->Exec("DELETE FROM pipelines"));
  EXPECT_EQ(Call("DELETE", path, alice_).status, 204);
  EXPECT_EQ(Call("DELETE", path, alice_).status, 404);
}

}  // namespace
}  // namespace mirelo::api
