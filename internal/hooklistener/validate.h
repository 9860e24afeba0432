// The checks frame serving applies to a decoded event before it is judged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/hookwire/event.h"

namespace tovra::hooklistener {

// Longest accepted value of each checked text field, in bytes.
inline constexpr std::size_t kFieldLimit = 1024;

// The first reason the event is refused, empty when it is acceptable. A
// "block" decision (any letter case) from a peer that may not assert
// enforcement is downgraded to "allow" and a platform that names no agent row
// (or names a host application) becomes "unknown"; neither refuses.
std::string ValidateHookFields(hookwire::Event& evt, std::int64_t cred);

// The text before the first ":" is exactly "agent" or "tool".
bool ReservedHookNamespace(std::string_view tool_name);
// A reserved name that is none of the narrative and lifecycle names.
bool HookNameClaimsReservedNamespace(std::string_view tool_name);
// The narrative names, "agent:Lifecycle" and "agent:Lifecycle:<known name>".
bool IsNarrativeToolName(std::string_view tool_name);

// Whether the hook program that sent the event waits for its verdict: a
// pre-phase (anything but exactly "post") non-narrative event.
bool HookAwaitsVerdict(const hookwire::Event& evt);

// The correlation id of the event: a version-5 UUID over session_id, a zero
// byte and the trimmed tool_use_id when that is not blank (so the pre and
// post frames of one call agree), else a fresh version-4 UUID.
std::string HookCorrelationID(const hookwire::Event& evt);

}  // namespace tovra::hooklistener
