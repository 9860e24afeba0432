#include "internal/monitor/monitor.h"

#include <algorithm>
#include <utility>

namespace tovra::monitor {

Monitor::~Monitor() {
  std::vector<std::unique_ptr<StopCallback>> callbacks;
  {
    std::lock_guard lock(mu_);
    callbacks.swap(on_stop_);
  }
  // Destroying a callback waits for a run of it on another thread, which
  // takes mu_: done outside the lock, and before this object goes away.
  callbacks.clear();
  Stop();
}

void Monitor::Start(std::stop_token stop) {
  // The callback runs at once when stop was already requested; it takes mu_,
  // so it is made outside the lock.
  auto callback = std::make_unique<StopCallback>(std::move(stop), std::function<void()>([this] { Stop(); }));
  std::lock_guard lock(mu_);
  on_stop_.push_back(std::move(callback));
}

void Monitor::Stop() {
  std::vector<std::shared_ptr<ActionQueue>> to_close;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& weak : queues_) {
      if (auto q = weak.lock()) to_close.push_back(std::move(q));
    }
    queues_.clear();
  }
  for (auto& q : to_close) q->Close();
}

std::shared_ptr<ActionQueue> Monitor::Actions() {
  auto q = std::make_shared<ActionQueue>(kActionQueueCapacity);
  std::lock_guard lock(mu_);
  if (stopped_) {
    q->Close();
    return q;
  }
  // Queues whose readers are gone need no closing; forget them so repeated
  // calls do not grow the list.
  std::erase_if(queues_, [](const std::weak_ptr<ActionQueue>& w) { return w.expired(); });
  queues_.push_back(q);
  return q;
}

Status Monitor::WatchPID(uint32_t) { return {}; }

std::string Monitor::DylibPath() const { return std::string(); }

}  // namespace tovra::monitor
