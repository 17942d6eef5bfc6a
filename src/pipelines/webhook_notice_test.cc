// Webhook notices of finished Runs sent unsigned or over a different body
// than signed, status answers or deleted webhooks recorded wrongly, secrets
// leaking into attempts, and private receivers reached where only public
// ones may be.
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "notifyhooks/store.h"
#include "pipelines/notify.h"
#include "pipelines/test_env.h"
#include "support/webhook_receiver.h"

namespace mirelo::pipelines::testing {
namespace {

using nlohmann::json;

// Fixed values so tests can compare the Authorization header, recompute the signature over the
// received body, and search error texts for the token.
constexpr char kToken[] = "tok-3e1f-notice";
constexpr char kSigningSecret[] = "sign-7a7a-notice";

// Adds a webhook store (same key bytes, the fake clock) and a local receiver to the base fixture,
// then rebuilds the service so it can deliver notices.
class WebhookNoticeTest : public PipelinesTest {
 protected:
  void SetUp() override {
    PipelinesTest::SetUp();
    hooks_ = std::make_unique<notifyhooks::Store>(
        db_->SQL(), appsecret::Key::FromBytes(std::string(32, 'k')), clock_);
    // The receiver's working directory lives under the test's temp directory; a port of 0 means it
    // failed to start.
    receiver_ = std::make_unique<quarvel_testing::WebhookReceiver>(
        MIRELO_SOURCE_DIR, dir_ / "receiver");
    ASSERT_GT(receiver_->port(), 0) << "receiver did not start";
    Rebuild(false);
  }
  // The receiver is stopped before the base tear-down removes the temp directory that holds its
  // working directory.
  void TearDown() override {
    receiver_.reset();
    PipelinesTest::TearDown();
  }
  // Waits for the current service's scheduled runs, then replaces it with one wired to the webhook
  // store; public_only sets webhooks_public_only.
  void Rebuild(bool public_only) {
    svc_->WaitForScheduledRuns();
    svc_ = std::make_unique<Service>(ServiceDeps{.store = store_.get(),
                                                 .sources = sources_.get(),
                                                 .destinations = dests_.get(),
                                                 .recipes = nullptr,
                                                 .engine = &engine_,
                                                 .files = nullptr,
                                                 .clock = &clock_,
                                                 .log = log_.logger(),
                                                 .webhooks = hooks_.get(),
                                                 .webhooks_public_only = public_only});
  }
  // Bearer auth with kToken; sign chooses whether a signature header is sent. Returns "" on
  // failure.
  std::string MustHook(const std::string& path, bool sign) {
    json doc = {{"url", receiver_->URL(path)}, {"auth_type", "bearer"}, {"token", kToken},
                {"sign", sign}, {"signing_secret", kSigningSecret}};
    auto v = hooks_->Create(kAlice, "Ops hook", doc.dump());
    EXPECT_TRUE(v) << (v ? "" : v.error().Text());
    return v ? v->id : "";
  }
  // Alice's Convert definition with a webhook notice on failure always and on success only when
  // asked.
  Job HookedJob(const std::string& hook_id, bool on_success = false) {
    WriteInput in = Definition(kAlice);
    in.notifications.webhook = {.enabled = true, .on_failure = true, .on_success = on_success,
                                .webhook_id = hook_id};
    return MustCreate(kAlice, in);
  }
  // Reads the Run back from the store and requires exactly one attempt; otherwise it records a
  // failure and returns an empty attempt, so later checks fail instead of crashing.
  NotificationAttempt OnlyAttempt(const pipelines::Run& run) {
    auto stored = store_->GetRun(run.id, kAlice);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().Text());
    if (!stored || stored->notifications.size() != 1) {
      ADD_FAILURE() << "expected one stored attempt";
      return {};
    }
    return stored->notifications[0];
  }

  std::unique_ptr<notifyhooks::Store> hooks_;
  std::unique_ptr<quarvel_testing::WebhookReceiver> receiver_;
};

TEST_F(WebhookNoticeTest, FailedRunPostsTheSignedBody) {
  Job job = HookedJob(MustHook("/in", true));
  engine_.inspect_error =
      encerr::Error::New("postgis_import_failed", "Table <roads> & co could not be read.");
  Result<pipelines::Run> run = svc_->RunNow(job.id, kAlice);
  ASSERT_TRUE(run) << run.error().Text();

  auto seen = receiver_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& req = seen[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.Header("X-Quarvel-Run-ID"), run->id);
  EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  // Recomputing the signature over the body actually received proves the signed bytes and the sent
  // bytes are the same.
  EXPECT_EQ(req.Header("X-Quarvel-Signature"), notifyhooks::SignBody(kSigningSecret, req.body));
  // Timestamps are formatted with timex::Format so they compare exactly with what the body
  // carries.
  const std::string stamp = timex::Format(*run->finished_at);
  EXPECT_EQ(req.body,
            "{\"event\":\"job.failed\",\"job\":{\"id\":\"" + job.id +
                "\",\"name\":\"Nightly roads\"},\"run\":{\"id\":\"" + run->id +
                "\",\"status\":\"failed\",\"started_at\":\"" + timex::Format(*run->started_at) +
                "\",\"finished_at\":\"" + stamp +
                "\"},\"error\":{\"message\":\"Table \\u003croads\\u003e \\u0026 co could not be "
                "read.\",\"code\":\"postgis_import_failed\"}}");

  NotificationAttempt a = OnlyAttempt(*run);
  EXPECT_EQ(a.channel, "webhook");
  EXPECT_EQ(a.event, "job.failed");
  EXPECT_EQ(a.status, "succeeded");
  EXPECT_EQ(a.http_status, 200);
  EXPECT_TRUE(a.error.empty());
}

TEST_F(WebhookNoticeTest, AnswersAndMissingWebhooksAreRecorded) {
  struct Case {
    std::string path;
    bool sign;
    std::string status;
    int http_status;
    std::string error;
  } cases[] = {
      {"/status/204", false, "succeeded", 204, ""},
      // The receiver echoes our headers, the bearer token among them.
      {"/status/500/echo", true, "failed", 500, "The webhook returned a server error."},
      {"/status/401", true, "failed", 401, "Authentication was rejected by the webhook."},
  };
  // Each case gets a new hook and Job; the attempt's status, HTTP code and error text, and whether
  // a signature header was sent, must follow the receiver's answer.
  for (const Case& c : cases) {
    Job job = HookedJob(MustHook(c.path, c.sign));
    engine_.inspect_error = encerr::Error::New("postgis_import_failed", "x");
    size_t before = receiver_->Requests().size();
    Result<pipelines::Run> run = svc_->RunNow(job.id, kAlice);
    ASSERT_TRUE(run) << run.error().Text();
    NotificationAttempt a = OnlyAttempt(*run);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.http_status, c.http_status) << c.path;
    EXPECT_EQ(a.error, c.error) << c.path;
    auto seen = receiver_->Requests();
    ASSERT_EQ(seen.size(), before + 1) << c.path;
    EXPECT_EQ(seen.back().HasHeader("X-Quarvel-Signature"), c.sign) << c.path;
    EXPECT_EQ(seen.back().Header("X-Quarvel-Run-ID"), run->id) << c.path;
    // Deletes the case's Job before the next case.
    ASSERT_TRUE(svc_->Delete(job.id, kAlice));
  }

  // A webhook deleted after the Job was saved.
  std::string id = MustHook("/in", false);
  // The Job keeps the id of a webhook deleted after it was saved: the attempt fails with HTTP 0,
  // nothing is sent, and the Run keeps the status the engine error gave it.
  Job job = HookedJob(id);
  ASSERT_TRUE(hooks_->Delete(id, kAlice));
  engine_.inspect_error = encerr::Error::New("postgis_import_failed", "x");
  size_t before = receiver_->Requests().size();
  Result<pipelines::Run> run = svc_->RunNow(job.id, kAlice);
  ASSERT_TRUE(run);
  NotificationAttempt a = OnlyAttempt(*run);
  EXPECT_EQ(a.status, "failed");
  EXPECT_EQ(a.http_status, 0);
  EXPECT_EQ(a.error, "Notification webhook not found.");
  EXPECT_EQ(receiver_->Requests().size(), before);
  EXPECT_EQ(run->status, "failed") << "a notice never changes the Run";
}

TEST_F(WebhookNoticeTest, SucceededRunHasNoErrorMember) {
  // No engine error is set, so the Run succeeds and the on_success notice is posted.
  Job job = HookedJob(MustHook("/in", false), /*on_success=*/true);
  Result<pipelines::Run> run = svc_->RunNow(job.id, kAlice);
  ASSERT_TRUE(run) << run.error().Text();
  ASSERT_EQ(run->status, "succeeded");
  auto seen = receiver_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  json body = json::parse(seen[0].body);
  EXPECT_EQ(body["event"], "job.succeeded");
  EXPECT_FALSE(body.contains("error"));
}

TEST_F(WebhookNoticeTest, PublicOnlyRefusesAPrivateReceiver) {
  // With public_only the loopback receiver must be refused. The attempt fails with HTTP 0 and an
  // error text without the bearer token, and no request arrives.
  Rebuild(/*public_only=*/true);
  Job job = HookedJob(MustHook("/in", true));
  engine_.inspect_error = encerr::Error::New("postgis_import_failed", "x");
  Result<pipelines::Run> run = svc_->RunNow(job.id, kAlice);
  ASSERT_TRUE(run);
  NotificationAttempt a = OnlyAttempt(*run);
  EXPECT_EQ(a.status, "failed");
  EXPECT_EQ(a.http_status, 0);
  EXPECT_FALSE(a.error.empty());
  EXPECT_EQ(a.error.find(kToken), std::string::npos);
  EXPECT_TRUE(receiver_->Requests().empty()) << "the loopback receiver was reached";
}

// The next run time is set before the fake clock's instant, so Tick finds the Job due. The manual
// run is held inside Convert by Block, and WaitConverting(1) makes sure it is there before Tick.
// Release then lets it finish.
TEST_F(WebhookNoticeTest, CancelledScheduledRunIsNotNotified) {
  Job job = HookedJob(MustHook("/in", false), /*on_success=*/true);
  ASSERT_TRUE(store_->SetNextRunAt(job.id, kAlice, At("2026-06-10T07:00:00Z")));
  engine_.Block();
  std::thread manual([&] { (void)svc_->RunNow(job.id, kAlice); });
  engine_.WaitConverting(1);
  svc_->Tick(ctx::Context::Background(), clock_.Now());
  svc_->WaitForScheduledRuns();
  engine_.Release();
  manual.join();
  auto runs = store_->ListRuns(job.id, kAlice, 0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  for (const pipelines::Run& r : *runs) {
    // Exactly the cancelled Run has no notification attempts, and only the run that executed
    // reached the receiver.
    EXPECT_EQ(r.notifications.empty(), r.status == kRunCancelled) << r.status;
  }
  EXPECT_EQ(receiver_->Requests().size(), 1u) << "only the run that executed";
}

// Bob cannot name Alice's webhook. Alice's two Jobs using it are listed by name, "A first" before
// "Nightly roads". Bob and an unknown id get empty lists.
TEST_F(WebhookNoticeTest, JobsMustNameAnOwnWebhook) {
  std::string id = MustHook("/in", false);
  WriteInput in = Definition(kBob);
  in.notifications.webhook = {.enabled = true, .webhook_id = id};
  Result<Job> foreign = svc_->Create(kBob, in);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code(), "notification_webhook_not_found");

  Job b = HookedJob(id);
  WriteInput second = Definition(kAlice);
  second.name = "A first";
  second.notifications.webhook = {.enabled = true, .webhook_id = id};
  Job a = MustCreate(kAlice, second);
  auto using_it = svc_->JobsUsingNotificationWebhook(kAlice, id);
  ASSERT_TRUE(using_it) << using_it.error().Text();
  ASSERT_EQ(using_it->size(), 2u);
  EXPECT_EQ((*using_it)[0].id, a.id) << "ordered by name";
  EXPECT_EQ((*using_it)[1].id, b.id);
  EXPECT_TRUE(svc_->JobsUsingNotificationWebhook(kBob, id)->empty());
  EXPECT_TRUE(svc_->JobsUsingNotificationWebhook(kAlice, "ABC")->empty());
}

}  // namespace
}  // namespace mirelo::pipelines::testing
