#include "internal/classify/chunk_cache.h"

#include <cstring>

namespace tovra::classify {

std::size_t EntrySize(const SecretChunkResult& result) {
  std::size_t n = 320;
  for (const SecretHit& h : result.hits) n += h.rule_id.size() + h.key.size() + 16 * h.mask_spans.size() + 128;
  return n;
}

std::size_t SecretChunkCache::KeyHash::operator()(const ChunkKey& k) const {
  // The key is already a keyed digest: any eight of its bytes are uniform.
  std::size_t h;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

SecretChunkCache::SecretChunkCache(std::size_t max_entries, std::size_t max_bytes)
    : max_(max_entries), max_bytes_(max_bytes) {}

std::shared_ptr<const SecretChunkResult> SecretChunkCache::Get(const ChunkKey& key) {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->result;
}

void SecretChunkCache::Put(const ChunkKey& key, std::shared_ptr<const SecretChunkResult> result) {
  std::lock_guard lock(mu_);
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  std::size_t size = EntrySize(*result);
  if (size > max_bytes_) {
    too_large_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  order_.push_front(Entry{key, std::move(result), size});
  by_key_.emplace(key, order_.begin());
  bytes_ += size;
  while (!order_.empty() && (order_.size() > max_ || bytes_ > max_bytes_)) {
    const Entry& last = order_.back();
    bytes_ -= last.size;
    by_key_.erase(last.key);
    order_.pop_back();
  }
}

bool SecretChunkCache::RevisitAll(const std::vector<ChunkStep>& steps) {
  std::uint64_t bytes = 0;
  {
    std::lock_guard lock(mu_);
    for (const ChunkStep& s : steps) {
      if (!by_key_.contains(s.key)) return false;
    }
    for (const ChunkStep& s : steps) {
      order_.splice(order_.begin(), order_, by_key_.find(s.key)->second);
      bytes += s.bytes;
    }
  }
  hits_.fetch_add(steps.size(), std::memory_order_relaxed);
  hit_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void SecretChunkCache::CountHit(std::size_t chunk_bytes) {
  hits_.fetch_add(1, std::memory_order_relaxed);
  hit_bytes_.fetch_add(chunk_bytes, std::memory_order_relaxed);
}

void SecretChunkCache::CountMiss(std::size_t chunk_bytes) {
  misses_.fetch_add(1, std::memory_order_relaxed);
  miss_bytes_.fetch_add(chunk_bytes, std::memory_order_relaxed);
}

ChunkCacheStats SecretChunkCache::Stats() const {
  return {hits_.load(std::memory_order_relaxed), misses_.load(std::memory_order_relaxed),
          hit_bytes_.load(std::memory_order_relaxed), miss_bytes_.load(std::memory_order_relaxed),
          too_large_.load(std::memory_order_relaxed)};
}

std::size_t SecretChunkCache::Entries() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

std::size_t SecretChunkCache::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace tovra::classify
