// The hub's active policy pack: the holder over the data folder's adoption
// records, its heartbeat report, the pack refresh for the heartbeat service,
// and the reload of the last signed pack before any service starts.
#pragma once

#include "internal/daemon/daemon_build.h"
#include "internal/daemon/daemon_parts.h"

namespace tovra::daemon {

// Step 11, after the pack reporter is on the cloud client. Only while the
// configured policy source is "pack"; nothing in container run mode.
void WireActivePack(DaemonParts& parts, const DaemonBuild& b);

// Step 5: exec confirmation from the loaded configuration's
// file_telemetry.exec_confirm, over the hub's exec-confirm ledger. A refused
// value or a ledger that does not open is one error line and leaves it off.
void WireExecConfirm(DaemonParts& parts, const DaemonBuild& b);

}  // namespace tovra::daemon
