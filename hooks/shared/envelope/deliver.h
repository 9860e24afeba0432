// The checks an envelope passes before it may go to the daemon: over-long
// fields are cut, and an envelope the daemon would refuse is named as such
// so that the caller drops it instead of losing the whole payload.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hooks/shared/envelope/event.h"

namespace tovra::envelope {

inline constexpr std::size_t kShortFieldLimit = 1024;
inline constexpr std::size_t kLongFieldLimit = 65536;
inline constexpr std::size_t kToolNameLimit = 1024;

// Cuts the identity fields and each canonical path at 1024 bytes, the tool
// output and the declared command at 65536, each to its longest valid UTF-8
// prefix within the limit. The tool name is never cut.
void Clamp(Event* e);

// nullopt when the daemon would accept the envelope, else why not.
std::optional<std::string> Deliverable(const Event& e);

// The kind is "narrative", or the name is an accepted reserved name.
bool IsNarrative(const Event& e);

// For a narrative envelope, the sorted keys of the action content it
// carries; empty otherwise.
std::vector<std::string> NarrativeActionFields(const Event& e);

}  // namespace tovra::envelope
