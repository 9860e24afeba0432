#include "internal/logthrottle/throttle.h"

namespace tovra::logthrottle {

Throttle::Throttle(std::chrono::nanoseconds interval) : Throttle(interval, clock::System()) {}

Throttle::Throttle(std::chrono::nanoseconds interval, clock::Clock& clock)
    : interval_(interval.count()), clock_(&clock), base_(clock.Now().mono), last_nanos_(-interval.count()) {}

Throttle::Admission Throttle::Allow() {
  if (interval_ <= 0) return {true, 0};
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().mono - base_).count();
  int64_t last = last_nanos_.load(std::memory_order_acquire);
  int64_t elapsed;
  // An overflow means the spacing is larger than any interval.
  bool due = __builtin_sub_overflow(now, last, &elapsed) || elapsed >= interval_;
  if (due && last_nanos_.compare_exchange_strong(last, now, std::memory_order_acq_rel)) {
    return {true, suppressed_.exchange(0, std::memory_order_acq_rel)};
  }
  suppressed_.fetch_add(1, std::memory_order_acq_rel);
  return {false, 0};
}

int64_t Throttle::Suppressed() const { return suppressed_.load(std::memory_order_acquire); }

Throttle::Admission Allow(Throttle* t) { return t == nullptr ? Throttle::Admission{true, 0} : t->Allow(); }

int64_t Suppressed(const Throttle* t) { return t == nullptr ? 0 : t->Suppressed(); }

}  // namespace tovra::logthrottle
