// Local mode: the daemon captures locally and sends nothing to the cloud.
// Every part that decides on cloud traffic asks LocalModeEnabled at the moment
// it decides.
#pragma once

namespace tovra::daemon {

// True when TOVRA_LOCAL_MODE is exactly "1", "on", "yes" or "true" (read at
// every call, case-sensitive).
bool LocalModeEnvOn();

// LocalModeEnvOn, else the process-wide flag that the daemon's prepare phase
// raises when the configuration says "local_mode: true". Any thread.
bool LocalModeEnabled();

// Raises the process-wide flag; it is never lowered.
void RaiseLocalModeFlag();

// Tests only: lowers the flag again.
void ResetLocalModeFlagForTest();

}  // namespace tovra::daemon
