// What the hook program adds to a frame besides what the agent said: the
// command words of a shell command, the programs they resolve to, the paths
// the call would touch, and the user's home.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/tovra-hook/analysis.h"
#include "pkg/hookwire/event.h"

namespace tovra::hook {

inline constexpr std::string_view kShellwordsEnv = "TOVRA_HOOK_SHELLWORDS";
inline constexpr std::string_view kShellwordsKillFile = "hook.shellwords";

// Clears the four command-word fields, then fills them from the analysis of
// the declared command when the tool is a shell tool and no kill switch is
// on (the switches are read only for a call that would be analysed).
void AttachCommandWords(const Analysis& analysis, hookwire::Event& event, std::string_view socket);
// Lower-cased tool name: never a name containing "powershell" or "pwsh" or
// equal to "cmd"; on the Windows build only "bash".
bool WordsApplicable(std::string_view tool_name);
// TOVRA_HOOK_SHELLWORDS reads "off" (trimmed, any case), or the first
// readable kill file does.
bool ShellwordsDisabled(std::string_view socket);
// The kill files in the order they are consulted: beside a socket given as
// a path, then in the product's machine data root.
std::vector<std::string> ShellwordsKillPaths(std::string_view socket);

// Clears the two resolved-program fields, then fills them when there are
// command words with status "ok".
void AttachResolvedPrograms(const Analysis& analysis, hookwire::Event& event);

std::vector<std::string> InferPathsForEvent(const Analysis& analysis, std::string_view command,
                                            std::string_view tool_input, std::string_view cwd,
                                            const std::vector<std::string>& canonical_paths);

// HOME, else the home of the local account file's entry (possibly empty).
std::string OsUserHome();

}  // namespace tovra::hook
