// The source of time for everything that ages, expires or throttles. Code
// takes a Clock& so tests can drive time with Fake; only main and the daemon
// build hand out System().
#pragma once

#include <chrono>
#include <mutex>

namespace tovra::clock {

// One reading: wall time for records and texts, monotonic time for
// measuring intervals (which a wall-clock jump must not disturb).
struct Time {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point mono;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Both readings taken together. Safe from any thread.
  virtual Time Now() = 0;
};

// The real clock. Lives for the whole process.
Clock& System();

// A clock that moves only when told to. Thread-safe.
class Fake : public Clock {
 public:
  // Wall time starts at `start`; monotonic time starts at a fixed point.
  explicit Fake(std::chrono::system_clock::time_point start);

  // Time passes: both readings move by d. A negative d is ignored
  // (monotonic time never runs backwards; use SetWall for a jump).
  void Advance(std::chrono::nanoseconds d);
  // A wall-clock jump (forwards or backwards): the monotonic reading stays.
  void SetWall(std::chrono::system_clock::time_point wall);

  Time Now() override;

 private:
  std::mutex mu_;
  Time now_;
};

// Monotonic time elapsed since `then` was read from the same clock.
std::chrono::nanoseconds Since(Clock& clock, const Time& then);
// Monotonic time left until `deadline` on this clock (negative once past).
std::chrono::nanoseconds Until(Clock& clock, std::chrono::steady_clock::time_point deadline);

}  // namespace tovra::clock
