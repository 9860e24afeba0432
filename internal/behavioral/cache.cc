#include "internal/behavioral/cache.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "internal/behavioral/hash.h"

namespace tovra::behavioral {

void LruList::PushFront(LruElement* e) {
  e->prev = nullptr;
  e->next = head_;
  if (head_ != nullptr) head_->prev = e;
  head_ = e;
  if (tail_ == nullptr) tail_ = e;
  ++len_;
}

void LruList::Unlink(LruElement* e) {
  if (e->prev != nullptr) {
    e->prev->next = e->next;
  } else {
    head_ = e->next;
  }
  if (e->next != nullptr) {
    e->next->prev = e->prev;
  } else {
    tail_ = e->prev;
  }
  e->prev = e->next = nullptr;
  --len_;
}

void LruList::MoveToFront(LruElement* e) {
  if (e == head_) return;
  Unlink(e);
  PushFront(e);
}

LruElement* LruList::RemoveBack() {
  LruElement* t = tail_;
  if (t != nullptr) Unlink(t);
  return t;
}

void LruList::Remove(LruElement* e) { Unlink(e); }

BehaviorCache::BehaviorCache(std::int64_t budget) : budget_(budget) {
  const std::int64_t per = std::max<std::int64_t>(1, budget / static_cast<std::int64_t>(kShards));
  for (auto& s : shards_) s.budget = static_cast<int>(per);
}

std::size_t BehaviorCache::ShardIndex(std::string_view key) { return Hash64(key) & 0xFF; }

std::shared_ptr<AgentFingerprint> BehaviorCache::Get(std::string_view key) {
  Shard& s = shards_[ShardIndex(key)];
  std::unique_lock lock(s.mu);
  auto it = s.entries.find(std::string(key));
  if (it == s.entries.end()) {
    misses_.fetch_add(1);
    return nullptr;
  }
  s.order.MoveToFront(it->second.elem.get());
  hits_.fetch_add(1);
  return it->second.fp;
}

void BehaviorCache::FlushIfDirty(const std::shared_ptr<AgentFingerprint>& fp) {
  if (!fp || !on_evict_dirty_) return;
  fp->Lock();
  if (!fp->IsDirty()) {
    fp->Unlock();
    return;
  }
  auto bytes = fp->MarshalBinary();
  if (!bytes) {
    fp->Unlock();
    serialize_errs_.fetch_add(1);
    return;
  }
  fp->ClearDirty();
  std::string id = fp->agent_id;
  fp->Unlock();
  std::thread([cb = on_evict_dirty_, id = std::move(id), b = std::move(*bytes)] { cb(id, b); }).detach();
}

void BehaviorCache::MakeRoomLocked(Shard& s) {
  while (s.order.Len() >= s.budget) {
    LruElement* back = s.order.RemoveBack();
    if (back == nullptr) break;
    auto it = s.entries.find(back->key);
    if (it == s.entries.end()) break;
    FlushIfDirty(it->second.fp);
    s.entries.erase(it);
    evictions_.fetch_add(1);
  }
}

void BehaviorCache::InsertLocked(Shard& s, std::string_view key, std::shared_ptr<AgentFingerprint> fp) {
  MakeRoomLocked(s);
  auto elem = std::make_unique<LruElement>();
  elem->key = std::string(key);
  s.order.PushFront(elem.get());
  s.entries.emplace(std::string(key), Entry{std::move(fp), std::move(elem)});
}

void BehaviorCache::Put(std::string_view key, std::shared_ptr<AgentFingerprint> fp) {
  Shard& s = shards_[ShardIndex(key)];
  std::unique_lock lock(s.mu);
  if (auto it = s.entries.find(std::string(key)); it != s.entries.end()) {
    it->second.fp = std::move(fp);
    s.order.MoveToFront(it->second.elem.get());
    return;
  }
  InsertLocked(s, key, std::move(fp));
}

std::shared_ptr<AgentFingerprint> BehaviorCache::GetOrCreate(std::string_view key) {
  Shard& s = shards_[ShardIndex(key)];
  {
    std::unique_lock lock(s.mu);
    if (auto it = s.entries.find(std::string(key)); it != s.entries.end()) {
      s.order.MoveToFront(it->second.elem.get());
      hits_.fetch_add(1);
      return it->second.fp;
    }
  }
  misses_.fetch_add(1);
  std::shared_ptr<AgentFingerprint> hydrated;
  if (hydrate_) {
    hydrated = hydrate_(key);
    (hydrated ? hydrate_hits_ : hydrate_misses_).fetch_add(1);
  }
  std::unique_lock lock(s.mu);
  if (auto it = s.entries.find(std::string(key)); it != s.entries.end()) {
    s.order.MoveToFront(it->second.elem.get());
    return it->second.fp;
  }
  auto fp = hydrated ? std::move(hydrated) : NewFingerprint(std::string(key));
  InsertLocked(s, key, fp);
  return fp;
}

int BehaviorCache::Bootstrap(const std::unordered_map<std::string, std::shared_ptr<AgentFingerprint>>& m) {
  int n = 0;
  for (const auto& [k, fp] : m) {
    if (!fp) continue;
    Put(k, fp);
    ++n;
  }
  return n;
}

void BehaviorCache::Evict(std::string_view key) {
  Shard& s = shards_[ShardIndex(key)];
  std::unique_lock lock(s.mu);
  auto it = s.entries.find(std::string(key));
  if (it == s.entries.end()) return;
  s.order.Remove(it->second.elem.get());
  s.entries.erase(it);
}

int BehaviorCache::Len() const {
  int n = 0;
  for (const auto& s : shards_) {
    std::shared_lock lock(s.mu);
    n += static_cast<int>(s.entries.size());
  }
  return n;
}

void BehaviorCache::ForEach(
    const std::function<void(const std::string&, const std::shared_ptr<AgentFingerprint>&)>& f) const {
  for (const auto& s : shards_) {
    std::shared_lock lock(s.mu);
    for (const auto& [k, e] : s.entries) f(k, e.fp);
  }
}

void BehaviorCache::ForEachDirty(const std::function<void(const std::string&, const std::string&)>& f) {
  for (auto& s : shards_) {
    std::unique_lock lock(s.mu);
    for (auto& [k, e] : s.entries) {
      e.fp->Lock();
      if (!e.fp->IsDirty()) {
        e.fp->Unlock();
        continue;
      }
      auto bytes = e.fp->MarshalBinary();
      if (!bytes) {
        e.fp->Unlock();
        serialize_errs_.fetch_add(1);
        continue;
      }
      e.fp->ClearDirty();
      e.fp->Unlock();
      f(k, *bytes);
    }
  }
}

CacheStats BehaviorCache::Stats() const {
  CacheStats st;
  st.size = Len();
  st.hits = hits_.load();
  st.misses = misses_.load();
  st.evictions = evictions_.load();
  st.hit_rate = st.hits + st.misses == 0 ? 0 : static_cast<double>(st.hits) / static_cast<double>(st.hits + st.misses);
  st.serialize_errs = serialize_errs_.load();
  st.hydrate_hits = hydrate_hits_.load();
  st.hydrate_misses = hydrate_misses_.load();
  return st;
}

GroupEnvelopeCache::GroupEnvelopeCache(std::chrono::nanoseconds ttl, Clock clock)
    : ttl_(ttl), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::shared_ptr<AgentFingerprint> GroupEnvelopeCache::Get(std::string_view group) const {
  std::shared_lock lock(mu_);
  auto it = envelopes_.find(std::string(group));
  if (it == envelopes_.end() || clock_() - it->second.computed_at > ttl_) return nullptr;
  return it->second.envelope;
}

bool GroupEnvelopeCache::IsStale(std::string_view group) const {
  std::shared_lock lock(mu_);
  auto it = envelopes_.find(std::string(group));
  return it == envelopes_.end() || clock_() - it->second.computed_at > ttl_;
}

void GroupEnvelopeCache::Put(std::string_view group, std::shared_ptr<AgentFingerprint> envelope, int members) {
  std::unique_lock lock(mu_);
  envelopes_.insert_or_assign(std::string(group), GroupEntry{std::move(envelope), clock_(), members});
}

}  // namespace tovra::behavioral
