#include "internal/logthrottle/table.h"

#include <mutex>

namespace tovra::logthrottle {

Table::Table(std::chrono::nanoseconds interval, clock::Clock* clock)
    : interval_(interval), clock_(clock != nullptr ? clock : &clock::System()) {}

Throttle& Table::For(std::string_view key) {
  {
    std::shared_lock lock(mu_);
    if (auto it = by_key_.find(key); it != by_key_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) it = by_key_.emplace(std::string(key), std::make_unique<Throttle>(interval_, *clock_)).first;
  return *it->second;
}

// Throttles are never removed outside tests, so the reference stays valid.
Throttle::Admission Table::Allow(std::string_view key) { return For(key).Allow(); }

int64_t Table::Suppressed(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = by_key_.find(key);
  return it == by_key_.end() ? 0 : it->second->Suppressed();
}

void Table::ResetForTesting(clock::Clock* clock) {
  std::unique_lock lock(mu_);
  by_key_.clear();
  clock_ = clock != nullptr ? clock : &clock::System();
}

std::string SuppressedSuffix(int64_t suppressed, std::chrono::nanoseconds interval) {
  if (suppressed <= 0) return "";
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  return " (+" + std::to_string(suppressed) + " suppressed in the last " + std::to_string(secs) + "s)";
}

}  // namespace tovra::logthrottle
