// The Claude Code path: one hook event in Claude Code's JSON form on
// standard input, answered in Claude Code's terms. Codex and other agents
// whose hooks speak the same form ride it under their own --platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/tovra-hook/approval_wait.h"
#include "cmd/tovra-hook/hold_budget.h"
#include "cmd/tovra-hook/hook_process.h"
#include "pkg/hookwire/event.h"

namespace tovra::hook {

// Standard input is read up to one byte past this cap, so that a longer
// input shows as cut.
inline constexpr std::size_t kStdinCap = 1048576;

inline constexpr std::size_t kFieldCap = 65536;
inline constexpr std::string_view kToolOutputMarker = "\xe2\x80\xa6(output truncated by tovra-hook)";
inline constexpr std::string_view kNarrativeMarker = "\xe2\x80\xa6(truncated by tovra-hook)";

std::string CapToolOutput(std::string_view text);
std::string CapNarrative(std::string_view text);

// The five events converted without a tool name.
bool ClaudeNonToolEvent(std::string_view hook_event_name);

// The frame for a Claude Code object, or nothing when the input does not
// decode as one or names neither a tool nor a narrative event.
std::optional<hookwire::Event> ClaudeToHookEvent(const HookProcess& proc, std::string_view input,
                                                 std::string_view platform, std::string_view pid_scope);

// The declared paths and the declared command. Each path is made absolute
// ("~" against home, a relative path against cwd) with its links resolved
// as far as they exist (paths::MakeAbsolute); one that cannot be made
// absolute is kept as given. Repeats are kept only for the tools that
// declare paths by name.
std::pair<std::vector<std::string>, std::string> ExtractIntent(const Analysis& analysis, std::string_view tool_name,
                                                               std::string_view tool_input, std::string_view cwd,
                                                               std::string_view home);

std::string AskRefusalCause(std::string_view platform, const hookwire::Event& event, const hookwire::Verdict& v);

// hook_event_name read on its own; empty when absent or not a string.
std::string ClaudeHookEventName(std::string_view input);

// Everything a Claude Code run uses beyond the process settings.
struct ClaudeRunDeps {
  HoldAdvertiseEnv advertise;
  HoldWaitDeps hold;
  // Called when a hold starts; the live one watches termination signals.
  std::function<void(std::shared_ptr<HoldInbox>)> watch_signals;
};
ClaudeRunDeps DefaultClaudeRunDeps();

// The whole path; returns the exit code.
int RunClaude(const HookProcess& proc, std::string_view socket, std::string_view platform, bool enforcing,
              const HoldConfig& hold_config, const ClaudeRunDeps& deps);

}  // namespace tovra::hook
