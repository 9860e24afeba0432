// A one-shot signal a background task waits on between its runs: set once by
// the stop, so a wait ends early and never starts again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tovra::audit {

struct DoneSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void Signal() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  // True when the signal came (now or within d).
  bool WaitFor(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return done; });
  }
};

}  // namespace tovra::audit
