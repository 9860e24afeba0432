#include "internal/runtimehealth/watch.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/runtimehealth/snapshot.h"
#include "internal/task/loop.h"

namespace tovra::runtimehealth {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1048576;

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTesting(); }
  void TearDown() override { ResetForTesting(); }

  Watch Make(uint64_t threshold) {
    return Watch(threshold, 10min, [this] { ++reads_; return heap_; },
                 [this](const std::string& m) { warnings_.push_back(m); }, fake_);
  }

  clock::Fake fake_{std::chrono::sys_days(std::chrono::year(2025) / 1 / 2) + 3h};
  uint64_t heap_ = 0;
  int reads_ = 0;
  std::vector<std::string> warnings_;
};

TEST_F(WatchTest, ThresholdZeroNeverSamples) {
  Watch w = Make(0);
  heap_ = 1 << 30;
  for (int i = 0; i < 3; ++i) {
    auto r = w.Tick(fake_.Now());
    EXPECT_FALSE(r.over);
    EXPECT_FALSE(r.warned);
    fake_.Advance(1min);
  }
  EXPECT_EQ(reads_, 0);
  EXPECT_TRUE(warnings_.empty());
  WatchFigures f = CurrentWatchFigures();
  EXPECT_EQ(f.over_samples, 0u);
  EXPECT_EQ(f.last_over_unix, 0);
  EXPECT_FALSE(f.over_now);
  EXPECT_EQ(f.warn_threshold, 0u);
}

TEST_F(WatchTest, WarnsOncePerSpacingWhileOver) {
  Watch w = Make(100 * kMiB);
  heap_ = 150 * kMiB + 7;
  std::vector<bool> warned;
  for (int i = 0; i < 11; ++i) {
    auto r = w.Tick(fake_.Now());
    EXPECT_TRUE(r.over) << i;
    warned.push_back(r.warned);
    fake_.Advance(1min);
  }
  std::vector<bool> expected(11, false);
  expected[0] = expected[10] = true;
  EXPECT_EQ(warned, expected);
  ASSERT_EQ(warnings_.size(), 2u);
  EXPECT_EQ(warnings_[0],
            "memory: heap in use 150 MiB exceeds memory_warn_mb (100 MiB); 1 samples over so far — read /health "
            "runtime.*, then profile with TOVRA_PPROF=1");
  EXPECT_EQ(warnings_[1],
            "memory: heap in use 150 MiB exceeds memory_warn_mb (100 MiB); 11 samples over so far — read /health "
            "runtime.*, then profile with TOVRA_PPROF=1");
  EXPECT_EQ(CurrentWatchFigures().over_samples, 11u);
  EXPECT_EQ(CurrentWatchFigures().warn_threshold, 100 * kMiB);
}

TEST_F(WatchTest, SpacingFollowsMonotonicTimeNotTheWallClock) {
  Watch w = Make(10);
  heap_ = 11;
  EXPECT_TRUE(w.Tick(fake_.Now()).warned);
  // The wall clock jumps a day ahead: no new warning yet.
  fake_.SetWall(fake_.Now().wall + 24h);
  EXPECT_FALSE(w.Tick(fake_.Now()).warned);
  fake_.Advance(10min);
  EXPECT_TRUE(w.Tick(fake_.Now()).warned);
}

TEST_F(WatchTest, SampleAtOrBelowThresholdClearsOnlyTheFlag) {
  Watch w = Make(1000);
  heap_ = 1001;
  const auto over_at = fake_.Now();
  w.Tick(over_at);
  const int64_t over_second = std::chrono::floor<std::chrono::seconds>(over_at.wall.time_since_epoch()).count();
  EXPECT_TRUE(CurrentWatchFigures().over_now);

  for (uint64_t h : {uint64_t{1000}, uint64_t{3}}) {
    heap_ = h;
    fake_.Advance(1min);
    auto r = w.Tick(fake_.Now());
    EXPECT_FALSE(r.over);
    EXPECT_FALSE(r.warned);
    WatchFigures f = CurrentWatchFigures();
    EXPECT_FALSE(f.over_now);
    EXPECT_EQ(f.over_samples, 1u);
    EXPECT_EQ(f.last_over_unix, over_second);
  }
}

TEST_F(WatchTest, NewWatchPublishesTheThreshold) {
  Watch w = NewWatch(64 * kMiB, fake_);
  EXPECT_EQ(CurrentWatchFigures().warn_threshold, 64 * kMiB);
  EXPECT_EQ(w.threshold(), 64 * kMiB);
  EXPECT_EQ(w.warn_every(), kDefaultWarnEvery);
  // The daemon's reader is the allocator's heap, well below this threshold.
  Watch high = NewWatch(uint64_t{1} << 62, fake_);
  EXPECT_FALSE(high.Tick(fake_.Now()).over);
}

TEST_F(WatchTest, RunSamplesUntilStopped) {
  std::atomic<int> reads{0};
  Watch w(5, 10min, [&reads] { ++reads; return uint64_t{1}; }, nullptr, fake_);
  std::jthread runner([&w](std::stop_token st) { EXPECT_TRUE(w.Run(st, 5ms).has_value()); });
  while (reads.load() < 3) task::SleepFor(std::stop_token{}, 1ms);
  runner.request_stop();
  runner.join();
  const int after = reads.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(reads.load(), after);

  std::stop_source never;
  auto refused = w.Run(never.get_token(), 0s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), task::kErrBadInterval));
}

}  // namespace
}  // namespace tovra::runtimehealth
