// The Claude Code writer: in <home>/.claude/settings.json it sets the CA
// trust entry (and the telemetry entries where the OTLP lane is supported)
// under "env", and one group per registered event running the hook program
// in Claude mode with enforcement under "hooks". The user's own keys, values
// and hook groups stay where they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/onboard/result.h"
#include "internal/onboard/settings_json.h"

namespace tovra::onboard {

OnboardResult OnboardClaude(std::string_view home, std::string_view endpoint, bool dry_run);

struct MergedSettings {
  std::string bytes;
  bool changed = false;
};
Result<MergedSettings> MergeClaudeSettings(std::string_view bytes, std::string_view endpoint);
// Changes the settings object's "hooks"; whether anything changed.
bool MergeClaudeHooks(JObject& settings);
// The environment entries written, by key.
JObject ClaudeEnv(std::string_view endpoint);
LaneCoverage ClaudeCoverage(std::string_view bytes);

// Builds the entry of one registered event.
using EntryBuilder = JNode (*)(std::string_view event, std::string_view matcher);
// {"type": "command", "command": ClaudeHookCommand()}.
JNode CommandEntry(std::string_view event, std::string_view matcher);
// Appends one group to every registered event whose value does not reach the
// hook program (a non-list value is replaced by a list of the new group).
bool AppendTovraGroups(JObject& hooks, const std::vector<HookRegistration>& registrations, EntryBuilder builder);
// Direct hook-program entries without --enforce gain it; a group holding
// only the program's own entries takes the registration's matcher.
bool UpgradeStaleTovraHookCommands(JNode& event, std::string_view matcher);
bool WidenTovraMatchers(JNode& event, std::string_view matcher);
bool GroupIsAllTovra(const JArray& entries);
bool ConvergeTovraMatcher(JObject& group, std::string_view matcher);

inline constexpr std::string_view kClaudeHookNote =
    "enforceable: a deny blocks in -p, the TUI and every permission mode (measured 2.1.282); `claude --bare` runs no "
    "hooks at all, including the managed drop-in (known bypass); the drop-in cannot hold an approval without "
    "allowManagedHooksOnly: true and an explicit timeout (hold_refused_unsafe_config; `sudo tovra onboard --hold` "
    "writes both) — until then every require_approval is an immediate deny";

inline constexpr std::string_view kOTelUnsupportedNote =
    "OTLP export not configured: the daemon cannot identify an OTLP sender on this OS and refuses every one";

}  // namespace tovra::onboard
