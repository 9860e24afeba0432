// The whole-text memo of the secret pass: for a text longer than one chunk,
// the pass's candidates and the chunk lookups that produced them, under a
// keyed one-pass digest of the whole text. A rescan of the same text then
// costs that digest and a check that every one of its chunks is still in
// the chunk cache, instead of a chunk key per chunk and the walk that folds
// their results. Entries hold what chunk results hold (rule ids, keyed
// digests, offsets), never text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/classify/candidate.h"
#include "internal/classify/chunk_cache.h"

namespace tovra::classify {

struct TextMemoEntry {
  std::vector<ChunkStep> steps;     // in walk order
  std::uint64_t span_misses = 0;    // what the walk added to SecretSpanMisses
  std::vector<Candidate> candidates;
};

inline constexpr std::size_t kTextMemoEntries = 64;
inline constexpr std::size_t kTextMemoBytes = 1'048'576;

// The estimate of one entry: 128, 40 per step, and per candidate its
// strings' lengths, 16 per mask range and 128.
std::size_t TextMemoEntrySize(const TextMemoEntry& entry);

class TextMemo {
 public:
  // Poly1305 tag of the text under a random key of this memo, and its length.
  using Key = std::array<unsigned char, 24>;

  TextMemo(std::size_t max_entries, std::size_t max_bytes);
  ~TextMemo();
  TextMemo(const TextMemo&) = delete;
  TextMemo& operator=(const TextMemo&) = delete;

  // Null when the memo could not be keyed (no MAC or no random bytes): the
  // pass then walks every time.
  static std::unique_ptr<TextMemo> New(std::size_t max_entries, std::size_t max_bytes);

  // Nothing when the MAC fails: the pass then walks without the memo.
  std::optional<Key> KeyOf(std::string_view text) const;
  std::shared_ptr<const TextMemoEntry> Get(const Key& key);
  // Stores or replaces; an entry whose estimate alone exceeds the byte limit
  // is not stored. Least recently used out first.
  void Put(const Key& key, std::shared_ptr<const TextMemoEntry> entry);

  std::size_t Entries() const;

 private:
  struct Slot {
    Key key;
    std::shared_ptr<const TextMemoEntry> entry;
    std::size_t size;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Mac;

  const std::size_t max_;
  const std::size_t max_bytes_;
  std::unique_ptr<Mac> mac_;
  mutable std::mutex mu_;
  std::size_t bytes_ = 0;
  std::list<Slot> order_;  // most recently used first
  std::unordered_map<Key, std::list<Slot>::iterator, KeyHash> by_key_;
};

}  // namespace tovra::classify
