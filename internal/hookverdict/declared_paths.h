// The declared paths of a frame as the pack judge matches them.
#pragma once

#include <string>
#include <vector>

#include "pkg/hookwire/event.h"

namespace tovra::hookverdict {

// The frame's canonical paths, one for one: each that is not absolute (from
// a sender that left it relative or "~"-rooted) made absolute against the
// frame's cwd and home with its links resolved, as the hook program does;
// the others as sent.
std::vector<std::string> DeclaredPathsFor(const hookwire::Event& evt);

}  // namespace tovra::hookverdict
