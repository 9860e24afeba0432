#include "internal/task/loop.h"

#include <condition_variable>
#include <mutex>

namespace tovra::task {

using std::chrono::steady_clock;

bool SleepUntil(std::stop_token stop, steady_clock::time_point t) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (steady_clock::now() < t && !stop.stop_requested()) {
    cv.wait_until(lock, stop, t, [] { return false; });
  }
  return !stop.stop_requested();
}

bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d) {
  const auto now = steady_clock::now();
  if (d >= steady_clock::time_point::max() - now) return SleepUntil(std::move(stop), steady_clock::time_point::max());
  return SleepUntil(std::move(stop), now + std::chrono::duration_cast<steady_clock::duration>(d));
}

Status RunEvery(std::stop_token stop, std::chrono::nanoseconds interval, const std::function<void()>& fn) {
  if (interval <= std::chrono::nanoseconds::zero()) return Fail(Error(kErrBadInterval));
  const auto step = std::chrono::duration_cast<steady_clock::duration>(interval);
  auto next = steady_clock::now() + step;
  while (SleepUntil(stop, next)) {
    fn();
    next += step;
    const auto now = steady_clock::now();
    if (next <= now) {
      // Skip the ticks fn overran; stay on the original grid.
      const auto behind = (now - next) / step + 1;
      next += behind * step;
    }
  }
  return {};
}

}  // namespace tovra::task
