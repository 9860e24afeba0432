// The heap watch: samples the heap in use and warns in the log, at most once
// per WarnEvery, while it stays above the configured threshold. Its counters
// and last-over time are the process-wide figures of snapshot.h, so the health
// record shows pressure that the spaced-out warnings do not repeat.
//
//   runtimehealth::Watch watch = runtimehealth::NewWatch(warn_bytes, clock);
//   std::jthread t([&watch](std::stop_token st) { (void)watch.Run(st, 60s); });
//
// A Watch is driven by one thread at a time (Tick and Run are not
// synchronised with each other); the figures it writes may be read anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"

namespace tovra::runtimehealth {

// The warning spacing the daemon uses.
inline constexpr std::chrono::nanoseconds kDefaultWarnEvery = std::chrono::minutes(10);

class Watch {
 public:
  // Reads the heap in use, in bytes.
  using Reader = std::function<uint64_t()>;
  // Receives one formatted warning.
  using WarnSink = std::function<void(const std::string& message)>;

  // threshold 0 disables the watch. `clock` must outlive the watch.
  Watch(uint64_t threshold, std::chrono::nanoseconds warn_every, Reader read, WarnSink warn, clock::Clock& clock);

  struct TickResult {
    bool over = false;    // the sample was above the threshold
    bool warned = false;  // and a warning was given for it
  };
  // One sample taken at `now`. With threshold 0 nothing is read or changed.
  TickResult Tick(const clock::Time& now);

  // Samples every interval, the first one interval after the start, until
  // stop is requested. A non-positive interval is refused before any sample.
  Status Run(std::stop_token stop, std::chrono::nanoseconds interval);

  uint64_t threshold() const { return threshold_; }
  std::chrono::nanoseconds warn_every() const { return warn_every_; }

 private:
  uint64_t threshold_;
  std::chrono::nanoseconds warn_every_;
  Reader read_;
  WarnSink warn_;
  clock::Clock* clock_;
  std::optional<std::chrono::steady_clock::time_point> last_warn_;  // monotonic
};

// The daemon's watch: warnings at most every kDefaultWarnEvery, the heap read
// by HeapInuseBytes and warnings sent to the log at warn level. Publishes the
// threshold as the snapshot's "heap_warn_bytes" at once.
Watch NewWatch(uint64_t threshold, clock::Clock& clock);

}  // namespace tovra::runtimehealth
