// A per-key sliding one-minute rate limiter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/clock/clock.h"

namespace tovra::ratelimit {

// The outcome of one Check.
struct Result {
  bool allowed = false;
  // Calls inside the window, counting this one when it was admitted.
  int64_t used = 0;
  // The limit applied: the key's figure plus the burst.
  int64_t limit = 0;
  // Whole seconds until a call could be admitted; 0 when admitted.
  int64_t retry_after_sec = 0;
};

// Admits, per key, at most figure + burst calls in any 60-second window
// (open at its old end), where the figure is the key's override or the
// per-minute default. Refused calls are not recorded. A key whose window has
// emptied is forgotten (overrides stay until removed), so keys that are never
// passed again do not hold memory. Thread-safe.
class Limiter {
 public:
  // Reads the system clock.
  Limiter(int64_t per_minute, int64_t burst);
  // Reads wall time from clock, which must outlive the limiter.
  Limiter(int64_t per_minute, int64_t burst, clock::Clock& clock);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Records the call when it is admitted.
  Result Check(std::string_view key);
  // With a limit, sets the key's per-minute figure; without one, removes it.
  void SetKeyLimit(std::string_view key, std::optional<int64_t> limit);

  // The number of keys holding a window.
  size_t Keys() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Window = std::deque<int64_t>;  // Unix milliseconds of admitted calls, oldest first

  void SweepLocked(int64_t now_ms);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Window, Hash, std::equal_to<>> windows_;
  std::unordered_map<std::string, int64_t, Hash, std::equal_to<>> overrides_;
  const int64_t rpm_;
  const int64_t burst_;
  clock::Clock* const clock_;
  int64_t last_sweep_ms_ = 0;
};

}  // namespace tovra::ratelimit
