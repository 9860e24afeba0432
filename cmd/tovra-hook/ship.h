// Pieces of the ship path (fleet.h has its entry): the envelope turned into
// a hook frame, and the salvage share that replaces an unreadable payload.
#pragma once

#include <string_view>

#include "cmd/tovra-hook/analysis.h"
#include "hooks/shared/adapter/adapter.h"
#include "hooks/shared/envelope/event.h"
#include "hooks/shared/shapes/shapes.h"
#include "pkg/hookwire/event.h"

namespace tovra::hook {

// A fresh frame from the envelope: the platform flag's name, the phase of
// the manifest event when the envelope has none, the working directory and
// home of this process where the envelope has none, and the intent and
// inferred paths of the tool input.
hookwire::Event EnvelopeToHookEvent(const Analysis& analysis, std::string_view platform, envelope::Phase phase,
                                    const envelope::Event& env);

// One "Unidentified" pre-phase tool envelope with the marker as tool input,
// under the one pre-phase event that carries a decision (else no name).
adapter::Out ShipUnattributedOut(const manifest::Manifest& m, const adapter::In& in);

// The adapter's Decode with an exception or allocation failure inside it
// turned into the decode error "adapter panicked: <what>".
Result<adapter::Out> DecodeShip(const adapter::Adapter& a, const adapter::In& in);

// Apply, with an exception inside the shape giving the empty outcome.
shapes::Outcome EmitShip(const shapes::Emitter& e, shapes::Kind kind, std::string_view reason);

}  // namespace tovra::hook
