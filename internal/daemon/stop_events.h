// What ends a daemon run: a termination or interrupt signal, or the forward
// proxy's serve loop ending. Both arrive on one queue that the run loop waits
// on; senders never block.
#pragma once

#include <optional>

#include "internal/errors/error.h"
#include "internal/task/bounded_queue.h"

namespace tovra::daemon {

struct StopEvent {
  int signo = 0;                     // the signal, when a signal ended the run
  std::optional<Error> proxy_error;  // the proxy serve loop's end, otherwise
};

// One signal and one proxy report fit, so no sender ever waits.
inline constexpr std::size_t kStopEventCapacity = 2;

using StopEventQueue = task::BoundedQueue<StopEvent>;

}  // namespace tovra::daemon
