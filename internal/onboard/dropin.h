// Claude Code's machine-wide managed drop-in, "10-tovra-trust.json" in the
// "managed-settings.d" folder of its managed settings folder: the CA trust
// variable and the hook registrations that run the hook program, for every
// user of the machine including accounts created later. Optionally it
// carries the approval-hold form: the PreToolUse entry runs the hook program
// with a hold budget and an explicit timeout, and "allowManagedHooksOnly" is
// true. The file is root's; it is rendered whole, written atomically, and
// planted links on its path are refused.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "internal/onboard/settings_json.h"

namespace tovra::onboard {

enum class ClaudeHoldMode { kKeep = 0, kOff = 1, kOn = 2, kContainer = 3 };
struct ClaudeHold {
  ClaudeHoldMode mode = ClaudeHoldMode::kKeep;
  int budget_sec = 0;
};
inline constexpr int kHoldBudgetMin = 15;
inline constexpr int kHoldBudgetMax = 120;
inline constexpr int kHoldBudgetDefault = 60;
inline constexpr int kContainerHoldBudgetMax = 3585;
// A held entry's timeout exceeds its budget by this much.
inline constexpr int kHeldTimeoutMargin = 15;

Status ValidateClaudeHoldBudget(int seconds);

// <dir>/managed-settings.d/10-tovra-trust.json.
std::string TovraManagedDropInPath(std::string_view dir);
// The CA bundle the drop-in points Claude Code at: the Windows build's
// "ca/tovra-ca-bundle.pem" in the system data folder.
std::string ManagedDropInCAPath();
// The data folder whose approval breaker onboarding clears.
std::string ApprovalOnboardDataDir();

struct ManagedDropInWrite {
  std::string path;
  // The file was replaced; false when it was already current.
  bool written = false;
  // The administrator's own telemetry source, which the drop-in must not shadow.
  std::string telemetry_suppressed_by;
  // Env keys not written machine-wide, sorted.
  std::vector<std::string> omitted_env_keys;
  std::optional<Error> err;
  // The hold budget now written; 0: no hold.
  int hold_budget_sec = 0;
};

// Mode kKeep keeps a consistently held file held with its budget.
ManagedDropInWrite InstallClaudeManagedDropIn(std::string_view dir, std::string_view endpoint,
                                              std::string_view ca_path);
ManagedDropInWrite InstallClaudeManagedDropInHold(std::string_view dir, std::string_view endpoint,
                                                  std::string_view ca_path, ClaudeHold hold);
struct RenderedDropIn {
  std::optional<JObject> document;
  ManagedDropInWrite result;
};
RenderedDropIn RenderClaudeManagedDropIn(std::string_view dir, std::string_view endpoint, std::string_view ca_path,
                                         ClaudeHold hold);
struct ManagedSettings {
  JObject document;
  std::vector<std::string> omitted;
};
ManagedSettings BuildTovraManagedSettingsHold(std::string_view endpoint, std::string_view ca_path,
                                              bool admin_telemetry, int budget);
std::pair<JObject, std::vector<std::string>> ClaudeManagedEnvFrom(const JObject& env, std::string_view ca_path);
JObject ClaudeManagedHooks();
JObject ClaudeManagedHooksHeld(int budget);
std::string ClaudeHeldHookCommand(int budget);
std::optional<int> ParseClaudeHeldHookCommand(std::string_view command);
std::optional<int> ClaudeHeldBudgetIn(const JObject& hooks);
Result<int> ResolveClaudeHold(std::string_view path, ClaudeHold hold);
bool IsClaudeTelemetryEnvKey(std::string_view key);
bool UnvettedContentKey(std::string_view key);

Result<bool> WriteManagedDropInAtomic(std::string_view path, const JObject& document);
Result<std::string> MarshalManagedDropIn(const JObject& document);
Status RefuseSymlinkComponents(const std::vector<std::string>& paths);
Status EnsureManagedMode(std::string_view path);
Result<std::string> ReadManagedDocument(std::string_view path);
// (the "env" object when it is one, readable); nothing when unreadable.
std::optional<std::optional<JObject>> ReadSettingsEnv(std::string_view path);
std::string ClaudeAdminTelemetrySource(std::string_view dir);

// The onboard command's --hold: changes the hold of an existing drop-in.
Status ApplyClaudeHoldOption(std::ostream& out, std::string_view dir, std::string_view ca_path, ClaudeHold hold,
                             bool dry_run, bool elevated);
// ApplyClaudeHoldOption, then (not in dry-run) clears the approval-hold
// breaker of Claude Code in data_dir; a breaker that cannot be cleared is
// printed, not returned.
Status ApplyClaudeHoldAndRearm(std::ostream& out, std::string_view dir, std::string_view ca_path,
                               std::string_view data_dir, bool dry_run, ClaudeHold hold, bool elevated);

}  // namespace tovra::onboard
