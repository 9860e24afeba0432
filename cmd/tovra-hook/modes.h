// The entry of tovra-hook: the start time, the flags, the process-wide
// settings, and the one path that handles this run's event.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/tovra-hook/analysis.h"
#include "cmd/tovra-hook/claude.h"
#include "cmd/tovra-hook/diag.h"
#include "cmd/tovra-hook/hook_io.h"

namespace tovra::hook {

// "host", "container", or what the marker files say ("auto" and anything else).
std::string ResolvePIDScope(std::string_view flag);
// The trimmed session id when the deny policy is on and the raw flag reads
// "container"; empty otherwise.
std::string ContainerSessionOverride(bool deny, std::string_view pid_scope_flag, std::string_view session_id);

// The stdin of the flag path turned into the tool input and its notes;
// `expired`: the input had not ended by the deadline.
std::pair<std::string, std::vector<std::string>> FlagToolInput(std::string_view bytes, bool expired = false);

struct HookDeps {
  Io* io = nullptr;
  const Analysis* analysis = &DefaultAnalysis();
  ClaudeRunDeps claude = DefaultClaudeRunDeps();
};

// The whole program after its name; returns the exit code.
int RunHook(std::span<const std::string> args, const HookDeps& deps);

}  // namespace tovra::hook
