// Proof, from Claude Code's own settings files, that holding a call is safe:
// the hook entry lives in the root-owned managed tier with allowManagedHooksOnly,
// carries this --hold-budget and a timeout at least 15 s longer, and no user
// or project file registers the hook program with a shorter timeout.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tovra-hook/settings_reader.h"
#include "internal/errors/error.h"

namespace tovra::hook {

// A user or project settings file larger than this is refused by the check.
inline constexpr std::size_t kUserSettingsCap = 262144;

struct ClaudeSettingsTiers {
  std::string managed;
  std::string managed_drop_in;
  std::string sep;
  std::vector<std::string> others;
};

struct ClaudeHookEntry {
  std::string type;
  std::string command;
  std::optional<double> timeout;
};
struct ClaudeHookMatcher {
  std::string matcher;
  std::vector<ClaudeHookEntry> hooks;
};
struct ClaudeSettingsFile {
  std::optional<bool> allow_managed_hooks_only;
  std::map<std::string, std::vector<ClaudeHookMatcher>> hooks;
};

struct CheckResult {
  bool ok = false;
  std::string why;
};

// The parts of an agent's settings path joined as that agent does it: on
// "windows" as they are, "/" between them, without cleaning; elsewhere with a
// cleaning join.
std::string AgentJoin(std::string_view goos, std::initializer_list<std::string_view> parts);

// The managed file by operating system ("windows" is this build's managed
// folder under Program Files), its drop-in folder, and the user and project
// files under home, cwd and projectDir, each once.
ClaudeSettingsTiers ClaudeSettingsPaths(std::string_view goos, std::string_view home, std::string_view cwd,
                                        std::string_view project_dir);

// The whole check. `owner` probes the managed folder, file, drop-in folder
// and drop-ins: each must belong to root and be writable by nobody else.
CheckResult CheckHoldConfig(const ClaudeSettingsTiers& tiers, const ReadFn& read, const ListDirFn& list_dir,
                            const OwnerFn& owner, std::int64_t budget);

struct ClaudeManagedTier {
  std::vector<ClaudeSettingsFile> files;
  std::vector<std::string> paths;
  bool allow_managed_hooks_only = false;
};
Result<ClaudeManagedTier> ReadClaudeManagedTier(const ClaudeSettingsTiers& tiers, const ReadFn& read,
                                                const ListDirFn& list_dir, const OwnerFn& owner);

Result<ClaudeSettingsFile> ParseClaudeSettings(std::string_view bytes);
Status ClaudeStrictKeys(std::string_view bytes);
Result<std::vector<std::string>> ClaudeDropInNames(const std::vector<std::string>& names);

// Every entry under "PreToolUse", in file order.
std::vector<ClaudeHookEntry> PreToolUseEntries(const std::map<std::string, std::vector<ClaudeHookMatcher>>& hooks);
// The first tovra-hook PreToolUse entry whose timeout (600 when absent) is
// below need, as "tovra-hook PreToolUse entry has timeout T < N"; empty when none.
std::string ShortTovraHookTimeout(const ClaudeSettingsFile& file, double need);

bool MentionsTovraHook(std::string_view command);
bool IsTovraHookCommand(std::string_view command);
bool CommandHasHoldBudget(std::string_view command, std::int64_t budget);
std::vector<std::string> SplitCommand(std::string_view command);

// A double in its shortest form (75, 600, 12.5), as the messages write it.
std::string FormatG(double v);
// The managed-tier ownership rule shared with the Codex check: owned by uid
// 0 and not writable by group or others. Empty when it holds.
std::string RootOwnedComplaint(const std::string& path, const FileOwner& o);

}  // namespace tovra::hook
