// Readiness reports to the service manager that started the daemon: one
// datagram per state change to the socket named by NOTIFY_SOCKET, when that
// variable is set. Without it nothing is sent.
#pragma once

#include <string_view>

#include "internal/errors/error.h"

namespace tovra::daemon {

// Sends `state` (for example "READY=1") to NOTIFY_SOCKET. A name beginning
// with '@' is an abstract socket. Succeeds without sending when the variable
// is unset or empty.
Status NotifyServiceManager(std::string_view state);

}  // namespace tovra::daemon
