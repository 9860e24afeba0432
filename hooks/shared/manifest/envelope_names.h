// The hook envelope's phase and tool-name rules that a manifest is checked
// against. The hook program and the daemon's frame serving apply the same
// rules to the frames themselves, so a manifest that passes here names only
// phases and tool names that survive the trip to the daemon.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tovra::manifest {

// A hook event's phase as it travels in a frame: 1 before the action, 2
// after it, 0 for no (or an unreadable) phase.
enum class Phase : std::uint8_t { kNone = 0, kPre = 1, kPost = 2 };

// Exactly "pre" and "post" (letter case included); anything else is kNone.
Phase ParsePhase(std::string_view text);
// "pre", "post", or the empty text for any other value.
std::string_view PhaseString(Phase phase);

// True when the name contains ":" and the text before the first ":" is
// exactly "agent" or "tool".
bool ReservedNamespace(std::string_view tool_name);

// True for every name outside the reserved namespace, for the three
// narrative names, for "agent:Lifecycle" and for "agent:Lifecycle:" followed
// by one of the lifecycle names (exact, case-sensitive); false for every
// other "agent:" or "tool:" name.
bool AcceptedByDaemon(std::string_view tool_name);

// The 84 lifecycle names that may follow "agent:Lifecycle:", in table order.
std::span<const std::string_view> LifecycleNames();

}  // namespace tovra::manifest
