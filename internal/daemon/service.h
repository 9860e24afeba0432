// A long-running part of the daemon that the run loop starts and the ordered
// shutdown stops.
#pragma once

#include "internal/errors/error.h"
#include "internal/task/context.h"

namespace tovra::daemon {

class Service {
 public:
  virtual ~Service() = default;
  // Starts the service's own tasks and returns; `stop` is the run's stop
  // signal (cancelled only after the shutdown has finished). Runs on the
  // run loop's thread, so it must not wait for its tasks.
  virtual Status Start(const task::Context& stop) = 0;
  // Stops the tasks Start began and waits for them. Called at most once
  // after a successful Start.
  virtual Status Stop() = 0;
};

}  // namespace tovra::daemon
