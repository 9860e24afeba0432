#include "internal/clock/clock.h"

namespace tovra::clock {
namespace {

class SystemClock final : public Clock {
 public:
  Time Now() override { return Time{std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }
};

}  // namespace

Clock& System() {
  static SystemClock* const clock = new SystemClock();  // never destroyed: usable during exit
  return *clock;
}

Fake::Fake(std::chrono::system_clock::time_point start)
    : now_{start, std::chrono::steady_clock::time_point(std::chrono::hours(24))} {}

void Fake::Advance(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  std::lock_guard lock(mu_);
  now_.wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  now_.mono += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

void Fake::SetWall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mu_);
  now_.wall = wall;
}

Time Fake::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::nanoseconds Since(Clock& clock, const Time& then) { return clock.Now().mono - then.mono; }

std::chrono::nanoseconds Until(Clock& clock, std::chrono::steady_clock::time_point deadline) {
  return deadline - clock.Now().mono;
}

}  // namespace tovra::clock
