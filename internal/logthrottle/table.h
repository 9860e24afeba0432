// One throttle per key, for a log line that repeats with a word that matters
// (a drop reason): each key's line passes at most once per interval, and the
// line that passes carries how many of that key were held back since the
// last one. Keys are made on first use and kept for the life of the table,
// so they must come from a fixed set (declared reasons, message formats),
// never from a peer's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/logthrottle/throttle.h"

namespace tovra::logthrottle {

class Table {
 public:
  // Throttles of interval, reading monotonic time from clock (null: the
  // system clock), which must outlive the table.
  explicit Table(std::chrono::nanoseconds interval, clock::Clock* clock = nullptr);
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // The key's admission (Throttle::Allow); a first use of the key passes.
  // Allocates only when it makes a key's throttle.
  Throttle::Admission Allow(std::string_view key);
  // The lines of key refused since its last admitted one (0 for a key never
  // seen).
  int64_t Suppressed(std::string_view key) const;

  // Tests: every key is forgotten and the throttles are made again on clock
  // (null: the system clock).
  void ResetForTesting(clock::Clock* clock);

 private:
  Throttle& For(std::string_view key);

  const std::chrono::nanoseconds interval_;
  mutable std::shared_mutex mu_;
  clock::Clock* clock_;
  std::map<std::string, std::unique_ptr<Throttle>, std::less<>> by_key_;
};

// " (+N suppressed in the last 10s)" for N > 0 lines held back by a 10 s
// throttle (the interval printed in whole seconds); empty for N <= 0.
std::string SuppressedSuffix(int64_t suppressed, std::chrono::nanoseconds interval);

}  // namespace tovra::logthrottle
