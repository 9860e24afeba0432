#include "internal/shellwords/deadline.h"

#include <deque>
#include <thread>

namespace tovra::shellwords {

namespace {

// Idle workers kept for reuse; more than this many finishing at once exit.
constexpr int kMaxIdle = 4;

class Workers {
 public:
  bool Run(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      if (idle_ > static_cast<int>(jobs_.size())) {
        jobs_.push_back(std::move(job));
        queued_.store(true, std::memory_order_release);
        if (sleeping_ > 0) cv_.notify_one();
        return true;
      }
    }
    try {
      std::thread([this, job = std::move(job)]() mutable { Loop(std::move(job)); }).detach();
    } catch (...) {
      return false;
    }
    return true;
  }

 private:
  void Loop(std::function<void()> job) {
    while (true) {
      try {
        job();
      } catch (...) {
        // Jobs catch their own faults; nothing may end the worker.
      }
      job = nullptr;
      std::unique_lock lock(mu_);
      if (idle_ >= kMaxIdle) return;
      ++idle_;
      lock.unlock();
      SpinUntil(queued_, std::chrono::steady_clock::now() + kSpinWindow);
      lock.lock();
      ++sleeping_;
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      --sleeping_;
      --idle_;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(!jobs_.empty(), std::memory_order_release);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int idle_ = 0;
  int sleeping_ = 0;  // idle workers blocked on cv_
  std::atomic<bool> queued_{false};
};

}  // namespace

bool SpinUntil(const std::atomic<bool>& flag, std::chrono::steady_clock::time_point until) {
  for (int i = 0;; ++i) {
    if ((i & 15) == 0 && std::chrono::steady_clock::now() >= until) return false;
    if (flag.load(std::memory_order_acquire)) return true;
    std::this_thread::yield();
  }
}

bool RunOnWorker(std::function<void()> job) {
  // Never destroyed: detached workers may outlive every caller.
  static Workers* workers = new Workers;
  return workers->Run(std::move(job));
}

}  // namespace tovra::shellwords
