#include "internal/daemon/one_shot.h"

#include <utility>

namespace tovra::daemon {

void OneShot::Raise() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (raised_) return;
    raised_ = true;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& fn : callbacks) fn();
}

bool OneShot::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

void OneShot::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return raised_; });
}

bool OneShot::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return raised_; });
}

void OneShot::OnRaise(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!raised_) {
      callbacks_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace tovra::daemon
