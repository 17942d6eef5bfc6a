/*
 * Tests how a finished Run sends its notices, using a mail fake that records what it is given. It
 * checks the e-mail text and the recorded attempt for a failed Run, a send error cut to whole
 * UTF-8 sequences, the not-configured case, and CutUTF8 on its own. NotifyTest rebuilds the
 * service from the fixture's store, sources, destinations, engine and clock so that it sends
 * through FakeMail. Each test then drives RunNow and reads the returned Run, the stored Run, or
 * both.
 */
#include "pipelines/notify.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/sender.h"
#include "pipelines/test_env.h"
#include "strx/utf8.h"

namespace mirelo::pipelines::testing {
namespace {

// Mail sender that keeps every message handed to Send and then returns the set failure, if any.
// Configured reports the flag, so a test can turn mail off.
class FakeMail : public mail::Sender {
 public:
  bool Configured() const override { return configured; }
  // Send is const in the interface, so the record and its mutex are mutable; the lock guards sent
  // when sends overlap.
  Status Send(const ctx::Context&, const mail::Message& m) const override {
    std::lock_guard lock(mu);
    // The message is recorded before the failure is returned, so a failed send still shows up in
    // sent.
    sent.push_back(m);
    if (fail) return Fail(*fail);
    return Ok();
  }
  bool configured = true;
  std::optional<encerr::Error> fail;
  mutable std::mutex mu;
  mutable std::vector<mail::Message> sent;
};

// Fixture that swaps the service for one wired to mail_.
class NotifyTest : public PipelinesTest {
 protected:
  void SetUp() override {
    PipelinesTest::SetUp();
    mail_ = std::make_shared<FakeMail>();
    // The first service's scheduled Runs are waited for before that service is replaced.
    svc_->WaitForScheduledRuns();
    svc_ = std::make_unique<Service>(ServiceDeps{.store = store_.get(),
                                                 .sources = sources_.get(),
                                                 .destinations = dests_.get(),
                                                 .recipes = nullptr,
                                                 .engine = &engine_,
                                                 .files = nullptr,
                                                 .clock = &clock_,
                                                 .log = log_.logger(),
                                                 .mail = mail_});
  }
  // Alice's Job with e-mail enabled to one address and both on_failure and on_success false. The
  // first test shows that such a Job still mails for a failed Run and not for a succeeded one.
  Job EmailedJob() {
    WriteInput in = Definition(kAlice);
    in.notifications.email = {.enabled = true, .on_failure = false,
                              .on_success = false, .address = "ops@example.org"};
    return MustCreate(kAlice, in);
  }
  std::shared_ptr<FakeMail> mail_;
};

TEST_F(NotifyTest, FailedRunMailsTheOwnerAndRecordsTheAttempt) {
  Job job = EmailedJob();
  // The inspect error makes the Run fail, which is the event that sends the e-mail.
  engine_.inspect_error = encerr::Error::New("postgis_import_failed", "The table could not be read.");
  Result<pipelines::Run> run = svc_->RunNow(job.id, kAlice);
  ASSERT_TRUE(run);
  ASSERT_EQ(mail_->sent.size(), 1u);
  const mail::Message& m = mail_->sent[0];
  EXPECT_EQ(m.to, "ops@example.org");
  EXPECT_EQ(m.subject, "Quarvel Job failed: Nightly roads");
  EXPECT_EQ(m.purpose, "job.failed");
  EXPECT_EQ(m.body, "Job: Nightly roads\nStatus: Failed\nTime: 2026-06-10 08:00 UTC\n"
                    "Run ID: " + run->id + "\nError: The table could not be read.\n");
  // The attempt is checked in the store too, not only on the returned Run.
  auto stored = store_->GetRun(run->id, kAlice);
  ASSERT_TRUE(stored) << stored.error().Text();
  ASSERT_EQ(stored->notifications.size(), 1u);
  EXPECT_EQ(stored->notifications[0].channel, "email");
  EXPECT_EQ(stored->notifications[0].status, "succeeded");

  // Notified on failure only (the default): a succeeded Run sends nothing.
  engine_.inspect_error.reset();
  ASSERT_TRUE(svc_->RunNow(job.id, kAlice));
  EXPECT_EQ(mail_->sent.size(), 1u);
}

TEST_F(NotifyTest, AttemptErrorsAreCutWholeRunesAndNotConfiguredIsRecorded) {
  Job job = EmailedJob();
  engine_.inspect_error = encerr::Error::New("postgis_import_failed", "x");
  // 239 ASCII bytes and then a two-byte letter straddling the limit.
  mail_->fail = encerr::Error::New("webhook_failed", std::string(239, 'a') + "\xc3\xa9tail");
  Result<pipelines::Run> run = svc_->RunNow(job.id, kAlice);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->notifications.size(), 1u);
  const std::string& err = run->notifications[0].error;
  EXPECT_EQ(run->notifications[0].status, "failed");
  // A plain 240-byte cut would keep only the first byte of the two-byte sequence at bytes 240 and
  // 241, so the whole sequence is dropped and only the 239 'a' bytes remain.
  EXPECT_EQ(err, std::string(239, 'a'));
  EXPECT_TRUE(strx::IsValidUTF8(err));

  // With mail not configured, the attempt is still recorded with a fixed message and Send is never
  // called, so sent stays at the one message from the first Run.
  mail_->configured = false;
  run = svc_->RunNow(job.id, kAlice);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->notifications.size(), 1u);
  EXPECT_EQ(run->notifications[0].error,
            "Email notifications are not configured on this server.");
  EXPECT_EQ(mail_->sent.size(), 1u);
}

// Each case keeps at most max bytes and backs off to the start of any sequence the cut would
// split. A two-byte sequence at bytes 3 and 4 is dropped under max 3 and kept under max 4. A
// three-byte sequence at bytes 2 to 4 is dropped under max 3 and kept under max 4.
TEST(CutUTF8Test, NeverSplitsASequence) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"ab\xc3\xa9", 3, "ab"},
      {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
      {"a\xe2\x82\xac" "b", 3, "a"},
      {"a\xe2\x82\xac" "b", 4, "a\xe2\x82\xac"},
  };
  for (const Case& c : cases) EXPECT_EQ(CutUTF8(c.in, c.max), c.want) << c.in;
}

}  // namespace
}  // namespace mirelo::pipelines::testing
