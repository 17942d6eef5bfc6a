// Cancellation and deadlines that miss, or wrongly reach, a context chain.
#include "ctx/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace mirelo::ctx {
namespace {

using std::chrono::milliseconds;

// Cancelling a grandchild must not flag its parent, while cancelling the root must reach a context
// made earlier under the child, through the parent walk in Err.
TEST(ContextTest, ChildEndsWithParentButNotTheOtherWay) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(std::chrono::hours(1));
  grandchild.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(child.Done());

  Context other = child.WithCancel();
  root.Cancel();
  ASSERT_TRUE(other.Err().has_value());
  EXPECT_TRUE(encerr::Is(*other.Err(), kCanceled));
  EXPECT_EQ(other.Err()->Text(), "context canceled");
}

TEST(ContextTest, DeadlineIsTheEarliestOfTheChainAndStaysADeadline) {
  Context outer = Context::Background().WithTimeout(milliseconds(30));
  Context inner = outer.WithTimeout(std::chrono::hours(1));
  // The inner one-hour timeout cannot extend the outer 30 ms one, so the chain's deadline is the
  // outer one.
  EXPECT_LE(*inner.Deadline(), *outer.Deadline());
  EXPECT_TRUE(inner.WaitFor(std::chrono::seconds(5)));
  ASSERT_TRUE(inner.Err().has_value());
  EXPECT_TRUE(encerr::Is(*inner.Err(), kDeadlineExceeded));
  inner.Cancel();  // too late: still the deadline
  EXPECT_TRUE(encerr::Is(*inner.Err(), kDeadlineExceeded));
}

TEST(ContextTest, WaitForWakesOnCancelFromAnotherThread) {
  Context c = Context::Background().WithCancel();
  std::thread t([c] {
    std::this_thread::sleep_for(milliseconds(20));
    c.Cancel();
  });
  auto start = Clock::now();
  EXPECT_TRUE(c.WaitFor(std::chrono::seconds(5)));
  // The wake from notify_all must come well before the five-second limit; the two-second bound
  // leaves room for scheduling delay.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  t.join();
  // A context that never ends runs out the full wait and returns false.
  EXPECT_FALSE(Context::Background().WaitFor(milliseconds(5)));
}

}  // namespace
}  // namespace mirelo::ctx
