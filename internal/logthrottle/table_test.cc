#include "internal/logthrottle/table.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::logthrottle {
namespace {

using namespace std::chrono_literals;

// One drop line per reason per 10 s: the first of a reason logs, the ones
// within 10 s of its last line are counted silently, the next line after
// 10 s carries that count, and each reason runs on its own.
TEST(Table, EachKeyLogsOncePerIntervalWithTheCountSinceItsLastLine) {
  clock::Fake fake(std::chrono::system_clock::time_point{});
  Table t(10s, &fake);
  struct Step {
    std::chrono::nanoseconds advance;  // before this drop
    std::string key;
    bool admitted;
    int64_t suppressed;  // carried by an admitted line
  };
  const std::vector<Step> steps = {
      {0s, "channel_full_head", true, 0},      // first drop of a reason logs
      {0s, "channel_full_head", false, 0},     // same instant: counted
      {1s, "channel_full_head", false, 0},
      {0s, "channel_full_new", true, 0},       // another reason: its own first line
      {8s, "channel_full_head", false, 0},     // 9 s after its line
      {999ms, "channel_full_head", false, 0},  // 9.999 s
      {0s, "channel_full_new", false, 0},
      {1ms, "channel_full_head", true, 4},     // 10 s: the four held back
      {0s, "channel_full_head", false, 0},
      {0s, "channel_full_new", false, 0},      // 9 s after its line
      {1s, "channel_full_new", true, 2},
      {0s, "audit_insert_failed", true, 0},
      {30s, "channel_full_head", true, 1},     // a quiet spell: the next drop logs at once
      {30s, "audit_insert_failed", true, 0},   // nothing held back: no count
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    fake.Advance(steps[i].advance);
    const Throttle::Admission a = t.Allow(steps[i].key);
    EXPECT_EQ(a.admitted, steps[i].admitted) << "step " << i << " " << steps[i].key;
    EXPECT_EQ(a.suppressed, steps[i].suppressed) << "step " << i << " " << steps[i].key;
  }
  EXPECT_EQ(t.Suppressed("channel_full_head"), 0);
  EXPECT_EQ(t.Suppressed("never_seen"), 0);
}

TEST(Table, ResetForgetsEveryKey) {
  clock::Fake fake(std::chrono::system_clock::time_point{});
  Table t(10s, &fake);
  EXPECT_TRUE(t.Allow("a").admitted);
  EXPECT_FALSE(t.Allow("a").admitted);
  EXPECT_EQ(t.Suppressed("a"), 1);
  t.ResetForTesting(&fake);
  EXPECT_EQ(t.Suppressed("a"), 0);
  EXPECT_TRUE(t.Allow("a").admitted);
}

// Of many threads dropping together, one line per key passes, and every
// refusal is counted once.
TEST(Table, ConcurrentDropsLoseNoCount) {
  clock::Fake fake(std::chrono::system_clock::time_point{});
  Table t(10s, &fake);
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::thread> threads;
  std::atomic<int> admitted{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string key = i % 2 == 0 ? "even" : "odd";
      for (int n = 0; n < kEach; ++n) {
        if (t.Allow(key).admitted) admitted.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), 2);
  fake.Advance(10s);
  EXPECT_EQ(t.Allow("even").suppressed, kThreads / 2 * kEach - 1);
  EXPECT_EQ(t.Allow("odd").suppressed, kThreads / 2 * kEach - 1);
}

TEST(SuppressedSuffix, NamesTheCountAndTheInterval) {
  EXPECT_EQ(SuppressedSuffix(0, 10s), "");
  EXPECT_EQ(SuppressedSuffix(-1, 10s), "");
  EXPECT_EQ(SuppressedSuffix(1, 10s), " (+1 suppressed in the last 10s)");
  EXPECT_EQ(SuppressedSuffix(47267, 10s), " (+47267 suppressed in the last 10s)");
}

}  // namespace
}  // namespace tovra::logthrottle
