// The secret-chunk cache: chunk results by a keyed digest of the chunk's
// bytes, bounded in entries and in estimated bytes, least recently used out
// first. Results are shared and never changed once stored.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/classify/engine.h"
#include "internal/classify/secret_hit.h"

namespace tovra::classify {

using ChunkKey = std::array<unsigned char, 32>;

// One lookup of a text's walk over its chunks: the key and the chunk's length.
struct ChunkStep {
  ChunkKey key;
  std::size_t bytes = 0;
};

inline constexpr std::size_t kChunkCacheEntries = 4096;
inline constexpr std::size_t kChunkCacheBytes = 8'388'608;

// The estimate of one entry: 320, plus per hit its rule id and key lengths,
// 16 per mask range and 128.
std::size_t EntrySize(const SecretChunkResult& result);

class SecretChunkCache {
 public:
  SecretChunkCache(std::size_t max_entries, std::size_t max_bytes);

  // The stored result, now the most recently used, or null.
  std::shared_ptr<const SecretChunkResult> Get(const ChunkKey& key);
  // Stores a result; a key already present keeps its first result, and a
  // result whose estimate alone exceeds the byte limit is not stored.
  void Put(const ChunkKey& key, std::shared_ptr<const SecretChunkResult> result);

  // True when every key is stored; then each becomes the most recently used
  // in turn, as the lookups of the steps in order would leave them, and the
  // steps count as hits. Otherwise nothing changes.
  bool RevisitAll(const std::vector<ChunkStep>& steps);

  void CountHit(std::size_t chunk_bytes);
  void CountMiss(std::size_t chunk_bytes);
  ChunkCacheStats Stats() const;

  std::size_t Entries() const;
  std::size_t Bytes() const;

 private:
  struct Entry {
    ChunkKey key;
    std::shared_ptr<const SecretChunkResult> result;
    std::size_t size;
  };
  struct KeyHash {
    std::size_t operator()(const ChunkKey& k) const;
  };

  const std::size_t max_;
  const std::size_t max_bytes_;
  mutable std::mutex mu_;
  std::size_t bytes_ = 0;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<ChunkKey, std::list<Entry>::iterator, KeyHash> by_key_;
  std::atomic<std::uint64_t> hits_{0}, misses_{0}, hit_bytes_{0}, miss_bytes_{0}, too_large_{0};
};

}  // namespace tovra::classify
