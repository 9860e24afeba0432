// A task that calls a function at a fixed interval until stopped. A tick
// that comes due while the function still runs waits; further ones in that
// time are dropped. It cannot start again once stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tovra::behavioral {

class PeriodicWorker {
 public:
  PeriodicWorker(std::chrono::nanoseconds interval, std::function<void()> tick,
                 std::function<void()> on_stop = nullptr);
  ~PeriodicWorker();
  PeriodicWorker(const PeriodicWorker&) = delete;
  PeriodicWorker& operator=(const PeriodicWorker&) = delete;

  // The first call starts the loop; later calls do nothing.
  void Start();
  // The first call raises the stop signal; every call then waits until the
  // loop has ended. A worker never started returns at once.
  void Stop();
  int started_loops() const { return started_loops_.load(); }

 private:
  void Loop(std::stop_token stop);

  std::chrono::nanoseconds interval_;
  std::function<void()> tick_;
  std::function<void()> on_stop_;
  std::once_flag start_once_;
  std::once_flag stop_once_;
  std::atomic<int> started_loops_{0};
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool launched_ = false;   // a loop was started (under mu_)
  bool stopping_ = false;   // the stop signal (under mu_)
  bool done_ = false;       // the loop has ended (under mu_)
  std::jthread thread_;
};

}  // namespace tovra::behavioral
