// Fresh, time-ordered identifiers for cloud events.
#pragma once

#include <string>

namespace tovra::ids {

// A new version-7 UUID (48-bit Unix-millisecond time, version and variant
// bits, the rest from the system's secure random source) in the 36-character
// lower-case hyphenated form. Within one process every identifier sorts as
// text after the ones made before it; across processes, identifiers of a
// later millisecond sort after those of an earlier one. Safe from any thread.
//
// When the random source fails, a version-4 UUID is tried; when that fails
// too the process stops: no identifier can be made without randomness.
std::string NewEventID();

}  // namespace tovra::ids
