// The newest audit rows kept in memory for the live views: at most 5000 rows
// and 33554432 bytes of argument and response text (the newest row always
// stays, even alone over the budget). The batch writer adds every committed
// row; readers get copies. Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "internal/audit/entry.h"

namespace tovra::audit {

inline constexpr int kRecentRows = 5000;
inline constexpr int64_t kRecentMaxBytes = 33554432;

struct RecentRingStats {
  int64_t held = 0;              // rows held
  int64_t bytes = 0;             // body bytes held
  int64_t total = 0;             // rows ever added
  int64_t evicted_bytes = 0;     // rows evicted by the byte budget
  int64_t evicted_rotation = 0;  // rows evicted by rotation
  bool operator==(const RecentRingStats&) const = default;
};

class RecentRing {
 public:
  explicit RecentRing(int capacity = kRecentRows, int64_t max_bytes = kRecentMaxBytes);

  void Add(const Entry& row) { Add(Entry(row)); }
  void Add(Entry&& row);
  // The newest n rows, oldest first; nothing for n <= 0.
  std::vector<Entry> Last(int n) const;
  RecentRingStats Stats() const;
  int64_t Count() const { return total_.load(std::memory_order_relaxed); }

 private:
  mutable std::shared_mutex mu_;
  std::vector<Entry> buf_;
  int next_ = 0;
  int n_ = 0;
  int64_t bytes_ = 0;
  int64_t max_bytes_;
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> evicted_bytes_{0};
  std::atomic<int64_t> evicted_rotation_{0};
};

}  // namespace tovra::audit
