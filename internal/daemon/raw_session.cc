#include "internal/daemon/daemon_app.h"
#include "internal/unisession/tracker.h"

namespace tovra::daemon {

std::string DaemonApp::RawSessionIDForPID(std::int64_t pid) const {
  if (!parts_.session_tracker) return "";
  auto s = parts_.session_tracker->SessionByPID(pid);
  return s ? s->id : "";
}

}  // namespace tovra::daemon
