#include "internal/daemon/harness_onboarding_wiring.h"

#include "internal/daemon/agentident_wiring.h"
#include "internal/log/log.h"
#include "internal/onboard/home.h"
#include "internal/onboard/profile_coverage.h"
#include "internal/paths/paths.h"

namespace tovra::daemon {

void WireHarnessOnboarding(DaemonParts& parts, const std::string& data_dir) {
  parts.harness_hooks = onboard::StartHarnessHookRefresh(onboard::ConsoleUserHome);
  log::Info("tier 0 trust boundary active: {} declared harness hook command(s)",
            parts.harness_hooks->Current()->Len());
  if (parts.ident) parts.ident->managed_hook = onboard::ManagedHookInstalled;
  // The switch belongs to the forward proxy; until it fills the slot,
  // interception counts as on.
  auto interception_off = [&parts] { return parts.interception_disabled && parts.interception_disabled(); };
  parts.harness_config_snapshot = [data_dir, interception_off] {
    return onboard::HarnessConfigSnapshot(paths::ClaudeCodeManagedSettingsDir(), data_dir, interception_off);
  };
  parts.hook_profiles_snapshot = [data_dir, interception_off] {
    return onboard::HookProfilesSnapshot(paths::ClaudeCodeManagedSettingsDir(), data_dir, interception_off);
  };
  parts.cached_profile_hook_coverage = onboard::CachedProfileHookCoverage;
}

}  // namespace tovra::daemon
