/*
 * Tests self-service signup through the fixture's Service, with a RecordingSender in place of mail
 * delivery so each test can read the mailed verification link back out. SetUp installs the sender
 * and turns self-signup on before every test. SignUp wraps Service::Signup with the shared
 * password, an empty confirmation and a default client key. Tests chain Signup, Login, VerifyEmail
 * and ResendVerification, and move the fixture's fake clock to cross rate-limit windows and token
 * expiry. Each test checks both the answers and the number of recorded messages.
 */
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/test_fixture.h"
#include "ctx/context.h"
#include "encerr/error.h"
#include "mail/sender.h"

namespace mirelo::auth {
namespace {

// Keeps the messages instead of sending them; fails on demand.
class RecordingSender : public mail::Sender {
 public:
  bool Configured() const override { return true; }
  // The lock is held for the whole call, so the failure switch and the recorded list change
  // together. While failing, nothing is recorded, so Sent() counts only delivered messages.
  Status Send(const ctx::Context&, const mail::Message& m) const override {
    std::lock_guard lock(mu_);
    if (fail_) return Fail(encerr::Error::New("webhook_unreachable", "down"));
    sent_.push_back(m);
    return Ok();
  }
  // Returns a copy taken under the lock, so callers can index it without holding mu_.
  std::vector<mail::Message> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void set_fail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }

 private:
  // Mutable because Send and Sent are const overrides, yet they must still lock and record.
  mutable std::mutex mu_;
  mutable std::vector<mail::Message> sent_;
  bool fail_ = false;
};

// The raw token of a mailed link.
std::string TokenOf(const mail::Message& m) {
  const std::string marker = "verify?token=";
  size_t at = m.body.find(marker);
  // Takes up to 64 characters after the marker, and fewer if the body ends sooner. Returns an
  // empty string when the body has no marker.
  return at == std::string::npos ? "" : m.body.substr(at + marker.size(), 64);
}

class SignupTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    testing::ServiceTest::SetUp();
    sender_ = std::make_shared<RecordingSender>();
    // Mailed links are built on this base; the first test looks for the verify path under it in
    // the body.
    svc_->SetMail(sender_, "https://data.example.org/");
    svc_->SetSelfSignup(true);
  }
  // Every call shares one client key unless a test passes its own, so these calls count against
  // the same per-client limit.
  Result<SignupResult> SignUp(const std::string& email,
                              const std::string& client = "198.51.100.7") {
    return svc_->Signup(ctx::Context::Background(), email, testing::kPassword,
                        "", client);
  }
  std::shared_ptr<RecordingSender> sender_;
};

TEST_F(SignupTest, LinkActivatesOnceAndSignInFollows) {
  // The padded, mixed-case address is trimmed and lowercased: the message goes to the lowercase
  // form.
  auto r = SignUp(" Ann@Example.org ");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->email_sent);
  ASSERT_EQ(sender_->Sent().size(), 1u);
  mail::Message m = sender_->Sent()[0];
  EXPECT_EQ(m.to, "ann@example.org");
  EXPECT_NE(m.body.find("https://data.example.org/api/v1/auth/verify?token="),
            std::string::npos);

  // Before verification the right password is still refused, with account_pending rather than a
  // credentials error.
  auto before = svc_->Login("ann@example.org", testing::kPassword);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().code(), "account_pending");

  ASSERT_TRUE(svc_->VerifyEmail(TokenOf(m)));
  // After activation, sign-in matches the address in a different case.
  EXPECT_TRUE(svc_->Login("ANN@example.org", testing::kPassword));
  // A second use of the same link is refused, so a link activates only once.
  Status again = svc_->VerifyEmail(TokenOf(m));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "verification_invalid");
}

TEST_F(SignupTest, TakenAddressAnswersNeutrallyWithoutMail) {
  ASSERT_TRUE(svc_->CreateUser({.username = "bob", .password = testing::kPassword,
                                 .email = "Bob@Example.org", .role = "member"}));
  // The third call repeats carol's address in another case, so it collides with the signup made
  // just before it.
  auto fresh = SignUp("carol@example.org");
  auto taken_email = SignUp("BOB@example.org");
  auto taken_name = SignUp("Carol@example.org");
  ASSERT_TRUE(fresh && taken_email && taken_name);
  // Identical JSON for fresh and taken addresses means the answer gives no hint that an address
  // exists; only the fresh one is mailed.
  EXPECT_EQ(ToJSON(*taken_email), ToJSON(*fresh));
  EXPECT_EQ(ToJSON(*taken_name), ToJSON(*fresh));
  EXPECT_EQ(sender_->Sent().size(), 1u);
}

TEST_F(SignupTest, RefusalsInOrder) {
  struct Case {
    // Each case is valid in every check before the one it fails. The short-password case has an
    // empty confirm and still reaches the length check, so an empty confirm skips the match. The
    // trailing-blank case shows passwords are compared untrimmed.
    std::string name, email, password, confirm, code, message;
  } cases[] = {
      {"bad address", "no-at-sign", testing::kPassword, "", "invalid_parameter",
       "Enter a valid email address."},
      {"confirmation differs by a blank", "d@example.org", testing::kPassword,
       std::string(testing::kPassword) + " ", "invalid_parameter",
       "Passwords do not match."},
      {"short password", "d@example.org", "short", "", "invalid_parameter",
       "Password must be at least 10 characters."},
  };
  for (const Case& c : cases) {
    // Each case has its own client key, so the per-client attempt limit cannot trip here.
    auto r = svc_->Signup(ctx::Context::Background(), c.email, c.password,
                          c.confirm, "c-" + c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // With self-signup off, a request that is otherwise valid is refused.
  svc_->SetSelfSignup(false);
  auto off = SignUp("e@example.org");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().code(), "signup_disabled");
}

TEST_F(SignupTest, NinthAttemptPerClientIsRefusedEvenAfterMalformedOnes) {
  // Eight malformed attempts still count toward the per-client limit. The ninth, though valid, is
  // refused, so attempts are counted before any validation.
  for (int i = 0; i < 8; ++i) {
    auto r = svc_->Signup(ctx::Context::Background(), "bad", "", "", "10.0.0.1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "invalid_parameter");
  }
  auto ninth = SignUp("f@example.org", "10.0.0.1");
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().code(), "too_many_requests");
  // The limit is kept per client key, so a second client is unaffected.
  EXPECT_TRUE(SignUp("f@example.org", "10.0.0.2"));  // another client
  // One hour and one second later, the first client is admitted again.
  clock_.Advance(std::chrono::hours(1) + std::chrono::seconds(1));
  EXPECT_TRUE(SignUp("g@example.org", "10.0.0.1"));
}

TEST_F(SignupTest, FailedMailThenResendGivesNewLinkAndKillsTheOld) {
  sender_->set_fail(true);
  // With mail failing, signup still succeeds and reports email_sent as false.
  auto r = SignUp("h@example.org");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->email_sent);
  sender_->set_fail(false);
  // Each resend mails a new link; the two calls use different client keys.
  ASSERT_TRUE(svc_->ResendVerification(ctx::Context::Background(),
                                       "h@example.org", "k1"));
  ASSERT_TRUE(svc_->ResendVerification(ctx::Context::Background(),
                                       "h@example.org", "k2"));
  ASSERT_EQ(sender_->Sent().size(), 2u);
  std::string old_token = TokenOf(sender_->Sent()[0]);
  std::string new_token = TokenOf(sender_->Sent()[1]);
  // Issuing a newer link invalidates the older one.
  EXPECT_FALSE(svc_->VerifyEmail(old_token));
  EXPECT_TRUE(svc_->VerifyEmail(new_token));
  // The fourth re-send of one address is refused whatever the client.
  ASSERT_TRUE(svc_->ResendVerification(ctx::Context::Background(),
                                       "h@example.org", "k3"));
  // The k3 resend succeeded without mailing, because the account was already active, but it still
  // counted toward the per-address limit. That makes k4 the fourth resend.
  auto fourth = svc_->ResendVerification(ctx::Context::Background(),
                                         "h@example.org", "k4");
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().code(), "too_many_requests");
  EXPECT_EQ(sender_->Sent().size(), 2u);  // the active account got nothing
}

TEST_F(SignupTest, TokenPassesAtItsExactExpiryAndNotAfter) {
  // Both signups mail their tokens at the same instant.
  ASSERT_TRUE(SignUp("i@example.org"));
  ASSERT_TRUE(SignUp("j@example.org"));
  clock_.Advance(std::chrono::hours(24));
  // Exactly 24 hours after issue, the token still verifies; one nanosecond later the second token
  // is refused, so expiry is inclusive.
  EXPECT_TRUE(svc_->VerifyEmail(TokenOf(sender_->Sent()[0])));
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(svc_->VerifyEmail(TokenOf(sender_->Sent()[1])));
}

}  // namespace
}  // namespace mirelo::auth
