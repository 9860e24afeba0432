// A one-shot signal: raised once, seen by every waiter from then on. Every
// member is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace tovra::daemon {

class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Raises the signal; later calls do nothing. Callbacks registered with
  // OnRaise run here, on the raising thread, outside the lock.
  void Raise();
  bool Raised() const;
  void Wait() const;
  // True when the signal was raised within d.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Calls fn once the signal is raised: at once (on this thread) when it
  // already is. fn must not block.
  void OnRaise(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace tovra::daemon
