// `tovra onboard --repair-hooks`: plain onboarding never rewrites a pre-tool
// entry that already reaches the hook program, even one that throws its
// verdict away (output redirected, exit status swallowed, --enforce
// missing). The repairers replace such entries with the direct invocation,
// write the file with a backup, and (for Claude Code) move a wrapper script
// that nothing names any more out of the way. They print what they do and
// never change the command's exit code.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "internal/onboard/settings_json.h"

namespace tovra::onboard {

using HookRepairer = std::function<void(std::string_view home, bool dry_run, std::ostream& out)>;
// By harness key: "claude-code" and "cursor", and the rows start-up
// registration adds.
const std::map<std::string, HookRepairer, std::less<>>& HookRepairers();
// Start-up registration only, before any command reads the table.
void SetHookRepairer(std::string_view harness, HookRepairer repair);
void RemoveHookRepairer(std::string_view harness);

void RepairClaudeHooks(std::string_view home, bool dry_run, std::ostream& out);
void RepairCursorHooks(std::string_view home, bool dry_run, std::ostream& out);

// Over a Claude-style event value (a list of groups).
std::vector<std::string> TovraHookCommandsIn(const JNode& value);
void ReplaceTovraHookGroups(JNode& value, std::string_view command);
std::vector<std::string> AllHookCommandsIn(const JNode& value);
std::vector<std::string> CursorHookCommandsFrom(std::string_view home);
// The displaced commands and the new list of a Cursor event.
std::pair<std::vector<std::string>, JNode> ReplaceCursorTovraEntries(const JNode& entries);

void ArchiveDisplacedHook(std::string_view home, std::string_view command, const std::vector<std::string>& remaining,
                          std::ostream& out);
std::optional<std::string> RelativeToHome(std::string_view home, std::string_view path);
// The first of rel + ".tovra-disabled", then ".2" to ".1000" appended, that
// does not exist under the folder descriptor root.
Result<std::string> FreeArchiveName(int root, std::string_view rel);

}  // namespace tovra::onboard
