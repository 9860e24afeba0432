// The daemon's subscription to SIGTERM and SIGINT. It is taken before the
// daemon is built, so a stop that arrives during the build is held and the
// run loop shuts down in order as soon as it starts waiting, instead of the
// process dying half-built. A second signal forces the exit at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/daemon/stop_events.h"
#include "internal/errors/error.h"

namespace tovra::daemon {

// The name the run loop logs for a signal: "terminated", "interrupt", or the
// system's description for any other.
std::string SignalName(int signo);

// Writes text to fd in one write(2) that never waits: fd is switched to
// non-blocking mode for the call and back after it. Answers whether all of
// text was written. For notes that must not hang on a destination nobody
// drains.
bool WriteWithoutWaiting(int fd, std::string_view text);

class StopSignals {
 public:
  // Ends the process after a second signal (the default: std::_Exit(1)).
  using ForceExit = std::function<void(int signo)>;

  // Blocks SIGTERM and SIGINT on the calling thread (and so on every thread it
  // starts later) and starts the thread that receives them. Call it before
  // any other thread of the process starts: a thread started earlier keeps
  // the default action. The first signal goes to `sink` (which must outlive
  // this object); the second writes one note to standard error, without the
  // logger and without waiting, and calls `force`. The signals stay blocked
  // after this object is destroyed.
  static Result<std::unique_ptr<StopSignals>> Subscribe(StopEventQueue& sink, ForceExit force = {});

  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  StopSignals(int signal_fd, int wake_fd, StopEventQueue& sink, ForceExit force);
  void Loop();

  int signal_fd_;
  int wake_fd_;
  StopEventQueue& sink_;
  ForceExit force_;
  std::thread thread_;
};

}  // namespace tovra::daemon
