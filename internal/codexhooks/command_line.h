// Reading tovra-hook entries out of Codex hook command lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::codexhooks {

// Words split at blanks, tabs and line feeds outside quotes; a single or
// double quote runs to the next quote of its kind, the quotes are removed
// and nothing is escaped; an empty pair of quotes is an empty word.
std::vector<std::string> SplitCommand(std::string_view command);
// The first word names tovra-hook (or tovra-hook.exe), in any letter case.
bool IsTovraHookProgram(std::string_view command);
// The value of the first -hold-budget / --hold-budget word, when it is a
// decimal integer.
std::optional<std::int64_t> CommandHoldBudget(std::string_view command);

}  // namespace tovra::codexhooks
