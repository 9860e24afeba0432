// Whether the machine-wide Claude Code drop-in is delivered: present, not a
// link, parseable and equal in substance to what the drop-in writer would
// write now. Every user's Claude Code runs the drop-in's hook commands, so
// the probe also lists everything the writer would never produce. It only
// reads; it may run from many threads and processes at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/onboard/settings_json.h"

namespace tovra::onboard {

struct ManagedDropInStatus {
  std::string path;
  // The path exists, also when it is a planted link.
  bool present = false;
  std::vector<std::string> missing_env_keys;
  std::vector<std::string> missing_hook_events;
  std::vector<std::string> foreign_content;
  // Permission bits in octal with a leading zero ("0644").
  std::string mode;
  std::string telemetry_suppressed_by;
  // Set when the file was not examined to the end.
  std::string error;

  bool Delivered() const {
    return present && error.empty() && missing_env_keys.empty() && missing_hook_events.empty() &&
           foreign_content.empty();
  }
};

// The local API's view of the drop-in.
struct HarnessConfigState {
  std::string path;
  bool present = false;
  bool delivered = false;
  std::vector<std::string> missing_env_keys;
  std::vector<std::string> missing_hook_events;
  std::vector<std::string> foreign_content;
  // Absent only because interception is switched off, which is no gap.
  bool skipped_by_policy = false;
  std::string mode;
  std::string telemetry_suppressed_by;
  std::string error;
};

// The OTLP endpoint the daemon receives on, as the drop-in names it.
inline constexpr std::string_view kLocalOTLPEndpoint = "http://127.0.0.1:4317";

ManagedDropInStatus ProbeClaudeManagedDropIn(std::string_view dir, std::string_view endpoint,
                                             std::string_view ca_path);
// One line per finding in a drop-in's "hooks" value (none: nullptr).
std::vector<std::string> ForeignHookContent(const JNode* hooks);
// ClaudeAdminTelemetrySource(dir), looked up at most once in 120 seconds per
// folder for the whole process.
std::string CachedAdminTelemetrySource(std::string_view dir);

// Whether TLS interception is switched off; answered false while the
// forward proxy's switch is not part of this build.
using InterceptionDisabledFn = std::function<bool()>;
// The probe of the drop-in in Claude Code's managed settings folder with the
// local endpoint and the CA bundle of data_dir.
HarnessConfigState HarnessConfigSnapshot(std::string_view managed_dir, std::string_view data_dir,
                                         const InterceptionDisabledFn& interception_disabled);

// Tests only: the clock and the administrator-source lookup of the cache
// (empty functions restore the defaults), and forgetting the cached entry.
void SetAdminSourceCacheForTest(std::function<std::chrono::steady_clock::time_point()> clock,
                                std::function<std::string(std::string_view)> lookup);

}  // namespace tovra::onboard
