// Password guessing that is not slowed down, or slows down everyone else.
#include "auth/login_throttle.h"

#include <chrono>

#include <gtest/gtest.h>

namespace mirelo::auth {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class LoginThrottleTest : public ::testing::Test {
 protected:
  LoginThrottleTest() : clock_(timex::TimePoint(seconds(1'700'000'000))), throttle_(&clock_) {}

  // One wrong guess the way a serial guesser makes it: waits as told, is
  // checked, waits for the answer. Gives the time the client waited.
  milliseconds Guess(std::string_view name, std::string_view address) {
    LoginThrottle::Admission a = throttle_.Admit(name);
    clock_.Advance(a.wait);
    if (a.refused) return a.wait;
    milliseconds answer = throttle_.Failed(name, address);
    clock_.Advance(answer);
    return a.wait + answer;
  }

  timex::FakeClock clock_;
  LoginThrottle throttle_;
};

TEST_F(LoginThrottleTest, SerialGuessesAreFreeAtFirstThenWaitLongerUpToTheCap) {
  std::vector<milliseconds> waits;
  for (int i = 1; i <= 70; ++i) waits.push_back(Guess("alice", "10.0.0.1"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(waits[i].count(), 0) << "guess " << i + 1;
  for (int i = 5; i < 70; ++i) EXPECT_GE(waits[i], waits[i - 1]) << "guess " << i + 1;
  EXPECT_GT(waits[5].count(), 0);
  EXPECT_GE(waits[19], seconds(1));  // the 20th
  EXPECT_LE(waits[19], seconds(2));
  EXPECT_EQ(waits[69], milliseconds(15'000));
}

TEST_F(LoginThrottleTest, ParallelGuessesOfOneNameAreSpacedOutAndThenLocked) {
  // Admitted at once from many connections, before any has failed: each
  // books its successor's start as though it will fail.
  milliseconds last{0};
  bool locked = false;
  for (int i = 0; i < 200 && !locked; ++i) {
    LoginThrottle::Admission a = throttle_.Admit(i % 2 ? "Bob" : " bob ");
    if (a.refused) {
      locked = true;
      EXPECT_EQ(a.wait, milliseconds(15'000));
      break;
    }
    if (i >= 6) {
      EXPECT_GT(a.wait, last) << "attempt " << i + 1;
    }
    last = a.wait;
  }
  EXPECT_TRUE(locked);
  EXPECT_LE(last, milliseconds(15'000));
  // Another name is not held up.
  EXPECT_EQ(throttle_.Admit("carol").wait.count(), 0);
}

TEST_F(LoginThrottleTest, AGoodSignInClearsTheNameButNotOtherNamesOrTheAddress) {
  for (int i = 0; i < 20; ++i) Guess("alice", "10.0.0.1");
  for (int i = 0; i < 20; ++i) Guess("dave", "10.0.0.2");
  // The address's count holds back failure answers only, for every name.
  EXPECT_GE(throttle_.DelayAfter(21), seconds(1));
  LoginThrottle::Admission a = throttle_.Admit("ALICE");
  clock_.Advance(a.wait);
  ASSERT_FALSE(a.refused);
  throttle_.Succeeded("ALICE");
  EXPECT_EQ(throttle_.Admit("alice").wait.count(), 0);
  throttle_.Released("alice");
  EXPECT_GT(throttle_.Admit("dave").wait.count() + throttle_.Failed("dave", "10.0.0.2").count(), 0);
  // A first failure from a fresh address costs nothing; from the guessing
  // address it is held back even under a fresh name.
  EXPECT_EQ(throttle_.Failed("erin", "10.0.0.9").count(), 0);
  EXPECT_GE(throttle_.Failed("frank", "10.0.0.1"), seconds(1));
}

TEST_F(LoginThrottleTest, QuietNamesAndAddressesAreForgottenAndTheTableIsBounded) {
  for (int i = 0; i < 20; ++i) Guess("alice", "10.0.0.1");
  EXPECT_GT(Guess("alice", "10.0.0.1"), seconds(1));
  clock_.Advance(std::chrono::minutes(16));
  EXPECT_EQ(Guess("alice", "10.0.0.1").count(), 0);

  LoginThrottleOptions small;
  small.max_keys = 3;
  LoginThrottle bounded(&clock_, small);
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    EXPECT_FALSE(bounded.Admit(name).refused) << name;
    bounded.Failed(name, name);
  }
}

}  // namespace
}  // namespace mirelo::auth
