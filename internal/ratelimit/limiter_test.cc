#include "internal/ratelimit/limiter.h"

#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::ratelimit {
namespace {

using namespace std::chrono_literals;

const std::chrono::system_clock::time_point kStart =
    std::chrono::system_clock::from_time_t(1714566600) + std::chrono::milliseconds(123);

class LimiterTest : public testing::Test {
 protected:
  clock::Fake clock_{kStart};
};

TEST_F(LimiterTest, SeventyCallsAMinuteWithTheDaemonFigures) {
  Limiter l(60, 10, clock_);
  for (int i = 1; i <= 70; ++i) {
    Result r = l.Check("session|rule");
    ASSERT_TRUE(r.allowed) << "call " << i;
    EXPECT_EQ(r.used, i);
    EXPECT_EQ(r.limit, 70);
    EXPECT_EQ(r.retry_after_sec, 0);
    clock_.Advance(100ms);  // the 70 calls span 6.9 s
  }
  Result r71 = l.Check("session|rule");
  EXPECT_FALSE(r71.allowed);
  EXPECT_EQ(r71.used, 70);
  EXPECT_EQ(r71.limit, 70);
  // The oldest call was 7 s ago: 53 s until it leaves the window.
  EXPECT_EQ(r71.retry_after_sec, 53);
  EXPECT_GE(r71.retry_after_sec, 1);
  EXPECT_LE(r71.retry_after_sec, 60);
}

TEST_F(LimiterTest, TheWindowIsOpenAtItsOldEnd) {
  Limiter l(2, 0, clock_);
  ASSERT_TRUE(l.Check("k").allowed);  // t = 0
  clock_.Advance(30s);
  ASSERT_TRUE(l.Check("k").allowed);  // t = 30 s
  clock_.Advance(29999ms);
  Result r = l.Check("k");  // 59.999 s after the first: still counted
  EXPECT_FALSE(r.allowed);
  EXPECT_EQ(r.used, 2);
  EXPECT_EQ(r.retry_after_sec, 1);  // ceil(1 ms) is one whole second
  clock_.Advance(1ms);
  r = l.Check("k");  // exactly 60000 ms after the first: it no longer counts
  EXPECT_TRUE(r.allowed);
  EXPECT_EQ(r.used, 2);
}

TEST_F(LimiterTest, OverrideKeepsTheBurstAndRemovingItRestoresTheDefault) {
  Limiter l(60, 10, clock_);
  l.SetKeyLimit("noisy", 5);
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(l.Check("noisy").allowed);
  Result r = l.Check("noisy");
  EXPECT_FALSE(r.allowed);
  EXPECT_EQ(r.limit, 15);
  EXPECT_EQ(r.used, 15);
  // Other keys keep the default.
  EXPECT_EQ(l.Check("quiet").limit, 70);
  l.SetKeyLimit("noisy", std::nullopt);
  r = l.Check("noisy");
  EXPECT_TRUE(r.allowed);
  EXPECT_EQ(r.limit, 70);
  EXPECT_EQ(r.used, 16);
  std::optional<int> from_int = 7;  // an optional<int> converts
  l.SetKeyLimit("noisy", from_int);
  EXPECT_EQ(l.Check("noisy").limit, 17);
}

TEST_F(LimiterTest, LimitZeroRefusesEveryCall) {
  Limiter l(0, 0, clock_);
  for (int i = 0; i < 5; ++i) {
    Result r = l.Check("k");
    EXPECT_FALSE(r.allowed);
    EXPECT_EQ(r.used, 0);
    EXPECT_EQ(r.limit, 0);
    EXPECT_EQ(r.retry_after_sec, 60);
    clock_.Advance(1s);
  }
  EXPECT_EQ(l.Keys(), 0u);
  Limiter zero_override(60, 0, clock_);
  zero_override.SetKeyLimit("off", 0);
  EXPECT_EQ(zero_override.Check("off").retry_after_sec, 60);
}

TEST_F(LimiterTest, KeysDoNotAffectEachOther) {
  Limiter l(1, 0, clock_);
  EXPECT_TRUE(l.Check("a").allowed);
  EXPECT_FALSE(l.Check("a").allowed);
  EXPECT_TRUE(l.Check("b").allowed);
  EXPECT_FALSE(l.Check("b").allowed);
  EXPECT_TRUE(l.Check("").allowed);
}

TEST_F(LimiterTest, LimitSaturatesInsteadOfOverflowing) {
  Limiter l(std::numeric_limits<int64_t>::max(), 10, clock_);
  Result r = l.Check("k");
  EXPECT_TRUE(r.allowed);
  EXPECT_EQ(r.limit, std::numeric_limits<int64_t>::max());
}

TEST_F(LimiterTest, IdleKeysAreForgotten) {
  Limiter l(60, 10, clock_);
  for (int i = 0; i < 1000; ++i) l.Check("session-" + std::to_string(i));
  EXPECT_EQ(l.Keys(), 1000u);
  // A key that comes back after its window emptied starts afresh.
  clock_.Advance(61s);
  EXPECT_EQ(l.Check("session-0").used, 1);
  // The sweep removes the keys never passed again.
  EXPECT_EQ(l.Keys(), 1u);
  clock_.Advance(61s);
  l.Check("other");
  EXPECT_EQ(l.Keys(), 1u);
}

TEST_F(LimiterTest, ABusyKeySurvivesTheSweep) {
  Limiter l(60, 10, clock_);
  for (int i = 0; i < 5; ++i) {
    l.Check("busy");
    clock_.Advance(30s);
  }
  EXPECT_EQ(l.Keys(), 1u);
  EXPECT_EQ(l.Check("busy").used, 2);  // the call at 120 s and this one at 150 s (90 s is on the open end)
}

TEST_F(LimiterTest, ConcurrentChecksNeverAdmitPastTheLimit) {
  Limiter l(60, 10, clock_);
  std::atomic<int> admitted{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
          if (l.Check("shared").allowed) admitted.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(admitted.load(), 70);
}

TEST(Limiter, SystemClockConstructor) {
  Limiter l(1, 0);
  EXPECT_TRUE(l.Check("k").allowed);
  Result r = l.Check("k");
  EXPECT_FALSE(r.allowed);
  EXPECT_GE(r.retry_after_sec, 59);
  EXPECT_LE(r.retry_after_sec, 60);
}

}  // namespace
}  // namespace tovra::ratelimit
