#include "internal/risk/behavior_tracker.h"

#include <chrono>
#include <limits>

namespace tovra::risk {

BehaviorTracker::BehaviorTracker(clock::Clock& clock, std::int64_t window_ms, BehaviorStore* store)
    : clock_(clock), window_ms_(window_ms), store_(store) {
  last_sweep_ms_ = NowMs();
}

std::int64_t BehaviorTracker::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().wall.time_since_epoch()).count();
}

bool BehaviorTracker::Prune(std::unordered_map<std::string, Subject>::iterator it, std::int64_t cutoff) {
  auto& times = it->second.times;
  while (!times.empty() && times.front() <= cutoff) times.pop_front();
  if (!times.empty()) return false;
  history_.erase(it);
  return true;
}

// A subject that is never scored again would otherwise keep its records for
// the life of the process; one pass per window bounds that to two windows.
void BehaviorTracker::SweepLocked(std::int64_t now) {
  if (now - last_sweep_ms_ < window_ms_ && now >= last_sweep_ms_) return;
  last_sweep_ms_ = now;
  const std::int64_t cutoff = now - window_ms_;
  for (auto it = history_.begin(); it != history_.end();) {
    auto next = std::next(it);
    Prune(it, cutoff);
    it = next;
  }
}

void BehaviorTracker::EvictOneLocked() {
  auto oldest = history_.end();
  std::int64_t at = std::numeric_limits<std::int64_t>::max();
  for (auto it = history_.begin(); it != history_.end(); ++it) {
    if (it->second.last_active < at) {
      at = it->second.last_active;
      oldest = it;
    }
  }
  if (oldest != history_.end()) history_.erase(oldest);
}

void BehaviorTracker::Record(std::string_view subject) {
  const std::int64_t now = NowMs();
  if (store_ != nullptr) {
    store_->Record(subject, now);
    return;
  }
  std::lock_guard lock(mu_);
  SweepLocked(now);
  auto it = history_.find(std::string(subject));
  if (it != history_.end() && Prune(it, now - window_ms_)) it = history_.end();
  if (it == history_.end()) {
    if (history_.size() >= kMaxTrackedKeys) EvictOneLocked();
    it = history_.emplace(std::string(subject), Subject{}).first;
  }
  it->second.times.push_back(now);
  it->second.last_active = now;
}

int BehaviorTracker::Count(std::string_view subject) {
  const std::int64_t now = NowMs();
  if (store_ != nullptr) return store_->Count(subject, now - window_ms_);
  std::lock_guard lock(mu_);
  SweepLocked(now);
  auto it = history_.find(std::string(subject));
  if (it == history_.end() || Prune(it, now - window_ms_)) return 0;
  it->second.last_active = now;
  return static_cast<int>(it->second.times.size());
}

std::size_t BehaviorTracker::Size() {
  std::lock_guard lock(mu_);
  return history_.size();
}

}  // namespace tovra::risk
