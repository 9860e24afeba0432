// Signalling a process through a handle to it (a pidfd) rather than by its
// number: once the handle is open, a pid that a new process takes over can
// no longer be confused with the one the handle names.
#pragma once

#include <functional>

#include "internal/errors/error.h"

namespace tovra::platform {

// Opens a handle to pid, runs check (it may read anything about pid: what
// it reads is the handle's process while that one lives, and a later
// process once it is gone), and only when check passes sends sig through
// the handle. A signal to a process that exited after the check fails
// rather than reaching whatever took the pid. A pid whose handle cannot be
// opened is gone: that error answers true to Is(err, std::errc::no_such_process).
Status SignalThroughPidfd(int pid, int sig, const std::function<Status()>& check);

}  // namespace tovra::platform
