#include "internal/ratelimit/limiter.h"

#include <limits>

namespace tovra::ratelimit {
namespace {

constexpr int64_t kWindowMs = 60000;

}  // namespace

Limiter::Limiter(int64_t per_minute, int64_t burst) : Limiter(per_minute, burst, clock::System()) {}

Limiter::Limiter(int64_t per_minute, int64_t burst, clock::Clock& clock)
    : rpm_(per_minute), burst_(burst), clock_(&clock) {}

// Forgets every key whose newest call has left the window; runs at most once
// per window length, so its cost is spread over the calls of that minute.
void Limiter::SweepLocked(int64_t now_ms) {
  if (now_ms < last_sweep_ms_) last_sweep_ms_ = now_ms;  // the wall clock went back
  if (now_ms - last_sweep_ms_ < kWindowMs) return;
  last_sweep_ms_ = now_ms;
  const int64_t cutoff = now_ms - kWindowMs;
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (it->second.empty() || it->second.back() <= cutoff) {
      it = windows_.erase(it);
    } else {
      ++it;
    }
  }
}

Result Limiter::Check(std::string_view key) {
  const int64_t now_ms = std::chrono::floor<std::chrono::milliseconds>(clock_->Now().wall.time_since_epoch()).count();
  std::lock_guard lock(mu_);
  SweepLocked(now_ms);

  int64_t figure = rpm_;
  if (auto o = overrides_.find(key); o != overrides_.end()) figure = o->second;
  int64_t limit;
  if (__builtin_add_overflow(figure, burst_, &limit)) {
    limit = burst_ > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }

  auto it = windows_.find(key);
  const int64_t cutoff = now_ms - kWindowMs;
  if (it != windows_.end()) {
    Window& w = it->second;
    while (!w.empty() && w.front() <= cutoff) w.pop_front();
  }
  const int64_t n = it == windows_.end() ? 0 : static_cast<int64_t>(it->second.size());

  if (n < limit) {
    if (it == windows_.end()) it = windows_.emplace(std::string(key), Window{}).first;
    it->second.push_back(now_ms);
    return {true, n + 1, limit, 0};
  }
  Result r{false, n, limit, 60};
  if (n == 0) {
    if (it != windows_.end()) windows_.erase(it);
    return r;
  }
  const int64_t wait_ms = it->second.front() + kWindowMs - now_ms;
  r.retry_after_sec = wait_ms <= 0 ? 1 : (wait_ms + 999) / 1000;
  if (r.retry_after_sec < 1) r.retry_after_sec = 1;
  return r;
}

void Limiter::SetKeyLimit(std::string_view key, std::optional<int64_t> limit) {
  std::lock_guard lock(mu_);
  if (limit) {
    if (auto it = overrides_.find(key); it != overrides_.end()) {
      it->second = *limit;
    } else {
      overrides_.emplace(std::string(key), *limit);
    }
  } else if (auto it = overrides_.find(key); it != overrides_.end()) {
    overrides_.erase(it);
  }
}

size_t Limiter::Keys() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

}  // namespace tovra::ratelimit
