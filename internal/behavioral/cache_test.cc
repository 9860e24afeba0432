#include "internal/behavioral/cache.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/behavioral/periodic_worker.h"

namespace tovra::behavioral {
namespace {

using namespace std::chrono_literals;

// Keys that land in one shard.
std::vector<std::string> SameShard(int n) {
  std::vector<std::string> keys;
  const std::size_t shard = BehaviorCache::ShardIndex("agent-0");
  for (int i = 0; keys.size() < static_cast<std::size_t>(n); ++i) {
    std::string k = "agent-" + std::to_string(i);
    if (BehaviorCache::ShardIndex(k) == shard) keys.push_back(k);
  }
  return keys;
}

struct Flushed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;
  void Add(const std::string& id, const std::string& bytes) {
    std::lock_guard l(mu);
    got.emplace_back(id, bytes);
    cv.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return got.size() >= n; });
  }
};

TEST(BehaviorCache, EvictsTheLeastRecentlyUsedKeyOfAFullShard) {
  BehaviorCache cache(2 * 256);  // two entries a shard
  const auto k = SameShard(3);
  cache.GetOrCreate(k[0]);
  cache.GetOrCreate(k[1]);
  EXPECT_NE(cache.Get(k[0]), nullptr);  // k[1] is now the least recent
  cache.GetOrCreate(k[2]);
  EXPECT_EQ(cache.Len(), 2);
  EXPECT_EQ(cache.Get(k[1]), nullptr);
  EXPECT_NE(cache.Get(k[0]), nullptr);
  EXPECT_EQ(cache.Stats().evictions, 1U);
}

TEST(BehaviorCache, AnEvictedDirtyFingerprintIsFlushedOnceAndACleanOneNot) {
  BehaviorCache cache(256);  // one entry a shard
  Flushed flushed;
  cache.SetOnEvictDirty([&](const std::string& id, const std::string& b) { flushed.Add(id, b); });
  const auto k = SameShard(3);
  auto dirty = cache.GetOrCreate(k[0]);
  ActionContext a;
  a.canonical_action = "m:s:t.read";
  a.timestamp = Time(std::chrono::seconds(10));
  dirty->Update(a);
  cache.GetOrCreate(k[1]);  // evicts the dirty one
  ASSERT_TRUE(flushed.WaitFor(1));
  EXPECT_FALSE(dirty->IsDirty());
  cache.GetOrCreate(k[2]);  // evicts a clean one
  std::this_thread::sleep_for(50ms);
  std::lock_guard l(flushed.mu);
  ASSERT_EQ(flushed.got.size(), 1U);
  EXPECT_EQ(flushed.got[0].first, k[0]);
  auto back = NewFingerprint("");
  ASSERT_TRUE(back->UnmarshalBinary(flushed.got[0].second));
  EXPECT_EQ(back->total_actions, 1U);
}

TEST(BehaviorCache, HydratesMissesAndCountsEverything) {
  BehaviorCache cache(1024);
  EXPECT_EQ(cache.Stats().hit_rate, 0);
  cache.SetHydrateFunc([](std::string_view id) -> std::shared_ptr<AgentFingerprint> {
    if (id != "known") return nullptr;
    auto fp = NewFingerprint("known");
    fp->total_actions = 9;
    return fp;
  });
  EXPECT_EQ(cache.GetOrCreate("known")->total_actions, 9U);
  EXPECT_EQ(cache.GetOrCreate("fresh")->total_actions, 0U);
  cache.GetOrCreate("known");
  const CacheStats st = cache.Stats();
  EXPECT_EQ(st.hydrate_hits, 1U);
  EXPECT_EQ(st.hydrate_misses, 1U);
  EXPECT_EQ(st.hits, 1U);
  EXPECT_EQ(st.misses, 2U);
  EXPECT_DOUBLE_EQ(st.hit_rate, 1.0 / 3.0);
  cache.Evict("known");
  EXPECT_EQ(cache.Len(), 1);
  EXPECT_EQ(cache.Bootstrap({{"a", NewFingerprint("a")}, {"b", nullptr}}), 1);
}

TEST(BehaviorCache, ConcurrentCreatorsShareOneFingerprint) {
  BehaviorCache cache(1024);
  cache.SetHydrateFunc([](std::string_view id) {
    std::this_thread::sleep_for(20ms);
    return NewFingerprint(std::string(id));
  });
  std::shared_ptr<AgentFingerprint> a, b;
  std::thread t1([&] { a = cache.GetOrCreate("new"); });
  std::thread t2([&] { b = cache.GetOrCreate("new"); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(cache.Len(), 1);
}

TEST(BehaviorCache, ForEachDirtyHandsOverChangedFingerprintsOnce) {
  BehaviorCache cache(1024);
  auto fp = cache.GetOrCreate("a");
  cache.GetOrCreate("b");
  ActionContext act;
  act.canonical_action = "m:s:t.read";
  act.timestamp = Time(std::chrono::seconds(1));
  fp->Update(act);
  std::vector<std::string> keys;
  cache.ForEachDirty([&](const std::string& k, const std::string&) { keys.push_back(k); });
  cache.ForEachDirty([&](const std::string& k, const std::string&) { keys.push_back(k); });
  EXPECT_EQ(keys, std::vector<std::string>{"a"});
}

TEST(GroupEnvelopeCache, IsFreshUpToItsTimeToLive) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  GroupEnvelopeCache c(10s, [&now] { return now; });
  EXPECT_TRUE(c.IsStale("g"));
  EXPECT_EQ(c.Get("g"), nullptr);
  c.Put("g", NewFingerprint("group"), 2);
  now += 10s;
  EXPECT_NE(c.Get("g"), nullptr);
  EXPECT_FALSE(c.IsStale("g"));
  now += 1ns;
  EXPECT_EQ(c.Get("g"), nullptr);
  EXPECT_TRUE(c.IsStale("g"));
}

TEST(PeriodicWorker, TicksUntilStoppedAndStopReturnsForANeverStartedWorker) {
  PeriodicWorker idle(1h, [] {});
  idle.Stop();  // returns at once
  idle.Stop();
  EXPECT_EQ(idle.started_loops(), 0);

  std::mutex mu;
  std::condition_variable cv;
  int ticks = 0;
  bool stopped = false;
  PeriodicWorker w(
      1ms,
      [&] {
        std::lock_guard l(mu);
        ++ticks;
        cv.notify_all();
      },
      [&] { stopped = true; });
  w.Start();
  w.Start();
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return ticks >= 3; }));
  }
  w.Stop();
  w.Stop();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(w.started_loops(), 1);
  w.Start();  // cannot start again
  EXPECT_EQ(w.started_loops(), 1);
}

}  // namespace
}  // namespace tovra::behavioral
