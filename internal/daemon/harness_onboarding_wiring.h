// Agent onboarding's parts of the daemon: the declared hook set of the
// console user's agents (with its refresh), the machine-wide drop-in probe,
// the per-profile hook coverage for the local API, and the managed-hook
// predicate of agent identification.
#pragma once

#include <string>

#include "internal/daemon/daemon_parts.h"

namespace tovra::daemon {

// Called by the agent-identification build step, after agent identification
// exists. Waits at most 5 seconds for the first load of the hook set.
void WireHarnessOnboarding(DaemonParts& parts, const std::string& data_dir);

}  // namespace tovra::daemon
