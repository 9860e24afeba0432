// A map with a fixed number of keys: storing a new key into a full map first
// evicts the least recently used one. Get and Put count as uses. Not locked:
// the owner guards it.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tovra::lru {

template <class K, class V, class Hash = std::hash<K>>
class Map {
 public:
  explicit Map(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The value of k (marked as just used), or null. The pointer is valid
  // until the next change of the map.
  V* Get(const K& k) {
    auto it = index_.find(k);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  // The value without marking it used.
  const V* Peek(const K& k) const {
    auto it = index_.find(k);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  // Stores v under k (marked as just used); returns the evicted key, if any.
  std::optional<K> Put(const K& k, V v) {
    if (V* cur = Get(k)) {
      *cur = std::move(v);
      return std::nullopt;
    }
    std::optional<K> evicted;
    if (index_.size() >= capacity_) {
      evicted = std::move(order_.back().first);
      index_.erase(*evicted);
      order_.pop_back();
    }
    order_.emplace_front(k, std::move(v));
    index_.emplace(k, order_.begin());
    return evicted;
  }
  bool Erase(const K& k) {
    auto it = index_.find(k);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }
  // Removes, from the least recently used end, entries for which drop(key,
  // value) holds, stopping at the first that it keeps.
  template <class Pred>
  void SweepOldest(Pred&& drop) {
    while (!order_.empty() && drop(order_.back().first, order_.back().second)) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }
  // Removes every entry for which drop(key, value) holds.
  template <class Pred>
  void EraseIf(Pred&& drop) {
    for (auto it = order_.begin(); it != order_.end();) {
      if (drop(it->first, it->second)) {
        index_.erase(it->first);
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Every entry, most recently used first.
  template <class F>
  void ForEach(F&& f) const {
    for (const auto& [k, v] : order_) f(k, v);
  }
  std::size_t size() const { return index_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  using Entry = std::pair<K, V>;
  std::size_t capacity_;
  std::list<Entry> order_;
  std::unordered_map<K, typename std::list<Entry>::iterator, Hash> index_;
};

}  // namespace tovra::lru
