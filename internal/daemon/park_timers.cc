#include "internal/daemon/park_timers.h"

#include <atomic>

namespace tovra::daemon {

class ThreadParkTimers::Entry final : public ParkTimer {
 public:
  explicit Entry(std::function<void()> a) : action(std::move(a)) {}
  void Stop() override { stopped.store(true); }
  std::function<void()> action;
  std::atomic<bool> stopped{false};
};

ThreadParkTimers::~ThreadParkTimers() {
  if (thread_.joinable()) {
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }
}

std::shared_ptr<ParkTimer> ThreadParkTimers::After(std::chrono::nanoseconds d, std::function<void()> action) {
  auto e = std::make_shared<Entry>(std::move(action));
  {
    std::lock_guard l(mu_);
    due_.emplace(std::chrono::steady_clock::now() + d, e);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  cv_.notify_all();
  return e;
}

void ThreadParkTimers::Run(std::stop_token stop) {
  std::unique_lock l(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      cv_.wait(l, stop, [this] { return !due_.empty(); });
      continue;
    }
    const auto first = due_.begin()->first;
    if (std::chrono::steady_clock::now() < first) {
      cv_.wait_until(l, stop, first, [this, first] { return !due_.empty() && due_.begin()->first < first; });
      continue;
    }
    std::shared_ptr<Entry> e = due_.begin()->second;
    due_.erase(due_.begin());
    if (e->stopped.load()) continue;
    l.unlock();
    e->action();
    l.lock();
  }
}

}  // namespace tovra::daemon
