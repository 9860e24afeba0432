// Fitting an event into one frame: dropping the command words, then bounding
// the tool input, then dropping it.
#pragma once

#include <string>

#include "internal/errors/error.h"
#include "pkg/hookwire/event.h"

namespace tovra::hook {

// Room the tool-input budget leaves below the frame limit.
inline constexpr std::int64_t kToolInputBudgetRoom = 64;

// The encoding of the event, shrunk in place until it is at most the event
// frame limit. Errors: "marshal: <cause>", "remarshal: <cause>", "frame too
// large: N bytes" (the frame is then not to be sent).
Result<std::string> EncodeWithinFrame(hookwire::Event& event);

}  // namespace tovra::hook
