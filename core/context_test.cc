/*
 * Covers cancellation passing from parent to child, a deadline cutting a sleep short, and one
 * signal releasing several threads. The sleeps ask for an hour, so a lost wake-up shows as a
 * hanging test, not as a failed expectation.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace tov {
namespace {

TEST(ContextTest, CancelReachesChildrenWithReason) {
  Context root = Context::withCancel(Context::background());
  Context child = Context::withCancel(root);
  EXPECT_TRUE(child.err().ok());
  root.cancel();
  EXPECT_EQ(child.err().message(), "context canceled");
  EXPECT_TRUE(isCanceled(child.err()));
  // Created after the cancel, this child gets its error by copying it, not by being notified.
  Context late = Context::withCancel(root);
  EXPECT_TRUE(late.done()) << "a child of a canceled context starts canceled";
}

TEST(ContextTest, DeadlineEndsSleepWithItsReason) {
  Context ctx = Context::withTimeout(Context::background(), std::chrono::milliseconds(1));
  Error e = ctx.sleepFor(std::chrono::hours(1));
  EXPECT_EQ(e.message(), "context deadline exceeded");
  EXPECT_TRUE(is(e, kDeadlineExceeded));
}

TEST(ContextTest, CancelWakesSleeperAndDoneSignalReleasesAllWaiters) {
  Context ctx = Context::withCancel(Context::background());
  DoneSignal done;
  std::vector<std::thread> waiters;
  std::atomic<int> released{0};
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] {
    done.wait();
    ++released;
  });
  std::thread sleeper([&] {
    EXPECT_TRUE(isCanceled(ctx.sleepFor(std::chrono::hours(1))));
    done.notify();
  });
  // This may run before the sleeper waits; either order works because the stored error is checked
  // before sleeping.
  ctx.cancel();
  sleeper.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 3);
  // A zero timeout shows that the signal stays set after its waiters have gone.
  EXPECT_TRUE(done.waitFor(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tov
