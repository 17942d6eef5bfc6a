/*
 * Tests the setup error record. A table of ComponentError chains checks each record's text and
 * component, including that the innermost record wins and that a cancellation anywhere below turns
 * the component into "Setup canceled". ErrIfCanceled and IsCanceled are checked before and after a
 * context is canceled. NewApplyContext is checked to cancel its context on SIGTERM and to restore
 * the default SIGTERM handler once stopped.
 */
#include "setup/errors.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "setup/setup.h"
#include "storage/fsutil.h"

namespace mirelo::setup {
namespace {

// Builds a genuine cancellation error by canceling a fresh child of the background context, so the
// cases see the same error a canceled step would produce.
encerr::Error Canceled() {
  ctx::Context c = ctx::Context::Background().WithCancel();
  c.Cancel();
  return *c.Err();
}

TEST(ComponentErrorTest, Chains) {
  // The cause text has spaces and a newline around it, which the "cause trimmed" case expects to
  // be gone from the record text.
  encerr::Error missing =
      encerr::Error::Tagged(std::string(storage::kNotExist), " no file \n");
  struct Case {
    const char* name;
    encerr::Error err;
    std::string text;
    std::string component;
  } cases[] = {
      {"alone", ComponentError("Hostname invalid"), "Hostname invalid",
       "Hostname invalid"},
      {"cause trimmed", ComponentError("Runtime pins", missing),
       "Runtime pins: no file", "Runtime pins"},
      {"innermost wins",
       ComponentError("Outer", encerr::Error::Wrap(
                                   "context", ComponentError("Inner", "why"))),
       "Inner: why", "Inner"},
      {"cancellation", ComponentError("Docker", Canceled()),
       "Setup canceled: context canceled", "Setup canceled"},
      {"held cancellation",
       ComponentError("Outer", ComponentError("Inner", encerr::Error::Wrap(
                                                           "run", Canceled()))),
       "Setup canceled: run: context canceled", "Setup canceled"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text) << c.name;
    EXPECT_EQ(ComponentOf(c.err).value_or(""), c.component) << c.name;
  }
  // The cause stays reachable through the record.
  EXPECT_TRUE(encerr::Is(cases[1].err, storage::kNotExist));
  EXPECT_TRUE(IsCancellation(cases[3].err));
  // A plain error holds no record anywhere in its chain, so ComponentOf gives no value.
  EXPECT_FALSE(ComponentOf(encerr::Error("plain")).has_value());
}

TEST(ComponentErrorTest, ErrIfCanceled) {
  // A null context counts as never ended, so no error comes back.
  EXPECT_FALSE(ErrIfCanceled(nullptr).has_value());
  ctx::Context c = ctx::Context::Background().WithCancel();
  EXPECT_FALSE(ErrIfCanceled(&c).has_value());
  EXPECT_FALSE(IsCanceled(encerr::Error("x"), c));
  c.Cancel();
  ASSERT_TRUE(ErrIfCanceled(&c).has_value());
  EXPECT_EQ(ErrIfCanceled(&c)->Text(), "Setup canceled: context canceled");
  EXPECT_TRUE(IsCanceled(encerr::Error("x"), c));
}

}  // namespace
}  // namespace mirelo::setup

namespace mirelo::setup {
namespace {

TEST(ApplyContextTest, SignalCancelsUntilStopped) {
  ApplyContext ac = NewApplyContext();
  EXPECT_FALSE(ac.context.Done());
  // raise sends SIGTERM to this process; the handler that NewApplyContext installed is expected to
  // cancel the context, and WaitFor allows up to five seconds for that.
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_TRUE(ac.context.WaitFor(std::chrono::seconds(5)));
  ASSERT_TRUE(ErrIfCanceled(&ac.context).has_value());
  EXPECT_EQ(ErrIfCanceled(&ac.context)->Text(),
            "Setup canceled: context canceled");
  // After stop, the SIGTERM disposition is expected back at the default, so a later signal ends
  // the process the usual way.
  ac.stop();
  struct sigaction now {};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace mirelo::setup
