#include "internal/task/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::task {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Waits (generously) for a stop token to be requested by someone else.
bool WaitForStop(std::stop_token token, std::chrono::seconds limit = 30s) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return cv.wait_for(lock, token, limit, [] { return false; }) || token.stop_requested();
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.Remaining().has_value());
  EXPECT_FALSE(bg.stop_token().stop_possible());
  EXPECT_FALSE(Context().Done());
}

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = WithCancel(Background());
  Context a = WithCancel(root);
  Context a1 = WithTimeout(a, 1h);
  Context b = WithCancel(root);

  a.Cancel();
  EXPECT_TRUE(a.Done());
  EXPECT_TRUE(a1.Done());
  EXPECT_TRUE(a1.stop_token().stop_requested());
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(b.Done());
  ASSERT_TRUE(a1.Err().has_value());
  EXPECT_TRUE(Is(*a1.Err(), kErrCanceled));
  EXPECT_EQ(a1.Err()->Text(), "context canceled");

  root.Cancel();
  EXPECT_TRUE(b.Done());
  EXPECT_TRUE(Is(*b.Err(), kErrCanceled));
  // A child made from an ended parent starts ended, with the parent's reason.
  Context late = WithCancel(root);
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(late.stop_token().stop_requested());
}

TEST(Context, CopiesShareState) {
  Context a = WithCancel(Background());
  Context copy = a;
  copy.Cancel();
  EXPECT_TRUE(a.Done());
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  Context ctx = WithTimeout(Background(), 0ns);
  EXPECT_TRUE(ctx.Done());
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(Is(*ctx.Err(), kErrDeadlineExceeded));
  EXPECT_TRUE(IsTimeout(*ctx.Err()));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  EXPECT_EQ(ctx.Remaining(), 0ns);
  // The first reason sticks.
  ctx.Cancel();
  EXPECT_TRUE(Is(*ctx.Err(), kErrDeadlineExceeded));

  Context neg = WithDeadline(Background(), steady_clock::now() - 1s);
  EXPECT_TRUE(Is(*neg.Err(), kErrDeadlineExceeded));
}

TEST(Context, DeadlineRequestsTheStopToken) {
  Context ctx = WithTimeout(Background(), 20ms);
  EXPECT_FALSE(ctx.Done());
  std::atomic<bool> called{false};
  std::stop_callback cb(ctx.stop_token(), [&] { called = true; });
  ASSERT_TRUE(WaitForStop(ctx.stop_token()));
  EXPECT_TRUE(called);
  EXPECT_TRUE(Is(*ctx.Err(), kErrDeadlineExceeded));
}

TEST(Context, ChildNeverOutlivesParentDeadline) {
  Context parent = WithTimeout(Background(), 30ms);
  Context child = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  Context grandchild = WithCancel(child);
  ASSERT_TRUE(WaitForStop(grandchild.stop_token()));
  EXPECT_TRUE(Is(*grandchild.Err(), kErrDeadlineExceeded));
  EXPECT_TRUE(Is(*child.Err(), kErrDeadlineExceeded));

  // An earlier child deadline leaves the parent alone.
  Context p2 = WithTimeout(Background(), 1h);
  Context c2 = WithTimeout(p2, 0ns);
  EXPECT_TRUE(c2.Done());
  EXPECT_FALSE(p2.Done());
  EXPECT_LT(*c2.Deadline(), *p2.Deadline());
}

TEST(Context, HugeTimeoutMeansNoDeadline) {
  Context ctx = WithTimeout(Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Deadline().has_value());
}

TEST(Context, StopTokenBridge) {
  std::stop_source src;
  Context ctx = WithStopToken(Background(), src.get_token());
  Context child = WithCancel(ctx);
  EXPECT_FALSE(child.Done());
  src.request_stop();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(*child.Err(), kErrCanceled));

  // Already stopped: born cancelled.
  Context born = WithStopToken(Background(), src.get_token());
  EXPECT_TRUE(born.Done());
  // Destroying the context before the token stops is safe.
  std::stop_source later;
  { Context gone = WithStopToken(Background(), later.get_token()); }
  later.request_stop();
}

TEST(Context, SleepEndsWithContext) {
  EXPECT_TRUE(SleepFor(Background(), 1ms).has_value());

  Context cancelled = WithCancel(Background());
  cancelled.Cancel();
  auto st = SleepFor(cancelled, 1h);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrCanceled));

  Context ctx = WithCancel(Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  st = SleepFor(ctx, 1h);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrCanceled));

  Context short_ctx = WithTimeout(Background(), 20ms);
  st = WaitUntil(short_ctx, steady_clock::now() + 1h);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrDeadlineExceeded));
}

TEST(Context, ConcurrentDeriveAndCancel) {
  for (int round = 0; round < 20; ++round) {
    Context root = WithCancel(Background());
    std::vector<std::jthread> threads;
    std::atomic<int> done_children{0};
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 200; ++j) {
          Context c = WithTimeout(WithCancel(root), 1h);
          if (j % 3 == 0) c.Cancel();
          if (c.Done()) ++done_children;
        }
      });
    }
    root.Cancel();
    threads.clear();
    EXPECT_TRUE(root.Done());
    EXPECT_TRUE(WithCancel(root).Done());
  }
}

}  // namespace
}  // namespace tovra::task
