#include "internal/daemon/harness_onboarding_wiring.h"

#include "internal/daemon/agentident_wiring.h"
#include "internal/hookcoverage/coverage.h"
#include "internal/log/log.h"
#include "internal/onboard/home.h"
#include "internal/onboard/profile_coverage.h"
#include "internal/paths/paths.h"

namespace tovra::daemon {
namespace {

// Hook coverage's installed check of Claude Code, answered by onboarding's
// drop-in probe and per-profile coverage (cached 60 s there).
class OnboardClaudeInstallProbe final : public hookcoverage::ClaudeInstallProbe {
 public:
  explicit OnboardClaudeInstallProbe(std::function<onboard::HarnessConfigState()> snapshot)
      : snapshot_(std::move(snapshot)) {}
  bool ManagedDropInDelivered() override { return snapshot_().delivered; }
  std::vector<std::string> ProfileHookStates() override {
    std::vector<std::string> states;
    // Asked only while the drop-in is not delivered (hookcoverage), so the
    // profiles are classified without it and the drop-in is not read twice.
    for (const onboard::ProfileHookCoverage& p : onboard::CachedProfileHookCoverage(false)) {
      states.push_back(p.state);
    }
    return states;
  }

 private:
  std::function<onboard::HarnessConfigState()> snapshot_;
};

}  // namespace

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
  parts.claude_install_probe = std::make_shared<OnboardClaudeInstallProbe>(parts.harness_config_snapshot);
}

}  // namespace tovra::daemon
