// The daemon's run profile ("--profile laptop|container") and container run
// mode ("--run-mode <path>"). Only "container" changes behaviour anywhere;
// without the flag the profile is empty.
#pragma once

#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::daemon {

inline constexpr std::string_view kProfileContainer = "container";
inline constexpr std::string_view kProfileLaptop = "laptop";

struct DaemonProfile {
  std::string profile;
  // Private destinations admitted in the container profile, from
  // TOVRA_ALLOW_PRIVATE_CIDRS (comma-separated); empty otherwise.
  std::vector<std::string> allow_private;
};

// "--profile" followed by a value, or "--profile=<value>", at most once and
// never empty. Logs the profile.
Result<DaemonProfile> ResolveDaemonProfile(const std::vector<std::string>& args);

// Logs the profile: the container line (and its exemptions), or a warning when
// TOVRA_ALLOW_PRIVATE_CIDRS is set outside the container profile.
void LogDaemonProfile(const DaemonProfile& p);

// "--run-mode" followed by a path, or "--run-mode=<path>", at most once and
// never empty; "" when absent.
Result<std::string> ParseRunModeArg(const std::vector<std::string>& args);

// A run-mode path needs the container profile.
Status ValidateRunModeArgs(std::string_view run_mode_path, std::string_view profile);

}  // namespace tovra::daemon
