// The daemon's attach points of the endpoint-extension link: the listener
// (build step 5) and its service (build step 6), held in parts().es_link and
// parts().es_listener.
#pragma once

#include <string>

#include "internal/cloud/daemon_config.h"
#include "internal/daemon/daemon_parts.h"

namespace tovra::daemon {

// The listener on <data_dir>/es-events.sock with the discovery files in the
// daemon's configuration folder, logging JSON lines to standard output, and
// the control-peer-ready step (which re-sends the tracked roots).
void BuildESListener(DaemonParts& parts, const std::string& data_dir, const std::string& discovery_dir);
// The listener service over parts.es_link (nothing without one): the
// watchdog settings of cfg, the process scanner as its agent counter, the
// markers to the audit log and the cloud forwarder.
void BuildESListenerService(DaemonParts& parts, const cloud::DaemonConfig* cfg, const std::string& data_dir);

}  // namespace tovra::daemon
