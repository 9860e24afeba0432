// The daemon's heartbeat stamp: a file whose modification time tells, at the
// next start, how long no daemon was running.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::hookspool {

// dir/daemon-heartbeat.
std::string HeartbeatStamp(std::string_view dir);
// Creates the stamp when missing (0644, never truncated, no link followed)
// and sets its access and modification times to t.
Status TouchHeartbeat(std::string_view dir, std::chrono::system_clock::time_point t);
// Whole seconds from the stamp's modification time to now (0 when the stamp
// is in the future); nothing when the stamp cannot be read.
std::optional<std::int64_t> GapSeconds(std::string_view dir, std::chrono::system_clock::time_point now);

}  // namespace tovra::hookspool
