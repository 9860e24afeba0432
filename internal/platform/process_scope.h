// The test seam of the process facts: with TOVRA_PROCESS_SCOPE_PID set to a
// pid, every process query and the process lister answer only for that
// pid's descendants and "unknown" for every other process, so a test that
// sets it to its own pid reads and tracks no process it did not start.
// Unset (or not a positive pid), every process is in scope.
#pragma once

#include <functional>
#include <optional>

namespace tovra::platform {

inline constexpr const char* kProcessScopeEnv = "TOVRA_PROCESS_SCOPE_PID";

// The scope pid, read from the environment at each call.
std::optional<int> ProcessScopePID();

// Whether pid may be read: no scope is set, or pid descends from the scope
// pid (the scope pid itself does not). Climbs recorded parents at most 64
// generations.
bool InProcessScope(int pid);

// The same test over a known parent relation (parent_of answers 0 when the
// parent is unknown), for a caller holding the whole process table.
bool DescendsFrom(int pid, int ancestor, const std::function<int(int)>& parent_of);

}  // namespace tovra::platform
