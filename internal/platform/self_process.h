// The daemon's own process, as the parts that must never act on it ask.
#pragma once

#include <cstdint>

namespace tovra::platform {

// This process's id (GetCurrentProcessId on Windows).
std::int64_t SelfPID();

}  // namespace tovra::platform
