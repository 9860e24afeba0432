// A lock-free gate that lets a repetitive log line through at most once per
// interval and counts the lines it held back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "internal/clock/clock.h"

namespace tovra::logthrottle {

class Throttle {
 public:
  struct Admission {
    bool admitted;
    // Lines refused since the previous admitted one; non-zero only when admitted.
    int64_t suppressed;
  };

  // The first line passes at once. An interval of 0 or less admits every line.
  explicit Throttle(std::chrono::nanoseconds interval);
  // As above, reading monotonic time from clock, which must outlive the throttle.
  Throttle(std::chrono::nanoseconds interval, clock::Clock& clock);
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Takes no lock and allocates nothing; safe from any thread. Of several
  // threads arriving together exactly one is admitted per interval.
  Admission Allow();
  // The lines refused since the last admitted one.
  int64_t Suppressed() const;

  std::chrono::nanoseconds interval() const { return std::chrono::nanoseconds(interval_); }

 private:
  const int64_t interval_;
  clock::Clock* const clock_;
  const std::chrono::steady_clock::time_point base_;
  std::atomic<int64_t> last_nanos_;
  std::atomic<int64_t> suppressed_{0};
};

// For an optional throttle: a missing one admits every line and holds none back.
Throttle::Admission Allow(Throttle* t);
int64_t Suppressed(const Throttle* t);

}  // namespace tovra::logthrottle
