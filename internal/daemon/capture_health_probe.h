// The daemon's capture-health tracker: built in step 6 with what this
// platform cannot capture, the hook listener's saturation and the
// forwarder's delivery callback; every reading goes through the probe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/capturehealth/tracker.h"

namespace tovra::daemon {

class DaemonApp;

// The capture lanes this build cannot serve, lane to reason.
const std::map<std::string, std::string, std::less<>>& UnsupportedCaptureLanes();

// Step 6: the tracker (parts().capture_health) over ExpectActiveAgent, then
// the drop source, the unsupported lanes, the "agent_hook" condition and,
// with a cloud forwarder, its delivery callback tracking "cloud_delivery".
void BuildCaptureHealth(DaemonApp& app);

// Feeds the process-wide loss total into the tracker, then judges.
capturehealth::Snapshot CaptureHealthProbe(capturehealth::Tracker& t);

}  // namespace tovra::daemon
