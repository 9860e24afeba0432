// The doctor's hook-wiring rows: whether the current user's agents' pre-tool
// hook can carry a refusal back, whether every registered Claude Code hook
// event reaches tovra-hook, and whether every profile that runs Claude Code
// is governed.
#pragma once

#include <string>
#include <vector>

#include "internal/doctor/check.h"
#include "internal/onboard/profile_coverage.h"

namespace tovra::doctor {

// The hook events onboarding registers for Claude Code.
inline constexpr int kRegisteredHookEvents = 8;

// home: the running user's home folder (empty when it cannot be had).
DoctorCheck CheckHookEnforceable(const std::string& home);
DoctorCheck CheckHookLanesWired(const std::string& home);
DoctorCheck HookProfilesDoctorVerdict(const std::vector<onboard::ProfileHookCoverage>& records, bool machine_wide,
                                      const std::string& profiles_root);
// Probes the machine-wide drop-in and classifies every user profile.
DoctorCheck CheckHookProfiles();

}  // namespace tovra::doctor
