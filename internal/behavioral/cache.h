// The agent id -> fingerprint cache of the behavioural scorer, in 256
// shards each with its own least-recently-used list and entry budget; it
// loads missing fingerprints through a hydrate function and hands the
// binary form of changed fingerprints to a callback when they are evicted
// or flushed. And the group envelope cache: merged fingerprints per agent
// group with a time to live.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/behavioral/fingerprint.h"

namespace tovra::behavioral {

// The recency list of one shard: head most recently used.
struct LruElement {
  std::string key;
  LruElement* prev = nullptr;
  LruElement* next = nullptr;
};

class LruList {
 public:
  void PushFront(LruElement* e);
  void MoveToFront(LruElement* e);
  LruElement* RemoveBack();
  void Remove(LruElement* e);
  int Len() const { return len_; }
  LruElement* head() const { return head_; }
  LruElement* tail() const { return tail_; }

 private:
  void Unlink(LruElement* e);
  LruElement* head_ = nullptr;
  LruElement* tail_ = nullptr;
  int len_ = 0;
};

struct CacheStats {
  int size = 0;
  std::uint64_t hits = 0, misses = 0, evictions = 0;
  double hit_rate = 0;
  std::uint64_t serialize_errs = 0, hydrate_hits = 0, hydrate_misses = 0;
};

class BehaviorCache {
 public:
  static constexpr std::size_t kShards = 256;
  using HydrateFunc = std::function<std::shared_ptr<AgentFingerprint>(std::string_view agent_id)>;
  using EvictFunc = std::function<void(const std::string& agent_id, const std::string& bytes)>;

  // The total budget is split evenly over the shards, at least 1 each.
  explicit BehaviorCache(std::int64_t budget);

  std::shared_ptr<AgentFingerprint> Get(std::string_view key);
  void Put(std::string_view key, std::shared_ptr<AgentFingerprint> fp);
  std::shared_ptr<AgentFingerprint> GetOrCreate(std::string_view key);
  void SetHydrateFunc(HydrateFunc f) { hydrate_ = std::move(f); }
  void SetOnEvictDirty(EvictFunc f) { on_evict_dirty_ = std::move(f); }
  int Bootstrap(const std::unordered_map<std::string, std::shared_ptr<AgentFingerprint>>& m);
  void Evict(std::string_view key);
  int Len() const;
  void ForEach(const std::function<void(const std::string&, const std::shared_ptr<AgentFingerprint>&)>& f) const;
  void ForEachDirty(const std::function<void(const std::string&, const std::string&)>& f);
  CacheStats Stats() const;

  static std::size_t ShardIndex(std::string_view key);

 private:
  struct Entry {
    std::shared_ptr<AgentFingerprint> fp;
    std::unique_ptr<LruElement> elem;
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, Entry> entries;
    LruList order;
    int budget = 1;
  };
  void MakeRoomLocked(Shard& s);
  void InsertLocked(Shard& s, std::string_view key, std::shared_ptr<AgentFingerprint> fp);
  void FlushIfDirty(const std::shared_ptr<AgentFingerprint>& fp);

  std::array<Shard, kShards> shards_;
  std::int64_t budget_;
  std::atomic<std::uint64_t> hits_{0}, misses_{0}, evictions_{0}, serialize_errs_{0}, hydrate_hits_{0},
      hydrate_misses_{0};
  HydrateFunc hydrate_;
  EvictFunc on_evict_dirty_;
};

class GroupEnvelopeCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit GroupEnvelopeCache(std::chrono::nanoseconds ttl, Clock clock = nullptr);

  std::shared_ptr<AgentFingerprint> Get(std::string_view group) const;
  void Put(std::string_view group, std::shared_ptr<AgentFingerprint> envelope, int members);
  bool IsStale(std::string_view group) const;

 private:
  struct GroupEntry {
    std::shared_ptr<AgentFingerprint> envelope;
    std::chrono::steady_clock::time_point computed_at;
    int member_count = 0;
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, GroupEntry> envelopes_;
  std::chrono::nanoseconds ttl_;
  Clock clock_;
};

}  // namespace tovra::behavioral
