// Warm caches for a frame still on its way. The hook connects before it
// analyses its call, so a slot is often ready well before the frame comes;
// it then decodes a stand-in frame and has the judges run over a stand-in
// call (Judges::Prime), and the frame that follows meets code and data
// already in the processor's caches.
#pragma once

#include <chrono>
#include <string>

#include "internal/hooklistener/judges.h"
#include "internal/hookpipe/hookpipe.h"

namespace tovra::hooklistener {

// How long a slot looks for the frame before it starts warming: a frame
// this close behind its connection gains nothing from the warming and
// would only wait behind it.
inline constexpr std::chrono::microseconds kPrimeAfter{100};

// The stand-in: the body of a PreToolUse Bash frame with the shell
// analysis a hook attaches.
const std::string& StandInFrame();

// Parses and decodes the stand-in as frame serving does a frame, and
// throws the event away.
void PrimeFrameDecode();

// Unless conn's frame arrives within kPrimeAfter: PrimeFrameDecode, then,
// while the frame is still not there, judges.Prime().
void PrimeWhileWaiting(hookpipe::Conn& conn, Judges& judges);

}  // namespace tovra::hooklistener
