// What the control-plane services wait on: a one-shot readiness signal and
// an interruptible sleep, both ending early when the service is stopped.
// Tests replace the sleep to see every delay a loop chooses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace tovra::controlplane {

// Sleeps for d; false when stopped first.
using SleepFn = std::function<bool(std::stop_token, std::chrono::nanoseconds)>;
SleepFn RealSleep();

// Raised once; every waiter sees it from then on.
class Readiness {
 public:
  void Raise();
  bool Raised() const;
  // True once raised; false when stop came first.
  bool WaitOrStop(std::stop_token stop) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool raised_ = false;
};

}  // namespace tovra::controlplane
