// Helpers of nested-harness classification that other components share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovra::unisession {

// A display-safe name: invalid UTF-8, U+FFFD, non-printable and white-space
// characters become "_"; at most 64 bytes of whole characters; "unknown"
// when empty.
std::string BoundedName(std::string_view text);

// A hook script path of an agent: contains "/.claude/hooks/", or
// "/.claude/plugins/" followed somewhere by "/hooks/"; never one ending in "/".
bool IsHookScriptPath(std::string_view path);

// The first white-space-separated token, argument by argument, that is a
// hook script path; empty when none.
std::string HookScriptIn(const std::vector<std::string>& args);

// "sh", "bash", "dash", "zsh", "ksh", "csh", "tcsh" or "fish", exactly.
bool IsShellName(std::string_view name);

}  // namespace tovra::unisession
