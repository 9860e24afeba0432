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

struct ThreadParkTimers::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Entry>> due;
  bool stop = false;
};

ThreadParkTimers::ThreadParkTimers() : s_(std::make_shared<Shared>()) {}

ThreadParkTimers::~ThreadParkTimers() {
  {
    std::lock_guard l(s_->mu);
    s_->stop = true;
    s_->due.clear();
  }
  s_->cv.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

std::shared_ptr<ParkTimer> ThreadParkTimers::After(std::chrono::nanoseconds d, std::function<void()> action) {
  auto e = std::make_shared<Entry>(std::move(action));
  {
    std::lock_guard l(s_->mu);
    s_->due.emplace(std::chrono::steady_clock::now() + d, e);
    if (!thread_.joinable()) thread_ = std::thread([s = s_] { Run(s); });
  }
  s_->cv.notify_all();
  return e;
}

void ThreadParkTimers::Run(const std::shared_ptr<Shared>& s) {
  std::unique_lock l(s->mu);
  while (!s->stop) {
    if (s->due.empty()) {
      s->cv.wait(l, [&] { return s->stop || !s->due.empty(); });
      continue;
    }
    const auto first = s->due.begin()->first;
    if (std::chrono::steady_clock::now() < first) {
      s->cv.wait_until(l, first, [&] { return s->stop || (!s->due.empty() && s->due.begin()->first < first); });
      continue;
    }
    std::shared_ptr<Entry> e = s->due.begin()->second;
    s->due.erase(s->due.begin());
    if (e->stopped.load()) continue;
    l.unlock();
    e->action();
    e.reset();
    l.lock();
  }
}

}  // namespace tovra::daemon
