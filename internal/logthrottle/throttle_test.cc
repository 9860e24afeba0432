#include "internal/logthrottle/throttle.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::logthrottle {
namespace {

using namespace std::chrono_literals;

TEST(Throttle, AdmitsOncePerIntervalAndReportsWhatItHeldBack) {
  clock::Fake fake(std::chrono::system_clock::time_point{});
  Throttle t(10s, fake);
  struct Step {
    std::chrono::nanoseconds advance;
    bool admitted;
    int64_t suppressed;   // reported by Allow
    int64_t held_after;   // Suppressed() afterwards
  };
  const std::vector<Step> steps = {
      {0s, true, 0, 0},          // the first line passes at once
      {1s, false, 0, 1},         // inside the interval: refused and counted
      {8s, false, 0, 2},         // 9 s after the admitted line
      {999ms, false, 0, 3},      // 9.999 s
      {1ms, true, 3, 0},         // exactly 10 s: admitted, reports 3, count reset
      {0s, false, 0, 1},
      {25s, true, 1, 0},
      {10s, true, 0, 0},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    fake.Advance(steps[i].advance);
    Throttle::Admission a = t.Allow();
    EXPECT_EQ(a.admitted, steps[i].admitted) << "step " << i;
    EXPECT_EQ(a.suppressed, steps[i].suppressed) << "step " << i;
    EXPECT_EQ(t.Suppressed(), steps[i].held_after) << "step " << i;
  }
}

TEST(Throttle, ZeroOrNegativeIntervalAdmitsEverythingAndNeverCounts) {
  clock::Fake fake(std::chrono::system_clock::time_point{});
  for (std::chrono::nanoseconds interval : {0ns, -5000000000ns}) {
    Throttle t(interval, fake);
    for (int i = 0; i < 100; ++i) {
      Throttle::Admission a = t.Allow();
      EXPECT_TRUE(a.admitted);
      EXPECT_EQ(a.suppressed, 0);
    }
    EXPECT_EQ(t.Suppressed(), 0);
  }
}

TEST(Throttle, MissingThrottleAdmitsAll) {
  Throttle::Admission a = Allow(nullptr);
  EXPECT_TRUE(a.admitted);
  EXPECT_EQ(a.suppressed, 0);
  EXPECT_EQ(Suppressed(nullptr), 0);
}

TEST(Throttle, HugeIntervalStillAdmitsTheFirstLine) {
  clock::Fake fake(std::chrono::system_clock::time_point{});
  fake.Advance(1h);
  Throttle t(std::chrono::nanoseconds::max(), fake);
  fake.Advance(1h);
  EXPECT_TRUE(t.Allow().admitted);
  fake.Advance(1000h);
  EXPECT_FALSE(t.Allow().admitted);
}

TEST(Throttle, SystemClockConstructorAdmitsTheFirstLine) {
  Throttle t(1h);
  EXPECT_TRUE(t.Allow().admitted);
  EXPECT_FALSE(t.Allow().admitted);
  EXPECT_EQ(t.Suppressed(), 1);
}

TEST(Throttle, ConcurrentCallersGetExactlyOneAdmissionPerInterval) {
  clock::Fake fake(std::chrono::system_clock::time_point{});
  Throttle t(1s, fake);
  constexpr int kThreads = 8, kEach = 2000;
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> admitted{0};
    std::atomic<int64_t> reported{0};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
          for (int j = 0; j < kEach; ++j) {
            Throttle::Admission a = t.Allow();
            if (a.admitted) {
              admitted.fetch_add(1);
              reported.fetch_add(a.suppressed);
            }
          }
        });
      }
    }
    EXPECT_EQ(admitted.load(), 1) << "round " << round;
    EXPECT_EQ(t.Suppressed(), kThreads * kEach - 1) << "round " << round;
    fake.Advance(1s);
    // The next admitted line reports every refusal exactly once.
    Throttle::Admission next = t.Allow();
    ASSERT_TRUE(next.admitted);
    EXPECT_EQ(next.suppressed, kThreads * kEach - 1);
    fake.Advance(1s);
  }
}

}  // namespace
}  // namespace tovra::logthrottle
