// One-shot timers for parked tool calls: every timer of the daemon shares one
// thread that sleeps until the earliest deadline, so a thousand parked calls
// cost one thread, not a thousand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace tovra::daemon {

class ParkTimer {
 public:
  virtual ~ParkTimer() = default;
  // Keeps the action from running when it has not started yet.
  virtual void Stop() = 0;
};

class ParkTimers {
 public:
  virtual ~ParkTimers() = default;
  // Runs action once after d, on the timers' task, unless stopped first.
  virtual std::shared_ptr<ParkTimer> After(std::chrono::nanoseconds d, std::function<void()> action) = 0;
};

// The real timers: one thread, started with the first timer and ended when
// the object goes (pending actions then never run). The thread holds the
// shared state itself, so an action that drops the last owner of these
// timers (their destruction then runs on the timer thread) ends the thread
// cleanly instead of joining itself.
class ThreadParkTimers final : public ParkTimers {
 public:
  ThreadParkTimers();
  ~ThreadParkTimers() override;
  ThreadParkTimers(const ThreadParkTimers&) = delete;
  ThreadParkTimers& operator=(const ThreadParkTimers&) = delete;
  std::shared_ptr<ParkTimer> After(std::chrono::nanoseconds d, std::function<void()> action) override;

 private:
  class Entry;
  struct Shared;
  static void Run(const std::shared_ptr<Shared>& s);
  std::shared_ptr<Shared> s_;
  std::thread thread_;
};

}  // namespace tovra::daemon
