// Per-subject count of the calls the risk engine judged high-risk within its
// window. Subjects come from traffic (agent names), so the map is bounded:
// idle subjects are swept and at most kMaxTrackedKeys are kept, the least
// recently active evicted first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/clock/clock.h"

namespace tovra::risk {

inline constexpr std::size_t kMaxTrackedKeys = 4096;

// The persistent store the tracker can write through to (BehaviorDB).
class BehaviorStore {
 public:
  virtual ~BehaviorStore() = default;
  virtual void Record(std::string_view subject, std::int64_t unix_ms) = 0;
  // Drops the subject's records at or before cutoff_ms and counts the rest.
  virtual int Count(std::string_view subject, std::int64_t cutoff_ms) = 0;
};

class BehaviorTracker {
 public:
  // clock must outlive the tracker; store may be null (memory only), else it
  // must outlive the tracker too.
  BehaviorTracker(clock::Clock& clock, std::int64_t window_ms, BehaviorStore* store = nullptr);

  // One high-risk call now.
  void Record(std::string_view subject);
  // Records of the subject within the window; a record exactly window_ms
  // old no longer counts.
  int Count(std::string_view subject);

  // Subjects held in memory (for tests and health figures).
  std::size_t Size();

 private:
  struct Subject {
    std::deque<std::int64_t> times;  // Unix ms, ascending
    std::int64_t last_active = 0;    // Unix ms of the last Record or Count
  };
  std::int64_t NowMs();
  // Drops the subject's expired records; true when none is left (and the
  // subject was removed).
  bool Prune(std::unordered_map<std::string, Subject>::iterator it, std::int64_t cutoff);
  void SweepLocked(std::int64_t now);
  void EvictOneLocked();

  clock::Clock& clock_;
  const std::int64_t window_ms_;
  BehaviorStore* store_;
  std::mutex mu_;
  std::unordered_map<std::string, Subject> history_;
  std::int64_t last_sweep_ms_ = 0;
};

}  // namespace tovra::risk
