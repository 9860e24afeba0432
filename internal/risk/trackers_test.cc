#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/risk/behavior_tracker.h"
#include "internal/risk/session_tracker.h"

namespace tovra::risk {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

clock::Fake NewFake() { return clock::Fake(std::chrono::system_clock::time_point(seconds(1'800'000'000))); }

TEST(SessionTrackerTest, RecentKeepsTheLastActionsInTheWindow) {
  auto clk = NewFake();
  SessionTracker t(clk, 0, {}, false);
  EXPECT_EQ(t.max_actions(), 20);
  EXPECT_EQ(t.window(), seconds(1800));
  t.Record("k", "old");
  clk.Advance(minutes(31));
  EXPECT_TRUE(t.Recent("k").empty());  // left the window before any sweep
  for (int i = 0; i < 21; ++i) t.Record("k", "a" + std::to_string(i));
  auto recent = t.Recent("k");
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent.front(), "a1");
  EXPECT_EQ(recent.back(), "a20");
  EXPECT_TRUE(t.Recent("unknown").empty());
}

TEST(SessionTrackerTest, DelegationBurst) {
  struct Case {
    std::string name;
    int old_actions;   // recorded 20 s before the recent ones
    int recent;        // recorded within the last second
    BurstResult want;
  };
  const std::vector<Case> cases = {
      {"14 recent", 0, 14, {0, false}},
      {"15 recent", 0, 15, {15, true}},
      {"10 of 20 recent", 10, 10, {10, false}},
  };
  for (const auto& c : cases) {
    auto clk = NewFake();
    SessionTracker t(clk, 20, {}, false);
    for (int i = 0; i < c.old_actions; ++i) t.Record("k", "a");
    clk.Advance(seconds(20));
    for (int i = 0; i < c.recent; ++i) {
      t.Record("k", "a");
      clk.Advance(milliseconds(50));
    }
    auto got = t.DetectDelegationBurst("k");
    EXPECT_EQ(got.count, c.want.count) << c.name;
    EXPECT_EQ(got.burst, c.want.burst) << c.name;
  }
}

TEST(SessionTrackerTest, RateAndCorrelation) {
  auto clk = NewFake();
  SessionTracker t(clk, 20, {}, false);
  t.Record("one", "a");
  EXPECT_EQ(t.ActionRate("one"), 0);
  for (int i = 0; i < 11; ++i) {
    t.Record("rate", "a");
    if (i < 10) clk.Advance(seconds(1));
  }
  EXPECT_DOUBLE_EQ(t.ActionRate("rate"), 1.1);

  struct Case {
    std::chrono::milliseconds gap;
    double want;
  };
  const std::vector<Case> cases = {{milliseconds(500), 0.5}, {seconds(3), 0.4}, {seconds(20), 0.3},
                                   {seconds(59), 0.2},       {seconds(60), 0}};
  for (const auto& c : cases) {
    auto clk2 = NewFake();
    SessionTracker u(clk2, 20, {}, false);
    u.Record("a", "x");
    clk2.Advance(c.gap);
    u.Record("b", "y");
    EXPECT_DOUBLE_EQ(u.TemporalCorrelation("a", "b"), c.want) << c.gap.count();
    EXPECT_DOUBLE_EQ(u.TemporalCorrelation("b", "a"), 0);  // nothing of b before a's first
  }
}

TEST(SessionTrackerTest, SweepRemovesIdleKeys) {
  auto clk = NewFake();
  SessionTracker t(clk, 20, minutes(1), false);
  t.Record("idle", "a");
  clk.Advance(seconds(50));
  t.Record("busy", "a");
  clk.Advance(seconds(20));
  t.Sweep();
  EXPECT_EQ(t.Size(), 1u);
  EXPECT_EQ(t.Recent("busy").size(), 1u);
}

TEST(SessionTrackerTest, KeysAreCappedLeastRecentlyActiveFirst) {
  auto clk = NewFake();
  SessionTracker t(clk, 20, {}, false);
  for (std::size_t i = 0; i < kMaxTrackedKeys; ++i) {
    t.Record("k" + std::to_string(i), "a");
    clk.Advance(milliseconds(1));
  }
  t.Record("k0", "again");  // k0 is now the most recently active
  clk.Advance(milliseconds(1));
  t.Record("new", "a");
  EXPECT_EQ(t.Size(), kMaxTrackedKeys);
  EXPECT_EQ(t.Recent("k0").size(), 2u);
  EXPECT_TRUE(t.Recent("k1").empty());  // evicted
  EXPECT_EQ(t.Recent("new").size(), 1u);
}

TEST(SessionTrackerTest, SweepTaskStopsWithItsOwner) {
  auto clk = NewFake();
  auto t = std::make_unique<SessionTracker>(clk, 20, milliseconds(5), true);
  t->Record("k", "a");
  clk.Advance(seconds(1));
  for (int i = 0; i < 400 && t->Size() != 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(t->Size(), 0u);  // the background sweep ran
  t->Stop();
  t->Stop();    // idempotent
  t.reset();    // joins nothing further; must not hang
}

TEST(BehaviorTrackerTest, CountsWithinTheWindow) {
  auto clk = NewFake();
  BehaviorTracker t(clk, 300000);
  EXPECT_EQ(t.Count("never"), 0);
  t.Record("a");
  clk.Advance(seconds(100));
  t.Record("a");
  t.Record("b");
  EXPECT_EQ(t.Count("a"), 2);
  EXPECT_EQ(t.Count("b"), 1);
  clk.Advance(seconds(200));  // the first record is exactly windowMs old
  EXPECT_EQ(t.Count("a"), 1);
}

TEST(BehaviorTrackerTest, IdleSubjectsAreSweptAndKeysCapped) {
  auto clk = NewFake();
  BehaviorTracker t(clk, 1000);
  t.Record("idle");
  clk.Advance(seconds(2));
  t.Record("other");  // a pass per window drops subjects never scored again
  EXPECT_EQ(t.Size(), 1u);

  BehaviorTracker c(clk, 3'600'000);
  for (std::size_t i = 0; i < kMaxTrackedKeys; ++i) {
    c.Record("s" + std::to_string(i));
    clk.Advance(milliseconds(1));
  }
  EXPECT_EQ(c.Count("s0"), 1);  // s0 active again
  clk.Advance(milliseconds(1));
  c.Record("fresh");
  EXPECT_EQ(c.Size(), kMaxTrackedKeys);
  EXPECT_EQ(c.Count("s0"), 1);
  EXPECT_EQ(c.Count("s1"), 0);
  EXPECT_EQ(c.Count("fresh"), 1);
}

class FakeStore : public BehaviorStore {
 public:
  void Record(std::string_view subject, std::int64_t ms) override { rows.emplace_back(std::string(subject), ms); }
  int Count(std::string_view subject, std::int64_t cutoff) override {
    std::erase_if(rows, [&](const auto& r) { return r.first == subject && r.second <= cutoff; });
    return static_cast<int>(std::count_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == subject; }));
  }
  std::vector<std::pair<std::string, std::int64_t>> rows;
};

TEST(BehaviorTrackerTest, WritesThroughToAStore) {
  auto clk = NewFake();
  FakeStore store;
  BehaviorTracker t(clk, 1000, &store);
  t.Record("a");
  EXPECT_EQ(store.rows.size(), 1u);
  EXPECT_EQ(t.Count("a"), 1);
  clk.Advance(seconds(1));
  EXPECT_EQ(t.Count("a"), 0);
  EXPECT_TRUE(store.rows.empty());
  EXPECT_EQ(t.Size(), 0u);
}

}  // namespace
}  // namespace tovra::risk

#include "internal/risk/behavior_db.h"
#include "internal/testutil/temp_env.h"

namespace tovra::risk {
namespace {

TEST(BehaviorDBTest, RecordPruneAndCount) {
  testutil::TempEnv env;
  auto db = OpenBehaviorDB(env.Path("behavior.db").string());
  ASSERT_TRUE(db) << db.error().Text();
  auto clk = NewFake();
  BehaviorTracker t(clk, 1000, db->get());
  t.Record("a");
  clk.Advance(milliseconds(500));
  t.Record("a");
  t.Record("b");
  EXPECT_EQ(t.Count("a"), 2);
  clk.Advance(milliseconds(500));  // the first record is exactly windowMs old
  EXPECT_EQ(t.Count("a"), 1);
  EXPECT_EQ(t.Count("b"), 1);
  EXPECT_EQ(t.Count("never"), 0);
  (*db)->Close();
  EXPECT_EQ(t.Count("a"), 0);  // a store that fails counts nothing
  t.Record("a");               // and loses the record without failing
}

}  // namespace
}  // namespace tovra::risk
