#include "internal/task/loop.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace tovra::task {
namespace {

using namespace std::chrono_literals;

TEST(RunEvery, TicksUntilStopped) {
  std::mutex mu;
  std::condition_variable cv;
  int ticks = 0;
  Status result = Fail("not run");
  std::jthread loop([&](std::stop_token st) {
    result = RunEvery(st, 1ms, [&] {
      std::lock_guard lock(mu);
      ++ticks;
      cv.notify_all();
    });
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return ticks >= 3; }));
  }
  loop.request_stop();
  loop.join();
  EXPECT_TRUE(result.has_value());
}

TEST(RunEvery, StopEndsALongWait) {
  std::atomic<int> ticks{0};
  std::jthread loop([&](std::stop_token st) { (void)RunEvery(st, 1h, [&] { ++ticks; }); });
  std::this_thread::sleep_for(5ms);
  loop.request_stop();
  loop.join();  // would hang for an hour if the wait ignored the stop
  EXPECT_EQ(ticks, 0);
}

TEST(RunEvery, RefusesNonPositiveInterval) {
  std::stop_source src;
  int ticks = 0;
  for (std::chrono::nanoseconds interval : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1s)}) {
    auto st = RunEvery(src.get_token(), interval, [&] { ++ticks; });
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), kErrBadInterval));
  }
  EXPECT_EQ(ticks, 0);
}

TEST(SleepFor, StopToken) {
  std::stop_source src;
  EXPECT_TRUE(SleepFor(src.get_token(), 1ms));
  bool full = true;
  std::jthread sleeper([&](std::stop_token st) { full = SleepFor(st, 1h); });
  std::this_thread::sleep_for(5ms);
  sleeper.request_stop();
  sleeper.join();
  EXPECT_FALSE(full);
  src.request_stop();
  EXPECT_FALSE(SleepFor(src.get_token(), 1h));
}

}  // namespace
}  // namespace tovra::task
