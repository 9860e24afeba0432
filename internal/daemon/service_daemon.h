// What the service wrapper needs of a built daemon hub.
#pragma once

#include <cstdint>
#include <string>

#include "internal/daemon/one_shot.h"
#include "internal/task/context.h"

namespace tovra::daemon {

class ServiceDaemon {
 public:
  virtual ~ServiceDaemon() = default;
  // Runs the daemon until its ordered shutdown has finished; answers the
  // process exit code (0 after a requested stop).
  virtual int Run() = 0;
  // Raised once the run loop has published its teardown state: the daemon
  // is running.
  virtual OneShot& TeardownReady() = 0;
  // The ordered shutdown, bounded by ctx; runs once per process.
  virtual void Shutdown(const task::Context& ctx) = 0;
  // After a shutdown: the step still running at its deadline, or empty.
  virtual std::string ShutdownTruncated() const = 0;
  // Makes Run return once its shutdown has run (the service wrapper ran it).
  virtual void EndRun() = 0;
  // Session-change requests of the service host, for the approval platform.
  virtual void SessionEventsLive() = 0;
  virtual void SessionChange(uint32_t event_type, uint32_t session_id) = 0;
};

}  // namespace tovra::daemon
