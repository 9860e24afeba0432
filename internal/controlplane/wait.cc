#include "internal/controlplane/wait.h"

#include "internal/task/loop.h"

namespace tovra::controlplane {

SleepFn RealSleep() {
  return [](std::stop_token stop, std::chrono::nanoseconds d) { return task::SleepFor(stop, d); };
}

void Readiness::Raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool Readiness::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

bool Readiness::WaitOrStop(std::stop_token stop) const {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, stop, [this] { return raised_; });
}

}  // namespace tovra::controlplane
